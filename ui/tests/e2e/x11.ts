// A very small X11 client for the end-to-end tests: it asks the window manager to close a window,
// as Alt+F4 or a title bar's close button do (the window manager then sends the window
// WM_DELETE_WINDOW), and types on the keyboard as a user does (through the XTEST extension, into
// the window that has the focus), for the native dialogs the driver cannot reach. It speaks the
// core protocol over the display's local socket; the test display (Xvfb of
// scripts/desktop-env.sh) asks for no authorisation.
import { connect, type Socket } from "node:net";

function displaySocket(): string {
  const match = /^:(\d+)(\.\d+)?$/.exec(process.env.DISPLAY ?? "");
  if (!match) throw new Error(`DISPLAY is not a local display: ${process.env.DISPLAY}`);
  return `/tmp/.X11-unix/X${match[1]}`;
}

function pad4(n: number): number {
  return (4 - (n % 4)) % 4;
}

class Connection {
  private buffer = Buffer.alloc(0);
  private waiting: { size: number; resolve: (b: Buffer) => void } | null = null;

  constructor(private readonly socket: Socket) {
    socket.on("data", (chunk: Buffer) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.deliver();
    });
  }

  // The next `size` bytes from the server.
  read(size: number): Promise<Buffer> {
    return new Promise((resolve) => {
      this.waiting = { size, resolve };
      this.deliver();
    });
  }

  write(data: Buffer): void {
    this.socket.write(data);
  }

  close(): void {
    this.socket.end();
  }

  private deliver(): void {
    if (!this.waiting || this.buffer.length < this.waiting.size) return;
    const { size, resolve } = this.waiting;
    this.waiting = null;
    const out = this.buffer.subarray(0, size);
    this.buffer = this.buffer.subarray(size);
    resolve(out);
  }
}

interface Opened {
  x: Connection;
  root: number;
  minKeycode: number;
  maxKeycode: number;
}

async function open(): Promise<Opened> {
  const socket = connect(displaySocket());
  await new Promise<void>((resolve, reject) => {
    socket.once("connect", resolve);
    socket.once("error", reject);
  });
  const x = new Connection(socket);
  // Set-up: little-endian, protocol 11.0, no authorisation.
  const setup = Buffer.alloc(12);
  setup.writeUInt8(0x6c, 0);
  setup.writeUInt16LE(11, 2);
  x.write(setup);
  const head = await x.read(8);
  if (head[0] !== 1) throw new Error("the X server refused the connection");
  const body = await x.read(head.readUInt16LE(6) * 4);
  const vendorLength = body.readUInt16LE(16);
  const formats = body.readUInt8(21);
  const screens = 32 + vendorLength + pad4(vendorLength) + 8 * formats;
  return { x, root: body.readUInt32LE(screens), minKeycode: body.readUInt8(26), maxKeycode: body.readUInt8(27) };
}

// Answers once the server has handled every request before it; throws on an error among them.
async function sync(x: Connection): Promise<void> {
  const request = Buffer.alloc(4);
  request.writeUInt8(43, 0); // GetInputFocus
  request.writeUInt16LE(1, 2);
  x.write(request);
  const answer = await x.read(32);
  if (answer[0] === 0) throw new Error(`the X server refused the request (error ${answer[1]})`);
}

// A request that carries one name (InternAtom, QueryExtension), and its reply.
async function namedRequest(x: Connection, opcode: number, name: string): Promise<Buffer> {
  const bytes = Buffer.from(name, "latin1");
  const request = Buffer.alloc(8 + bytes.length + pad4(bytes.length));
  request.writeUInt8(opcode, 0);
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(bytes.length, 4);
  bytes.copy(request, 8);
  x.write(request);
  return x.read(32);
}

async function internAtom(x: Connection, name: string): Promise<number> {
  const reply = await namedRequest(x, 16, name); // InternAtom
  if (reply[0] !== 1) throw new Error(`InternAtom ${name} failed`);
  return reply.readUInt32LE(8);
}

// Asks the window manager to close the window `id` ("0x..." as xprop prints it).
export async function closeWindow(id: string): Promise<void> {
  const window = Number.parseInt(id, 16);
  const { x, root } = await open();
  try {
    const closeAtom = await internAtom(x, "_NET_CLOSE_WINDOW");
    const request = Buffer.alloc(44);
    request.writeUInt8(25, 0); // SendEvent, no propagation
    request.writeUInt16LE(11, 2);
    request.writeUInt32LE(root, 4);
    request.writeUInt32LE((1 << 20) | (1 << 19), 8); // SubstructureRedirect | SubstructureNotify
    // The event: a ClientMessage of format 32 for the window: [time, source = a pager or user].
    request.writeUInt8(33, 12);
    request.writeUInt8(32, 13);
    request.writeUInt32LE(window, 16);
    request.writeUInt32LE(closeAtom, 20);
    request.writeUInt32LE(0, 24);
    request.writeUInt32LE(2, 28);
    x.write(request);
    await sync(x);
  } finally {
    x.close();
  }
}

async function extensionOpcode(x: Connection, name: string): Promise<number> {
  const reply = await namedRequest(x, 98, name); // QueryExtension
  if (reply[0] !== 1 || reply[8] !== 1) throw new Error(`the X server has no ${name} extension`);
  return reply[9];
}

// Keysym → [keycode, whether Shift goes with it], from the server's keyboard map.
async function keyboardMap(display: Opened): Promise<Map<number, [number, boolean]>> {
  const { x, minKeycode, maxKeycode } = display;
  const count = maxKeycode - minKeycode + 1;
  const request = Buffer.alloc(8);
  request.writeUInt8(101, 0); // GetKeyboardMapping
  request.writeUInt16LE(2, 2);
  request.writeUInt8(minKeycode, 4);
  request.writeUInt8(count, 5);
  x.write(request);
  const head = await x.read(32);
  if (head[0] !== 1) throw new Error("GetKeyboardMapping failed");
  const perKeycode = head[1];
  const body = await x.read(head.readUInt32LE(4) * 4);
  const map = new Map<number, [number, boolean]>();
  for (let i = 0; i < count; i++) {
    for (const column of [0, 1]) {
      if (column >= perKeycode) continue;
      const keysym = body.readUInt32LE((i * perKeycode + column) * 4);
      if (keysym !== 0 && !map.has(keysym)) map.set(keysym, [minKeycode + i, column === 1]);
    }
  }
  return map;
}

export const Keysym = {
  Return: 0xff0d,
  Escape: 0xff1b,
  ControlL: 0xffe3,
  ShiftL: 0xffe1,
} as const;

// One stroke: the keys of `keysyms` pressed in order and let go in the reverse order; a printable
// ASCII character is its own keysym.
export type Stroke = number[];

export function chord(...keys: Array<number | string>): Stroke {
  return keys.map((k) => (typeof k === "string" ? k.charCodeAt(0) : k));
}

// Types the strokes (each character of a text is one stroke) into the window with the focus, as
// a keyboard would.
export async function typeKeys(...input: Array<string | Stroke>): Promise<void> {
  const display = await open();
  const { x, root } = display;
  try {
    const xtest = await extensionOpcode(x, "XTEST");
    const map = await keyboardMap(display);
    const fake = (press: boolean, keycode: number) => {
      const request = Buffer.alloc(36);
      request.writeUInt8(xtest, 0);
      request.writeUInt8(2, 1); // FakeInput
      request.writeUInt16LE(9, 2);
      request.writeUInt8(press ? 2 : 3, 4); // KeyPress, KeyRelease
      request.writeUInt8(keycode, 5);
      request.writeUInt32LE(root, 12);
      x.write(request);
    };
    const strokes = input.flatMap((i) => (typeof i === "string" ? [...i].map((c) => chord(c)) : [i]));
    for (const stroke of strokes) {
      const codes: number[] = [];
      for (const keysym of stroke) {
        const found = map.get(keysym);
        if (!found) throw new Error(`no key gives keysym 0x${keysym.toString(16)}`);
        const [keycode, shifted] = found;
        if (shifted) codes.push(map.get(Keysym.ShiftL)![0]);
        codes.push(keycode);
      }
      for (const code of codes) fake(true, code);
      for (const code of [...codes].reverse()) fake(false, code);
      // One stroke at a time reaches the toolkit, as a typist's would.
      await sync(x);
    }
  } finally {
    x.close();
  }
}

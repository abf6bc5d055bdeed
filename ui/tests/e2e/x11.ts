// A very small X11 client for the end-to-end tests: it asks the window manager to close a window,
// as Alt+F4 or a title bar's close button do (the window manager then sends the window
// WM_DELETE_WINDOW). It speaks the core protocol over the display's local socket; the test
// display (Xvfb of scripts/desktop-env.sh) asks for no authorisation.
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

async function open(): Promise<{ x: Connection; root: number }> {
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
  return { x, root: body.readUInt32LE(screens) };
}

async function internAtom(x: Connection, name: string): Promise<number> {
  const bytes = Buffer.from(name, "latin1");
  const request = Buffer.alloc(8 + bytes.length + pad4(bytes.length));
  request.writeUInt8(16, 0); // InternAtom
  request.writeUInt16LE(request.length / 4, 2);
  request.writeUInt16LE(bytes.length, 4);
  bytes.copy(request, 8);
  x.write(request);
  const reply = await x.read(32);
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
    // GetInputFocus answers once the server has handled everything before it.
    const sync = Buffer.alloc(4);
    sync.writeUInt8(43, 0);
    sync.writeUInt16LE(1, 2);
    x.write(sync);
    const answer = await x.read(32);
    if (answer[0] === 0) throw new Error(`the X server refused the request (error ${answer[1]})`);
  } finally {
    x.close();
  }
}

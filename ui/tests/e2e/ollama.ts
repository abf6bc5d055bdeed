// A stand-in Ollama server for the end-to-end tests, on the address the program is built to ask
// (127.0.0.1:11434 by default). It holds the port from the start, so no other server can answer
// for it, but until `up()` it drops every connection unanswered, the way a server that is not
// running yet looks to the client. Once up it answers like Ollama: "Ollama is running" at "/",
// the installed models at "/api/tags", its version at "/api/version", a whole (not streamed)
// generation at "/api/generate", and 404 elsewhere. A generation can be made to fail the way a
// server that goes away does: its head and part of its body sent, then the connection closed.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { sleep } from "./kivo";

export const OLLAMA_PORT = 11434;

// How the next generation is answered: whole, cut off after part of its body, or refused with an
// HTTP status and a body of the server's own (Ollama's errors are {"error": "..."}).
export type Generation = { answer: string } | { dropAfter: number } | { status: number; body: string };

export const SUMMARY_REPLY = "SUMMARY:\n- The team agreed to ship on Friday.\n\nACTION ITEMS:\n- [You] Send the notes";

export interface FakeOllama {
  // Starts answering, with these models installed.
  up(models: string[]): void;
  // The next generations, in order; once they are used up each answers SUMMARY_REPLY whole.
  queue(...generations: Generation[]): void;
  // How many requests for `path` were answered so far.
  answered(path: string): number;
  close(): Promise<void>;
}

function modelRecord(name: string) {
  return {
    name,
    model: name,
    modified_at: "2025-01-15T10:00:00.000000000+01:00",
    size: 2176178913,
    digest: "a2c89ceaed85371d0b8a51b9cc70b3ba5ef4d0d0bd1e1d4a4d5b1e4ecaa5f9f1",
    details: { parent_model: "", format: "gguf", family: "phi3", families: ["phi3"], parameter_size: "3.8B", quantization_level: "Q4_0" },
  };
}

function listen(server: Server): Promise<boolean> {
  return new Promise((resolve, reject) => {
    const failed = (e: NodeJS.ErrnoException) => {
      server.off("listening", listening);
      if (e.code === "EADDRINUSE") resolve(false);
      else reject(e);
    };
    const listening = () => {
      server.off("error", failed);
      resolve(true);
    };
    server.once("error", failed);
    server.once("listening", listening);
    server.listen(OLLAMA_PORT, "127.0.0.1");
  });
}

// The stand-in, or null when another program keeps the port for `ms` milliseconds.
export async function startFakeOllama(ms = 30_000): Promise<FakeOllama | null> {
  let models: string[] | null = null;
  const answered = new Map<string, number>();
  const generations: Generation[] = [];
  const server = createServer((req: IncomingMessage, res: ServerResponse) => {
    const path = (req.url ?? "/").split("?")[0];
    const reply = (status: number, type: string, body: string) => {
      res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
      res.end(req.method === "HEAD" ? undefined : body);
      answered.set(path, (answered.get(path) ?? 0) + 1);
    };
    const reading = req.method === "GET" || req.method === "HEAD";
    if (reading && path === "/") reply(200, "text/plain; charset=utf-8", "Ollama is running");
    else if (reading && path === "/api/tags")
      reply(200, "application/json; charset=utf-8", JSON.stringify({ models: (models ?? []).map(modelRecord) }));
    else if (reading && path === "/api/version") reply(200, "application/json; charset=utf-8", '{"version":"0.5.7"}');
    else if (req.method === "POST" && path === "/api/generate") {
      req.resume();
      req.on("end", () => {
        const next = generations.shift() ?? { answer: SUMMARY_REPLY };
        if ("status" in next) return reply(next.status, "application/json; charset=utf-8", next.body);
        const answer = "answer" in next ? next.answer : "a reply that never arrives whole";
        const body = JSON.stringify({
          model: models?.[0] ?? "llama3.1:8b",
          created_at: "2026-04-02T10:00:00.000000Z",
          response: answer,
          done: true,
        });
        if ("answer" in next) return reply(200, "application/json; charset=utf-8", body);
        res.writeHead(200, { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(body) });
        res.write(body.slice(0, next.dropAfter), () => {
          answered.set(path, (answered.get(path) ?? 0) + 1);
          res.socket?.destroy();
        });
      });
    } else reply(404, "text/plain", "404 page not found");
  });
  server.on("connection", (socket) => {
    if (models === null) socket.destroy();
  });
  const end = Date.now() + ms;
  while (!(await listen(server))) {
    if (Date.now() > end) return null;
    await sleep(500);
  }
  return {
    up(installed) {
      models = installed;
    },
    queue(...next) {
      generations.push(...next);
    },
    answered: (path) => answered.get(path) ?? 0,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

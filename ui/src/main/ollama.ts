import { desktop, invoke, type OllamaStatus } from "../bridge";

export const SUGGESTED_MODEL = "phi3:mini";
export const OLLAMA_DOWNLOAD_URL = __KIVO_OLLAMA_DOWNLOAD_URL__;

// Ollama's Linux download page gives one command to paste into a terminal, not an installer: the
// flow is the page, the command, then the wait for the server.
export const OLLAMA_LINUX_INSTALL =
  "Ollama's download page gives one command to paste into a terminal; it installs Ollama and starts it in the background.";
export const OLLAMA_LINUX_RUN =
  "Paste the command from the download page into a terminal and run it. If Ollama does not start by itself, run ollama serve.";
export const OLLAMA_OPEN_PAGE = "Open Download Page";

// A failed check counts as no server with no models.
export async function checkOllama(): Promise<OllamaStatus> {
  try {
    const status = await invoke<OllamaStatus>("check_ollama_status");
    return { available: status.available === true, models: status.models ?? [] };
  } catch {
    return { available: false, models: [] };
  }
}

export type PullOutcome = "ok" | "failed" | "no-connection";

// The back end sends the pull, so that the server's origin check and the network log see an
// ordinary local client.
export async function pullModel(model: string): Promise<PullOutcome> {
  try {
    const status = await desktop.ollamaPull(model);
    return status >= 200 && status < 300 ? "ok" : "failed";
  } catch {
    return "no-connection";
  }
}

export async function openOllamaDownload(): Promise<void> {
  try {
    await desktop.openUrl(OLLAMA_DOWNLOAD_URL);
  } catch (e) {
    console.error("Failed to open URL:", e);
  }
}

import { OLLAMA_OPEN_PAGE, openOllamaDownload } from "./ollama";

// Opens Ollama's download page; the caller then shows the command step and waits for the server.
export function OllamaInstallButton(props: { onOpened: () => void; label?: string }) {
  return (
    <button
      className="btn btn-gold"
      onClick={() => {
        void openOllamaDownload();
        props.onOpened();
      }}
    >
      {props.label ?? OLLAMA_OPEN_PAGE} <span className="dim">Free</span>
    </button>
  );
}

import { OLLAMA_OPEN_PAGE, openOllamaDownload } from "./ollama";

// Opens Ollama's download page; the caller then shows the command step and waits for the server.
// The button says what it does; that Ollama costs nothing is said beside it, not in its name.
export function OllamaInstallButton(props: { onOpened: () => void; label?: string }) {
  return (
    <div className="row">
      <button
        className="btn btn-gold"
        onClick={() => {
          void openOllamaDownload();
          props.onOpened();
        }}
      >
        {props.label ?? OLLAMA_OPEN_PAGE}
      </button>
      <span className="dim small">Ollama is free.</span>
    </div>
  );
}

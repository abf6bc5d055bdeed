import { openOllamaDownload } from "./ollama";

// Opens the Ollama installer's download page; the caller then waits for the server to start.
export function OllamaInstallButton(props: { onOpened: () => void }) {
  return (
    <button
      className="btn btn-gold"
      onClick={() => {
        void openOllamaDownload();
        props.onOpened();
      }}
    >
      Download Installer <span className="dim">Free, ~100MB</span>
    </button>
  );
}

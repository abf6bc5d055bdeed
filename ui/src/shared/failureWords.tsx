// A failure as a user reads it: what happened and what to do, in Kivo's words, then the technical
// text (a server's answer, a reader's message, the system's error) as a detail line of its own.

export interface FailureWords {
  what: string;
  detail?: string;
}

// The system's error as the back end renders it: its message and "(os error N)".
const OS_ERROR = /([A-Za-z][^:()\n]*?) \(os error (\d+)\)/;

const OS_WORDS: Record<string, string> = {
  "1": "the system does not let Kivo change it",
  "2": "it is not there",
  "13": "Kivo has no permission to use it",
  "20": "a part of its path is not a folder",
  "21": "it is a folder",
  "28": "the disk is full",
  "30": "the disk can only be read",
  "40": "a link stands where the file should be",
  "122": "the disk quota is used up",
};

export const OS_HINT = "Make sure Kivo may use that file and its folder, then try again.";

// The error message inside a server's JSON answer ({"error": "..."}), when it has one.
function serverMessage(body: string): string | null {
  try {
    const value: unknown = JSON.parse(body);
    if (value && typeof value === "object" && "error" in value) {
      const error = (value as { error: unknown }).error;
      if (typeof error === "string" && error.trim()) return error.trim();
    }
    return null;
  } catch {
    return null;
  }
}

function looksLikeJson(body: string): boolean {
  const t = body.trim();
  return t.startsWith("{") || t.startsWith("[");
}

// What a text means; the second line of a text, when it has one, is its detail already.
export function failureWords(text: string): FailureWords {
  const trimmed = text.trim();
  const status = /^Ollama error \((\d{3})[^)]*\): ?([\s\S]*)$/.exec(trimmed);
  if (status) {
    const body = status[2];
    const message = serverMessage(body);
    const said = message ?? (body.trim() && !looksLikeJson(body) ? body.trim() : null);
    return {
      what: `Ollama could not write the summary: it answered with error ${status[1]}. Check that the model works in Ollama, then summarise again.`,
      detail: said ? `Ollama said: ${said}` : undefined,
    };
  }
  if (/^Failed to parse Ollama response: /.test(trimmed)) {
    return {
      what: "Ollama's answer was cut off or could not be read, so no summary was written. Summarise again.",
      detail: trimmed,
    };
  }
  if (/^Failed to connect to Ollama: /.test(trimmed)) {
    return { what: "Kivo could not reach Ollama. Make sure Ollama is running, then summarise again.", detail: trimmed };
  }
  if (/^Failed to write (summary|actions): /.test(trimmed)) {
    return {
      what: "The summary could not be saved in the recording's folder. Make sure that folder can be written to, then summarise again.",
      detail: trimmed,
    };
  }
  const lines = trimmed.split("\n");
  if (lines.length > 1) {
    return { what: lines[0].trim(), detail: lines.slice(1).join(" ").trim() || undefined };
  }
  const os = OS_ERROR.exec(trimmed);
  if (os) {
    const words = OS_WORDS[os[2]] ?? "the system refused";
    let what = trimmed.replace(os[0], words);
    // Said only where the text does not say already what to do.
    if (!/\bthen\b|try again/i.test(what)) what = `${what.replace(/[.\s]*$/, "")}. ${OS_HINT}`;
    return { what, detail: os[0] };
  }
  return { what: trimmed };
}

// A path inside the recording's own folder, shown from the recording's name on: the storage folder
// before it says nothing the user needs and would fill the card.
export function recordingPaths(text: string, dir: string | null | undefined): string {
  if (!dir) return text;
  const escaped = dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return text.replace(new RegExp(`(?:/[^\\s/:"']+)*/(${escaped})(?=[/\\s:"',;)]|\\.(?:\\s|$)|$)`, "g"), "$1");
}

// The failure's two lines; `className` styles the first.
export function FailureText(props: { text: string; dir?: string | null; className?: string }) {
  const words = failureWords(recordingPaths(props.text, props.dir));
  return (
    <span className="failure">
      <span className={props.className ?? "error-text"}>{words.what}</span>
      {words.detail && <span className="failure-detail dim small">{words.detail}</span>}
    </span>
  );
}

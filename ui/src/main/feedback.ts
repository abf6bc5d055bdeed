import { desktop } from "../bridge";

const SYSTEM = "Linux";

// The new mail's address line: subject and body form-encoded as query parameters.
export function feedbackMailUrl(version: string): string {
  const shown = version || "unknown version";
  const subject = `Kivo feedback (${shown}, ${SYSTEM})`;
  const body = [
    "What happened (or what would you like)?",
    "",
    "",
    "What did you expect?",
    "",
    "",
    `Kivo ${shown} on ${SYSTEM}`,
  ].join("\n");
  const query = new URLSearchParams({ subject, body }).toString();
  return `mailto:${__KIVO_FEEDBACK_ADDRESS__}?${query}`;
}

export async function sendFeedback(): Promise<void> {
  let version = "";
  try {
    version = await desktop.appVersion();
  } catch {
    version = "";
  }
  try {
    await desktop.openUrl(feedbackMailUrl(version));
  } catch (e) {
    console.error("Failed to open feedback email:", e);
  }
}

// Copies text to the clipboard. The page's secure scheme normally allows the asynchronous
// clipboard; where it is refused (or missing), a hidden text field and the copy command do it.
export async function copyText(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // Falls through to the copy command.
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.appendChild(field);
  try {
    field.select();
    document.execCommand?.("copy");
  } finally {
    field.remove();
  }
}

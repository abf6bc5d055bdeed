// A change the page showed before the back end had stored it, and which the back end could not
// store: the page shows the stored value again and says why, in the back end's own words.
import { errorText } from "../bridge";

export function notSavedText(error: unknown): string {
  return `Not saved: ${errorText(error)}`;
}

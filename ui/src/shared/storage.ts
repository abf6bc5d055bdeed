// Local storage that never throws: a failed read gives the default, a failed write is ignored.

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage can be full or refused; the value then lives only as long as the page.
  }
}

export const storageKeys = {
  updateDismissed: "kivo.update.dismissed",
  calendarCollapsed: "kivo-calendar-collapsed",
  livePanelOpen: "kivo.livePanelOpen",
} as const;

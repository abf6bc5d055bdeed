// Settings writes: read the whole record, overlay the changed keys, write the whole record back.
// Writes of one page run one after another, so that a quick second change reads the record the
// first one wrote instead of the record from before it (and cannot undo it).
import { invoke, type AppConfig } from "../bridge";

let queue: Promise<unknown> = Promise.resolve();
const saved = new Set<() => void>();

// Called after every write that was saved, whichever part of the page made it: a failure said
// earlier (the settings file could not be written, say) is then no longer so.
export function onSettingsSaved(listener: () => void): () => void {
  saved.add(listener);
  return () => void saved.delete(listener);
}

export function writeSettings(changes: AppConfig): Promise<void> {
  const write = queue.then(async () => {
    const config = await invoke<AppConfig>("get_config");
    await invoke("update_config", { config: { ...config, ...changes } });
    for (const listener of [...saved]) listener();
  });
  // A failed write does not hold up the next one; the caller still sees its own failure.
  queue = write.catch(() => undefined);
  return write;
}

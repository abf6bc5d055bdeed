// Settings writes: read the whole record, overlay the changed keys, write the whole record back.
// Writes of one page run one after another, so that a quick second change reads the record the
// first one wrote instead of the record from before it (and cannot undo it).
import { invoke, type AppConfig } from "../bridge";

let queue: Promise<unknown> = Promise.resolve();

export function writeSettings(changes: AppConfig): Promise<void> {
  const write = queue.then(async () => {
    const config = await invoke<AppConfig>("get_config");
    await invoke("update_config", { config: { ...config, ...changes } });
  });
  // A failed write does not hold up the next one; the caller still sees its own failure.
  queue = write.catch(() => undefined);
  return write;
}

// The transcription model the settings name: whether it is on the computer, and its download
// when it is not. The frame's banner and the onboarding both tell the user from this one state.
import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, invoke, type AppConfig } from "../bridge";
import { useEvent, useInterval } from "../shared/useEvent";

// How often a missing model is looked for: one put in place by hand, or chosen in the settings,
// ends the banner.
export const MODEL_LOOK_MS = 5000;
// The download's size until its first progress event tells the real one (the base model's).
export const FIRST_TOTAL = 148_000_000;

export interface TranscriptionModel {
  name: string;
  // null until the first look has answered.
  present: boolean | null;
  downloading: boolean;
  downloaded: number;
  total: number;
  // The download's failure, in the back end's words.
  error: string | null;
  retrying: boolean;
  dismissed: boolean;
}

interface ModelEvent {
  model?: string;
  downloaded?: number;
  total?: number;
  error?: string;
}

async function configuredWhisperModel(): Promise<string> {
  try {
    const config = await invoke<AppConfig>("get_config");
    return typeof config.whisper_model === "string" && config.whisper_model ? config.whisper_model : "base";
  } catch {
    return "base";
  }
}

async function modelPresent(): Promise<boolean | null> {
  try {
    return await invoke<boolean>("ensure_base_model");
  } catch (e) {
    console.error("Failed to check base model:", e);
    return null;
  }
}

export function useTranscriptionModel() {
  const [model, setModel] = useState<TranscriptionModel>({
    name: "base",
    present: null,
    downloading: false,
    downloaded: 0,
    total: FIRST_TOTAL,
    error: null,
    retrying: false,
    dismissed: false,
  });
  const name = useRef<string | null>(null);
  const update = (changes: Partial<TranscriptionModel>) => setModel((m) => ({ ...m, ...changes }));
  // Events of the live models ("live") and of other whisper models belong to the settings.
  const ours = (event: string | undefined) => event !== "live" && (name.current === null || event === name.current);

  const download = useCallback(async () => {
    const chosen = await configuredWhisperModel();
    name.current = chosen;
    update({ name: chosen, downloading: true, downloaded: 0, error: null });
    try {
      await invoke("download_whisper_model", { modelName: chosen });
    } catch (e) {
      console.error("Failed to start model download:", e);
      update({ downloading: false, error: errorText(e) });
    }
  }, []);

  useEffect(() => {
    (async () => {
      const present = await modelPresent();
      if (present === null) return;
      update({ present });
      if (!present) await download();
    })();
  }, [download]);

  useInterval(
    async () => {
      if ((await modelPresent()) === true) update({ present: true, downloading: false, error: null });
    },
    MODEL_LOOK_MS,
    model.present === false,
  );

  useEvent<ModelEvent>("model-download-progress", (p) => {
    if (!p || !ours(p.model)) return;
    setModel((m) => ({
      ...m,
      downloading: true,
      downloaded: p.downloaded ?? 0,
      total: p.total && p.total > 0 ? p.total : m.total,
    }));
  });
  useEvent<string>("model-download-complete", (done) => {
    if (ours(done)) update({ present: true, downloading: false, error: null });
  });
  useEvent<ModelEvent>("model-download-error", (p) => {
    if (p && ours(p.model)) update({ downloading: false, error: p.error ?? "" });
  });

  // A model that is there by now (put in place by hand, or fetched from the settings) is not
  // fetched again.
  const retry = useCallback(async () => {
    update({ retrying: true });
    try {
      if ((await modelPresent()) === true) {
        update({ present: true, downloading: false, error: null });
        return;
      }
      await download();
    } finally {
      update({ retrying: false });
    }
  }, [download]);

  const dismiss = useCallback(() => update({ dismissed: true }), []);

  return { model, retry, dismiss };
}

export function modelMegabytes(bytes: number): string {
  return String(Math.round(bytes / 1_000_000));
}

// What transcription still needs, in one line; null when it can run.
export function transcriptionNeeds(model: TranscriptionModel, whisperAvailable: boolean | null): string | null {
  if (whisperAvailable === false) return "Not included in this build: whisper-cli is missing.";
  if (model.present !== false) return null;
  const what = `Needs the ${model.name} model (${modelMegabytes(model.total)} MB)`;
  if (model.downloading) {
    const percent = model.total > 0 ? Math.min(100, Math.round((model.downloaded / model.total) * 100)) : 0;
    return `${what}: downloading, ${percent}%.`;
  }
  if (model.error !== null) return `${what}: its download failed. Retry from the banner, or later in Settings.`;
  return `${what}: download it in Settings.`;
}

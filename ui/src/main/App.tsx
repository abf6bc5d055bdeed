import { useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { invoke, type AppConfig, type AudioDeviceInfo, type DiarisationStatus } from "../bridge";
import { writeSettings } from "../shared/settings";
import { defaultsFrom, MainContext, type MainPage, type RecordingDefaults } from "./context";
import { sendFeedback } from "./feedback";
import { Home } from "./Home";
import { useMeetingWatch } from "./meetings";
import { Onboarding } from "./Onboarding";
import { ModelDownloadOverlay, modelBannerShown, SpeakerModelBanner, SpeakerSetupPrompt } from "./overlays";
import { Rail, type View } from "./Rail";
import type { RecordingTracker } from "./tracker";
import { useTranscriptionModel } from "./transcriptionModel";
import { FailureText } from "../shared/failureWords";

// What the frame lends the views that plug into it.
export interface Frame {
  tracker: RecordingTracker;
  showView: (view: View) => void;
}

// The views and the library column of other parts of the page plug in here.
export interface MainSlots {
  library?: (frame: Frame) => ReactNode;
  libraryView?: (frame: Frame) => ReactNode;
  settingsView?: (frame: Frame) => ReactNode;
}

export function App(props: { tracker: RecordingTracker; slots?: MainSlots }) {
  const { tracker, slots = {} } = props;
  const [view, setView] = useState<View>("home");
  const [onboarding, setOnboarding] = useState(false);
  // The check of the transcription model at start-up and its download when it is missing.
  const transcription = useTranscriptionModel();
  const [speakerPrompt, setSpeakerPrompt] = useState<{ supported: boolean } | null>(null);
  const [speakerDownload, setSpeakerDownload] = useState(false);
  const [defaults, setDefaults] = useState<RecordingDefaults | null>(null);
  const [devices, setDevices] = useState<AudioDeviceInfo[]>([]);
  const { meetings, detecting } = useMeetingWatch();
  const { lastError, encodingErrors } = useSyncExternalStore(tracker.subscribe, tracker.getSnapshot);

  useEffect(() => {
    void tracker.attach();
    return () => tracker.detach();
  }, [tracker]);

  useEffect(() => {
    (async () => {
      try {
        const config = await invoke<AppConfig>("get_config");
        if (config.diarisation_enabled === true) {
          const status = await invoke<DiarisationStatus>("diarisation_status");
          if (!status.ready) setSpeakerPrompt({ supported: status.supported === true });
        }
      } catch (e) {
        console.error("Failed to check speaker identification:", e);
      }
    })();
    (async () => {
      try {
        const config = await invoke<AppConfig>("get_config");
        setDefaults(defaultsFrom(config));
        if (config.onboarding_complete !== true) setOnboarding(true);
      } catch (e) {
        console.error("Failed to load config:", e);
      }
    })();
    invoke<AudioDeviceInfo[]>("list_audio_devices")
      .then(setDevices)
      .catch((e) => console.error("list_audio_devices failed:", e));
  }, []);

  const frame: Frame = useMemo(() => ({ tracker, showView: setView }), [tracker]);
  const page: MainPage = useMemo(
    () => ({ tracker, defaults, devices, meetings, detecting }),
    [tracker, defaults, devices, meetings, detecting],
  );

  const startSpeakerDownload = async () => {
    setSpeakerPrompt(null);
    setSpeakerDownload(true);
    try {
      await invoke("download_diarisation_models");
    } catch (e) {
      console.error("Failed to start speaker identification download:", e);
    }
  };

  const turnSpeakersOff = () => {
    setSpeakerPrompt(null);
    writeSettings({ diarisation_enabled: false }).catch((e) =>
      console.error("Failed to turn off speaker identification:", e),
    );
  };

  return (
    <MainContext.Provider value={page}>
      <div className="frame">
        <Rail view={view} onView={setView} onFeedback={() => void sendFeedback()} />
        {view !== "settings" && slots.library && <aside className="library-column">{slots.library(frame)}</aside>}
        <main className="content">
          <div className="overlays">
            {lastError && (
              // A failed start, pause, screen toggle or stop: the home view stays as it was.
              <div className="overlay-banner recording-error" role="alert">
                <FailureText text={lastError} />
                <button className="close" aria-label="Dismiss error" onClick={() => tracker.clearError()}>
                  ×
                </button>
              </div>
            )}
            {[...encodingErrors].map(([dir, error]) => (
              // A recording whose capture or encoding failed: the recorder's text, unchanged.
              <div className="overlay-banner recording-error" role="alert" key={dir}>
                <FailureText text={error} dir={dir} />
                <span className="dim small">{dir}</span>
                <button
                  className="close"
                  aria-label="Dismiss error"
                  onClick={() => tracker.dismissEncodingError(dir)}
                >
                  ×
                </button>
              </div>
            ))}
            <ModelDownloadOverlay
              model={transcription.model}
              onRetry={() => void transcription.retry()}
              onDismiss={transcription.dismiss}
            />
            {speakerPrompt && !modelBannerShown(transcription.model) && !onboarding && (
              <SpeakerSetupPrompt
                supported={speakerPrompt.supported}
                onDownload={() => void startSpeakerDownload()}
                onTurnOff={turnSpeakersOff}
              />
            )}
            {speakerDownload && (
              <SpeakerModelBanner
                onDone={() => setSpeakerDownload(false)}
                retry={() => invoke("download_diarisation_models").then(() => undefined)}
              />
            )}
          </div>
          {view === "home" && <Home covered={onboarding} />}
          {view === "library" && slots.libraryView?.(frame)}
          {view === "settings" && slots.settingsView?.(frame)}
        </main>
      </div>
      {onboarding && <Onboarding transcription={transcription.model} onClose={() => setOnboarding(false)} />}
    </MainContext.Provider>
  );
}

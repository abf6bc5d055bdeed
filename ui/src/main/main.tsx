import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { startBeat } from "../shared/beat";
import "../shared/theme.css";
import { App, type MainSlots } from "./App";
import { ErrorBoundary, installGlobalErrorLogging } from "./ErrorBoundary";
import { LibraryColumn } from "./library/LibraryColumn";
import { LibraryView } from "./library/LibraryView";
import { LibraryStore } from "./library/store";
import { SettingsView } from "./settings/SettingsView";
import { RecordingTracker } from "./tracker";

installGlobalErrorLogging();
startBeat();
// One tracker and one library for the life of the page, whatever the error boundary redraws.
const tracker = new RecordingTracker();
const library = new LibraryStore();
library.attach((callback) => tracker.onLibraryReload(callback));

const slots: MainSlots = {
  library: (frame) => <LibraryColumn store={library} frame={frame} />,
  libraryView: (frame) => <LibraryView store={library} frame={frame} />,
  settingsView: () => <SettingsView />,
};

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App tracker={tracker} slots={slots} />
    </ErrorBoundary>
  </StrictMode>,
);

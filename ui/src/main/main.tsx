import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/theme.css";
import { App } from "./App";
import { ErrorBoundary, installGlobalErrorLogging } from "./ErrorBoundary";
import { RecordingTracker } from "./tracker";

installGlobalErrorLogging();
// One tracker for the life of the page, whatever the error boundary redraws.
const tracker = new RecordingTracker();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <ErrorBoundary>
      <App tracker={tracker} />
    </ErrorBoundary>
  </StrictMode>,
);

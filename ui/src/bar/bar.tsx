import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared/theme.css";
import { BarApp } from "./BarApp";

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <BarApp />
  </StrictMode>,
);

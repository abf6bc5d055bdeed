import type { ReactNode } from "react";

export type View = "home" | "library" | "settings";

const icons: Record<string, ReactNode> = {
  home: <path d="M3 10.5 12 3l9 7.5V21h-6v-6H9v6H3z" />,
  library: <path d="M4 4h4v16H4zM10 4h4v16h-4zM16 5l3.8-1 2.2 15.6-3.8.9z" />,
  feedback: <path d="M4 4h16v12H8l-4 4z" />,
  settings: (
    <path d="M12 8.5a3.5 3.5 0 1 0 0 7 3.5 3.5 0 0 0 0-7zm8 3.5-2.1-.7-.5-1.3 1-2-1.4-1.4-2 1-1.3-.5L13 3h-2l-.7 2.1-1.3.5-2-1L5.6 6l1 2-.5 1.3L4 10v2l2.1.7.5 1.3-1 2L7 17.4l2-1 1.3.5L11 21h2l.7-2.1 1.3-.5 2 1 1.4-1.4-1-2 .5-1.3L20 13z" />
  ),
};

function Item(props: { id: string; label: string; active?: boolean; onClick: () => void }) {
  return (
    <button
      className={`rail-item${props.active ? " active" : ""}`}
      onClick={props.onClick}
      aria-current={props.active ? "page" : undefined}
    >
      <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
        {icons[props.id]}
      </svg>
      <span>{props.label}</span>
    </button>
  );
}

export function Rail(props: { view: View; onView: (view: View) => void; onFeedback: () => void }) {
  return (
    <nav className="rail">
      <div className="rail-brand">
        <img src="/kivo-wordmark.svg" alt="Kivo" width={48} />
        <div className="gold-line" />
      </div>
      <Item id="home" label="Home" active={props.view === "home"} onClick={() => props.onView("home")} />
      <Item
        id="library"
        label="Library"
        active={props.view === "library"}
        onClick={() => props.onView("library")}
      />
      <div className="rail-spacer" />
      <Item id="feedback" label="Feedback" onClick={props.onFeedback} />
      <Item
        id="settings"
        label="Settings"
        active={props.view === "settings"}
        onClick={() => props.onView("settings")}
      />
    </nav>
  );
}

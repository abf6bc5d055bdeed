import { useCalendarState, type Provider } from "../calendar";
import { Section } from "./controls";

const PROVIDERS: Array<{ id: Provider; name: string; accounts: "google_accounts" | "microsoft_accounts" }> = [
  { id: "google", name: "Google Calendar", accounts: "google_accounts" },
  { id: "microsoft", name: "Microsoft 365", accounts: "microsoft_accounts" },
];

function Icon(props: { provider: Provider }) {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" className="provider-icon">
      {props.provider === "google" ? (
        <path d="M4 4h16v16H4zM7 9h10v8H7z" fill="currentColor" fillRule="evenodd" />
      ) : (
        <path d="M3 3h8v8H3zM13 3h8v8h-8zM3 13h8v8H3zM13 13h8v8h-8z" fill="currentColor" />
      )}
    </svg>
  );
}

export function CalendarSection() {
  const calendar = useCalendarState();
  const { status, events, connecting } = calendar;
  const anyConnected = status.google_connected || status.microsoft_connected;
  return (
    <Section title="Calendar Integration">
      {PROVIDERS.map((p) => {
        const accounts = status[p.accounts] ?? [];
        const upcoming = events.filter((e) => e.provider === p.id).length;
        return (
          <div key={p.id} className="calendar-provider" aria-label={p.name}>
            <div className="setting-row">
              <Icon provider={p.id} />
              <div className="setting-text">
                <span className="setting-title">{p.name}</span>
                <span className="dim small">
                  {accounts.length === 0
                    ? "No accounts connected"
                    : `${accounts.length} account${accounts.length > 1 ? "s" : ""} · ${upcoming} events`}
                </span>
              </div>
              {connecting === p.id ? (
                <span className="row dim small">
                  <span className="spinner" aria-hidden="true" /> Waiting...
                </span>
              ) : (
                <button className="btn btn-small" onClick={() => void calendar.connect(p.id)}>
                  {accounts.length === 0 ? "Connect" : "Add account"}
                </button>
              )}
            </div>
            {accounts.map((account) => (
              <div key={account} className="account-row">
                <span className="status-dot green" />
                <span className="account-name">{account}</span>
                <button
                  className="btn-link small"
                  title="Re-authorize this account (use if calendar events stop syncing)"
                  onClick={() => void calendar.connect(p.id)}
                >
                  Reauth
                </button>
                {/* One account only: the bare provider would remove every account of it. */}
                <button className="btn-link small" onClick={() => void calendar.disconnect(`${p.id}:${account}`)}>
                  Remove
                </button>
              </div>
            ))}
          </div>
        );
      })}
      <div className="row dim small">
        <span>Calendar data cached locally. Never sent to Kivo.</span>
        {anyConnected && (
          <button className="btn-link small" onClick={() => void calendar.syncNow()}>
            Sync now
          </button>
        )}
      </div>
      {calendar.error && (
        <div className="error-box" role="alert">
          <span className="error-text">{calendar.error}</span>
          {calendar.expired && (
            <button className="btn btn-small" onClick={() => void calendar.connect(calendar.expired as Provider)}>
              Reconnect
            </button>
          )}
        </div>
      )}
    </Section>
  );
}

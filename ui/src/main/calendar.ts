import { useCallback, useEffect, useState } from "react";
import { errorText, invoke, type CalendarEventItem, type CalendarStatus } from "../bridge";
import { useEvent } from "../shared/useEvent";

export type Provider = "google" | "microsoft";

export interface CalendarState {
  status: CalendarStatus;
  events: CalendarEventItem[];
  connecting: Provider | null;
  error: string | null;
  expired: Provider | null;
  connect: (provider: Provider) => Promise<void>;
  disconnect: (provider: string) => Promise<void>;
  syncNow: () => Promise<void>;
}

const NOT_CONNECTED: CalendarStatus = {
  google_connected: false,
  microsoft_connected: false,
  google_accounts: [],
  microsoft_accounts: [],
};

export function providerName(provider: Provider): string {
  return provider === "google" ? "Google" : "Microsoft";
}

// One instance per view that shows the calendar, loaded when that view is shown.
export function useCalendarState(): CalendarState {
  const [status, setStatus] = useState<CalendarStatus>(NOT_CONNECTED);
  const [events, setEvents] = useState<CalendarEventItem[]>([]);
  const [connecting, setConnecting] = useState<Provider | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [expired, setExpired] = useState<Provider | null>(null);

  const loadStatus = useCallback(async () => {
    try {
      setStatus(await invoke<CalendarStatus>("calendar_status"));
    } catch {
      // The view keeps what it showed.
    }
  }, []);
  const loadEvents = useCallback(async () => {
    try {
      setEvents(await invoke<CalendarEventItem[]>("get_upcoming_events"));
    } catch {
      // The view keeps what it showed.
    }
  }, []);

  useEffect(() => {
    void loadStatus();
    void loadEvents();
  }, [loadStatus, loadEvents]);

  useEvent("calendar-events-updated", () => void loadEvents());
  useEvent("calendar-connected", () => {
    void loadStatus();
    void loadEvents();
    setConnecting(null);
    setExpired(null);
  });
  useEvent<string>("calendar-auth-expired", (provider) => {
    void loadStatus();
    const which: Provider = provider === "google" ? "google" : "microsoft";
    setExpired(which);
    setError(`${providerName(which)} authorization expired.`);
  });

  const connect = async (provider: Provider) => {
    setError(null);
    setConnecting(provider);
    try {
      await invoke("calendar_connect", { provider });
      if (expired === provider) setExpired(null);
      await Promise.all([loadStatus(), loadEvents()]);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setConnecting(null);
    }
  };
  const disconnect = async (provider: string) => {
    setError(null);
    try {
      await invoke("calendar_disconnect", { provider });
      await Promise.all([loadStatus(), loadEvents()]);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const syncNow = async () => {
    try {
      await invoke("calendar_sync_now");
    } catch (e) {
      setError(errorText(e));
    }
  };

  return { status, events, connecting, error, expired, connect, disconnect, syncNow };
}

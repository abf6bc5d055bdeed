import { useEffect, useRef } from "react";
import { listen } from "../bridge";

// Listens to a named event for as long as the component lives; the latest handler is called.
export function useEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => listen<T>(event, (payload) => latest.current(payload)), [event]);
}

// Runs `tick` every `ms` milliseconds while `active`.
export function useInterval(tick: () => void, ms: number, active = true): void {
  const latest = useRef(tick);
  latest.current = tick;
  useEffect(() => {
    if (!active) return;
    const id = setInterval(() => latest.current(), ms);
    return () => clearInterval(id);
  }, [ms, active]);
}

import { useEffect, useRef, useState } from "react";
import { desktop, invoke, type DetectedMeeting } from "../bridge";
import { useEvent } from "../shared/useEvent";

async function notify(title: string, body: string): Promise<void> {
  try {
    await desktop.notify(title, body);
  } catch {
    // A notice that cannot be shown is not worth more than the console.
  }
}

// Looks for meetings at load and every 5 s while the page can be seen (at once when it can be
// seen again), and tells the user of the monitor's announcements.
export function useMeetingWatch(): DetectedMeeting[] {
  const [meetings, setMeetings] = useState<DetectedMeeting[]>([]);
  const pending = useRef(0);

  const detect = async () => {
    pending.current += 1;
    try {
      const found = await invoke<DetectedMeeting[]>("detect_meetings");
      // The same answer keeps the same list, so a scan that finds nothing new redraws nothing.
      setMeetings((shown) => (JSON.stringify(shown) === JSON.stringify(found) ? shown : found));
    } catch {
      setMeetings((shown) => (shown.length === 0 ? shown : []));
    } finally {
      pending.current -= 1;
    }
  };

  useEffect(() => {
    (async () => {
      try {
        if (!(await desktop.notificationPermitted())) await desktop.requestNotificationPermission();
      } catch {
        // Notices then stay unseen.
      }
    })();
    void detect();
    // A scan can take longer than the beat: the beat then skips instead of piling up scans.
    const id = setInterval(() => {
      if (pending.current === 0 && document.visibilityState !== "hidden") void detect();
    }, 5000);
    const onVisibility = () => {
      if (document.visibilityState !== "hidden" && pending.current === 0) void detect();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      clearInterval(id);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  useEvent<{ app?: string; auto_recording?: boolean }>("meeting-detected", (p) => {
    const app = p?.app ?? "";
    void notify(
      "Meeting Detected",
      p?.auto_recording === true
        ? `Recording started automatically for ${app}`
        : `${app} meeting detected. Open Kivo to record.`,
    );
    void detect();
  });
  useEvent<{ app?: string }>("meeting-ended", (p) => {
    void notify("Meeting Ended", `${p?.app ?? ""} meeting has ended.`);
    void detect();
  });

  return meetings;
}

import { useEffect, useRef, useState } from "react";
import { desktop, invoke, type AppConfig, type DetectedMeeting } from "../bridge";
import { onSettingsSaved } from "../shared/settings";
import { useEvent } from "../shared/useEvent";

async function notify(title: string, body: string): Promise<void> {
  try {
    await desktop.notify(title, body);
  } catch {
    // A notice that cannot be shown is not worth more than the console.
  }
}

export interface MeetingWatch {
  meetings: DetectedMeeting[];
  // Whether meetings are looked for, as the settings say; null until they are read.
  detecting: boolean | null;
}

// Looks for meetings at load and every 5 s while the page can be seen (at once when it can be
// seen again, or when the settings were saved), as long as detection is switched on: switched
// off, it looks at nothing. The monitor in the back end tells the user of a new meeting itself;
// the page only shows it.
export function useMeetingWatch(): MeetingWatch {
  const [meetings, setMeetings] = useState<DetectedMeeting[]>([]);
  const [detecting, setDetecting] = useState<boolean | null>(null);
  const pending = useRef(0);
  // The last look begun: an older one's answer (a scan begun before detection was switched
  // off) is stale once a newer look has begun.
  const latest = useRef(0);

  const look = async () => {
    pending.current += 1;
    const mine = ++latest.current;
    const current = () => mine === latest.current;
    try {
      let on: boolean;
      try {
        on = (await invoke<AppConfig>("get_config")).detection_enabled !== false;
      } catch (e) {
        console.error("Failed to load config:", e);
        return;
      }
      if (!current()) return;
      setDetecting(on);
      if (!on) {
        setMeetings((shown) => (shown.length === 0 ? shown : []));
        return;
      }
      let found: DetectedMeeting[] = [];
      try {
        found = await invoke<DetectedMeeting[]>("detect_meetings");
      } catch {
        // No answer: no meeting shown.
      }
      if (!current()) return;
      // The same answer keeps the same list, so a scan that finds nothing new redraws nothing.
      setMeetings((shown) => (JSON.stringify(shown) === JSON.stringify(found) ? shown : found));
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
    void look();
    // A scan can take longer than the beat: the beat then skips instead of piling up scans.
    const id = setInterval(() => {
      if (pending.current === 0 && document.visibilityState !== "hidden") void look();
    }, 5000);
    const onVisibility = () => {
      if (document.visibilityState !== "hidden" && pending.current === 0) void look();
    };
    document.addEventListener("visibilitychange", onVisibility);
    // Detection switched on or off in the settings shows at once.
    const unsubscribe = onSettingsSaved(() => void look());
    return () => {
      clearInterval(id);
      document.removeEventListener("visibilitychange", onVisibility);
      unsubscribe();
    };
  }, []);

  useEvent("meeting-detected", () => void look());
  useEvent<{ app?: string }>("meeting-ended", (p) => {
    void notify("Meeting Ended", `${p?.app ?? ""} meeting has ended.`);
    void look();
  });

  return { meetings, detecting };
}

// The refresh schedule that the account data shares: a tick that refreshes
// while the document is visible, focused and online, and a wake-up on focus,
// coming online and visibility changes unless the document is hidden or offline.
import { useEffect, useRef } from "react";

export const documentInFront = () =>
  document.visibilityState === "visible" && document.hasFocus() && navigator.onLine;

export function useForegroundRefresh(active: boolean, tickMs: number, refresh: () => void, wake: () => void) {
  const handlers = useRef({ refresh, wake });
  handlers.current = { refresh, wake };
  useEffect(() => {
    if (!active) return undefined;
    const tick = window.setInterval(() => {
      if (documentInFront()) handlers.current.refresh();
    }, tickMs);
    const onWake = () => {
      if (document.visibilityState === "hidden" || !navigator.onLine) return;
      handlers.current.wake();
    };
    window.addEventListener("focus", onWake);
    window.addEventListener("online", onWake);
    document.addEventListener("visibilitychange", onWake);
    return () => {
      window.clearInterval(tick);
      window.removeEventListener("focus", onWake);
      window.removeEventListener("online", onWake);
      document.removeEventListener("visibilitychange", onWake);
    };
  }, [active, tickMs]);
}

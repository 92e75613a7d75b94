import { useCallback, useEffect, useState } from "react";
import { routeFromHash } from "../core/routes";

export const MAIN_ID = "kavex-main";

export function useHashRoute(): [string, (route: string) => void] {
  const [route, setRoute] = useState(() => routeFromHash(window.location.hash));
  useEffect(() => {
    const onChange = () => setRoute(routeFromHash(window.location.hash));
    window.addEventListener("hashchange", onChange);
    return () => window.removeEventListener("hashchange", onChange);
  }, []);
  const go = useCallback((next: string) => {
    if (routeFromHash(window.location.hash) !== next) window.location.hash = next;
    setRoute(next);
    document.getElementById(MAIN_ID)?.scrollTo?.({ top: 0 });
  }, []);
  return [route, go];
}

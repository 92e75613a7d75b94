// Analytics of the chosen period for the signed-in account, keyed by account,
// period, time zone and local day: a change of any of them discards the shown
// data and fetches anew. Refreshed every 60 s while the window is in front.
import { useCallback, useEffect, useRef, useState } from "react";
import { core } from "../../api/commands";
import {
  SCOPE_MISMATCH,
  analyticsKey,
  analyticsMatches,
  localDay,
  timezoneOffsetEast,
  type AccountAnalytics,
  type Period,
} from "../../core/account";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { useForegroundRefresh } from "../../state/foregroundRefresh";

const TICK_MS = 60_000;
const REFOCUS_GAP_MS = 45_000;

export interface AnalyticsState {
  key: string;
  data: AccountAnalytics | null;
  error: ErrorValue | null;
  busy: boolean;
}

function analyticsError(rejected: unknown): ErrorValue {
  if (rejected && typeof rejected === "object" && "code" in rejected) return toErrorValue(rejected);
  return { code: "NETWORK_UNREACHABLE", message: "用量统计暂时无法连接，请稍后重试。" };
}

export function useAnalytics(snap: Snapshot | null, period: Period) {
  const signedIn = !!snap?.signed_in;
  const [clock, setClock] = useState(() => ({ offset: timezoneOffsetEast(), day: localDay() }));
  const key = analyticsKey(snap, period, clock.offset, clock.day);
  const [state, setState] = useState<AnalyticsState>({ key, data: null, error: null, busy: false });
  const keyRef = useRef(key);
  const inflight = useRef<{ key: string; promise: Promise<void> } | null>(null);
  const lastStart = useRef(0);
  const periodRef = useRef(period);
  periodRef.current = period;
  const clockRef = useRef(clock);
  clockRef.current = clock;

  const refresh = useCallback((): Promise<void> => {
    const asked = keyRef.current;
    if (!signedIn) return Promise.resolve();
    // Midnight or a new time zone renews the key, which fetches anew.
    const offset = timezoneOffsetEast();
    const day = localDay();
    if (offset !== clockRef.current.offset || day !== clockRef.current.day) {
      setClock({ offset, day });
      return Promise.resolve();
    }
    if (inflight.current?.key === asked) return inflight.current.promise;
    lastStart.current = Date.now();
    const wanted = periodRef.current;
    setState((s) => (s.key === asked ? { ...s, busy: true } : s));
    const promise = core
      .analytics(wanted, offset)
      .then((report) => {
        if (keyRef.current !== asked) return;
        if (!analyticsMatches(report, wanted, offset)) {
          setState((s) => (s.key === asked ? { ...s, error: SCOPE_MISMATCH, busy: false } : s));
          return;
        }
        setState((s) => (s.key === asked ? { ...s, data: report, error: null, busy: false } : s));
      })
      .catch((rejected: unknown) => {
        if (keyRef.current !== asked) return;
        setState((s) => (s.key === asked ? { ...s, error: analyticsError(rejected), busy: false } : s));
      })
      .finally(() => {
        if (inflight.current?.promise === promise) inflight.current = null;
      });
    inflight.current = { key: asked, promise };
    return promise;
  }, [signedIn]);

  useEffect(() => {
    keyRef.current = key;
    inflight.current = null;
    setState({ key, data: null, error: null, busy: false });
    if (signedIn) void refresh();
  }, [key, signedIn, refresh]);

  useForegroundRefresh(
    signedIn,
    TICK_MS,
    () => void refresh(),
    () => {
      if (Date.now() - lastStart.current < REFOCUS_GAP_MS) return;
      void refresh();
    },
  );

  const stale = !!state.data && !!state.error;
  return { ...state, stale, refresh };
}

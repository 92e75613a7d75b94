// One command at a time for a dialog or panel: busy while it runs, its
// failure kept as the error to show, and nothing set once the component is
// gone (results that arrive after it was left are dropped).
import { useEffect, useRef, useState } from "react";
import { toErrorValue, type ErrorValue } from "../core/errors";

export interface OneAtATime {
  busy: boolean;
  error: ErrorValue | null;
  // Whether the component is still shown: work checks it before it sets state.
  alive: { readonly current: boolean };
  // Runs `work` unless another runs; a failure becomes the error, then `onFailure` runs with it.
  run: (work: () => Promise<void>, onFailure?: (error: ErrorValue) => void) => Promise<void>;
}

export function useOneAtATime(): OneAtATime {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const run = async (work: () => Promise<void>, onFailure?: (error: ErrorValue) => void) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      if (!alive.current) return;
      const error = toErrorValue(e);
      setError(error);
      onFailure?.(error);
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };
  return { busy, error, alive, run };
}

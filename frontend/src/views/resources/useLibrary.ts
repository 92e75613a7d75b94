// A tab's library: read when the tab opens (and again after a backup
// restore changed the libraries), and changed one command at a time. A change
// that answers the whole library replaces what is shown; the others read the
// library again afterwards.
import { useCallback, useEffect, useRef, useState } from "react";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { LIBRARY_CHANGED_EVENT } from "../../state/resourceLinks";
import { useOneAtATime } from "../../state/useOneAtATime";

export interface Library<T> {
  data: T | null;
  loading: boolean;
  // A change or a reading runs.
  busy: boolean;
  error: ErrorValue | null;
  message: string | null;
  reload: () => Promise<void>;
  // A change whose answer is the whole library; `done` is said once it stands.
  change: (work: () => Promise<T>, done?: string) => Promise<void>;
  // A change with another answer; the library is read again after it.
  act: (work: () => Promise<string | null | void>) => Promise<void>;
  // The library as a dialog's own change answered it.
  show: (next: T, done?: string) => void;
}

export function useLibrary<T>(list: () => Promise<T>): Library<T> {
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const action = useOneAtATime();
  const reads = useRef(0);
  const listRef = useRef(list);
  listRef.current = list;
  const { alive } = action;

  const reload = useCallback(async () => {
    const id = ++reads.current;
    setLoading(true);
    try {
      const next = await listRef.current();
      if (!alive.current || id !== reads.current) return;
      setData(next);
      setLoadError(null);
    } catch (e) {
      if (alive.current && id === reads.current) setLoadError(toErrorValue(e));
    } finally {
      if (alive.current && id === reads.current) setLoading(false);
    }
  }, [alive]);

  useEffect(() => {
    void reload();
    const changed = () => void reload();
    window.addEventListener(LIBRARY_CHANGED_EVENT, changed);
    return () => window.removeEventListener(LIBRARY_CHANGED_EVENT, changed);
  }, [reload]);

  const show = (next: T, done?: string) => {
    if (!alive.current) return;
    // A reading that started before the change would show the old library.
    reads.current++;
    setLoading(false);
    setData(next);
    setLoadError(null);
    setMessage(done ?? null);
  };

  const change = (work: () => Promise<T>, done?: string) =>
    action.run(async () => {
      setMessage(null);
      show(await work(), done);
    });

  const act = (work: () => Promise<string | null | void>) =>
    action.run(async () => {
      setMessage(null);
      try {
        const done = await work();
        if (alive.current && done) setMessage(done);
      } finally {
        if (alive.current) await reload();
      }
    });

  return {
    data,
    loading,
    busy: action.busy || loading,
    error: action.error ?? loadError,
    message,
    reload,
    change,
    act,
    show,
  };
}

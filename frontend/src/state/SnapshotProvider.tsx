import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { core } from "../api/commands";
import type { ErrorValue } from "../core/errors";
import { SnapshotStore, type EventSubscriber } from "../core/snapshotStore";
import type { Snapshot } from "../core/types";
import { applySnapshotToDocument } from "./documentEffects";
import { Toast } from "../components/Toast";

export interface SnapshotContextValue {
  snap: Snapshot | null;
  error: ErrorValue | null;
  reload: () => Promise<void>;
  notify: (text: string) => void;
  subscribeEvents: (subscriber: EventSubscriber) => () => void;
}

const SnapshotContext = createContext<SnapshotContextValue | null>(null);

export function useSnapshot(): SnapshotContextValue {
  const value = useContext(SnapshotContext);
  if (!value) throw new Error("useSnapshot outside SnapshotProvider");
  return value;
}

export function SnapshotProvider({ children }: { children: ReactNode }) {
  const [toast, setToast] = useState<{ text: string; serial: number } | null>(null);
  const serial = useRef(0);
  const notify = useCallback((text: string) => {
    serial.current += 1;
    setToast({ text, serial: serial.current });
  }, []);

  const store = useMemo(
    () =>
      new SnapshotStore({
        snapshot: core.snapshot,
        refreshDesktopConfig: core.refreshDesktopConfig,
        onEvent: core.onEvent,
        applyDocument: applySnapshotToDocument,
        toast: notify,
      }),
    [notify],
  );

  useEffect(() => {
    void store.start();
    return () => store.stop();
  }, [store]);

  const version = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.snap,
  );
  const error = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.error,
  );

  const value = useMemo<SnapshotContextValue>(
    () => ({
      snap: version,
      error,
      reload: () => store.load(),
      notify,
      subscribeEvents: (s) => store.subscribeEvents(s),
    }),
    [version, error, store, notify],
  );

  return (
    <SnapshotContext.Provider value={value}>
      {children}
      {toast && <Toast key={toast.serial} text={toast.text} onClose={() => setToast(null)} />}
    </SnapshotContext.Provider>
  );
}

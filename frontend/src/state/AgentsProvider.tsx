// The agents view cache shared by every view, and the binding of a view to
// the current account identity.
import { createContext, useContext, useEffect, useMemo, useSyncExternalStore } from "react";
import type { ReactNode } from "react";
import { core } from "../api/commands";
import { AgentsViewCache } from "../core/agentsCache";
import { accountIdentity } from "../core/site";
import { useSnapshot } from "./SnapshotProvider";

const AgentsContext = createContext<AgentsViewCache | null>(null);

export function AgentsProvider({ children }: { children: ReactNode }) {
  const cache = useMemo(() => new AgentsViewCache((force) => core.agents(force)), []);
  return <AgentsContext.Provider value={cache}>{children}</AgentsContext.Provider>;
}

export function useAgentsCache(): AgentsViewCache {
  const cache = useContext(AgentsContext);
  if (!cache) throw new Error("useAgentsCache outside AgentsProvider");
  return cache;
}

export function useAgentsView() {
  const cache = useAgentsCache();
  const { snap } = useSnapshot();
  const identity = snap ? accountIdentity(snap) : "";
  const entry = cache.entry(identity);
  const state = useSyncExternalStore(
    (l) => cache.subscribe(identity, l),
    () => `${entry.revision}:${entry.loading}:${entry.fetchedAt}:${entry.error === null}`,
  );
  useEffect(() => {
    cache.fetch(identity, false).catch(() => undefined);
  }, [cache, identity, entry.revision]);
  return {
    view: entry.view,
    error: entry.error,
    loading: entry.loading,
    fetchedAt: entry.fetchedAt,
    revision: entry.revision,
    state,
    refresh: (force = true) => cache.fetch(identity, force),
  };
}

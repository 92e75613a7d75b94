// The agents view cache: the agents view is costly on the back end, so views
// share it per account identity, answer from memory for 15 s, share requests in
// flight and keep at most six identities.
import type { ErrorValue } from "./errors";

export const AGENTS_VIEW_FRESH_MS = 15_000;
export const AGENTS_CACHE_MAX_ENTRIES = 6;

export const STATE_CHANGED_ERROR: ErrorValue = Object.freeze({
  code: "CONFIG_AMBIGUOUS",
  message: "环境状态已变化，请重新检测。",
}) as ErrorValue;

interface InFlight<V> {
  promise: Promise<V>;
  generation: number;
  forced: boolean;
}

export interface AgentsEntry<V> {
  view: V | null;
  error: unknown;
  loading: boolean;
  fetchedAt: number;
  revision: number;
  generation: number;
  listeners: Set<() => void>;
  inFlight: InFlight<V> | null;
  queuedForced: Promise<V> | null;
}

export type AgentsFetcher<V> = (forceRefresh: boolean) => Promise<V>;

export class AgentsViewCache<V = unknown> {
  private readonly entries = new Map<string, AgentsEntry<V>>();

  constructor(
    private readonly fetcher: AgentsFetcher<V>,
    private readonly now: () => number = () => Date.now(),
  ) {}

  size(): number {
    return this.entries.size;
  }

  has(identity: string): boolean {
    return this.entries.has(identity);
  }

  // The entry of an identity, created when missing.
  entry(identity: string): AgentsEntry<V> {
    let entry = this.entries.get(identity);
    if (entry) return entry;
    entry = {
      view: null,
      error: null,
      loading: false,
      fetchedAt: 0,
      revision: 0,
      generation: 0,
      listeners: new Set(),
      inFlight: null,
      queuedForced: null,
    };
    this.entries.set(identity, entry);
    this.prune(identity);
    return entry;
  }

  subscribe(identity: string, listener: () => void): () => void {
    const entry = this.entry(identity);
    entry.listeners.add(listener);
    return () => {
      entry.listeners.delete(listener);
    };
  }

  fetch(identity: string, force = false): Promise<V> {
    const entry = this.entry(identity);
    const flight = entry.inFlight;
    if (!force) {
      if (flight && flight.generation === entry.generation) return flight.promise;
      if (entry.view !== null && entry.fetchedAt > 0 && this.now() - entry.fetchedAt < AGENTS_VIEW_FRESH_MS) {
        return Promise.resolve(entry.view);
      }
      return this.start(entry, false);
    }
    if (flight && flight.forced && flight.generation === entry.generation) return flight.promise;
    if (flight && !flight.forced) {
      if (entry.queuedForced) return entry.queuedForced;
      const generation = entry.generation;
      const queued = flight.promise
        .then(
          () => undefined,
          () => undefined,
        )
        .then(() => {
          if (entry.queuedForced === queued) entry.queuedForced = null;
          if (entry.generation !== generation) throw STATE_CHANGED_ERROR;
          return this.start(entry, true);
        });
      entry.queuedForced = queued;
      return queued;
    }
    return this.start(entry, true);
  }

  invalidate(identity?: string): void {
    for (const [key, entry] of this.entries) {
      if (identity !== undefined && key !== identity) continue;
      this.bump(entry);
      this.notify(entry);
    }
  }

  reset(): void {
    for (const entry of this.entries.values()) {
      this.bump(entry);
      entry.view = null;
      entry.error = null;
      this.notify(entry);
    }
  }

  private bump(entry: AgentsEntry<V>): void {
    entry.generation += 1;
    entry.queuedForced = null;
    entry.fetchedAt = 0;
    entry.revision += 1;
  }

  private start(entry: AgentsEntry<V>, forced: boolean): Promise<V> {
    const generation = entry.generation;
    entry.loading = true;
    entry.error = null;
    this.notify(entry);
    const flight: InFlight<V> = { generation, forced, promise: Promise.resolve(null as V) };
    flight.promise = this.fetcher(forced).then(
      (view) => {
        this.settle(entry, flight);
        if (entry.generation !== generation) {
          this.notify(entry);
          throw STATE_CHANGED_ERROR;
        }
        entry.view = view;
        entry.fetchedAt = this.now();
        entry.error = null;
        this.notify(entry);
        return view;
      },
      (error: unknown) => {
        this.settle(entry, flight);
        if (entry.generation === generation) entry.error = error;
        this.notify(entry);
        throw error;
      },
    );
    entry.inFlight = flight;
    return flight.promise;
  }

  private settle(entry: AgentsEntry<V>, flight: InFlight<V>): void {
    if (entry.inFlight === flight) {
      entry.inFlight = null;
      entry.loading = false;
    }
  }

  private notify(entry: AgentsEntry<V>): void {
    for (const listener of [...entry.listeners]) listener();
  }

  private prune(keep: string): void {
    if (this.entries.size <= AGENTS_CACHE_MAX_ENTRIES) return;
    for (const [key, entry] of this.entries) {
      if (this.entries.size <= AGENTS_CACHE_MAX_ENTRIES) break;
      if (key === keep || entry.listeners.size > 0 || entry.inFlight !== null) continue;
      this.entries.delete(key);
    }
  }
}

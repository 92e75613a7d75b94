// The personal key list that every key view of the window shares: pages and
// options cached per account for 30 s (at most 20 pages), one fetch per page
// shared by its callers, an epoch that drops fetches that finish after a
// clear, and mutation marks that empty the lists until the last change ends.
import type { ErrorValue } from "../../core/errors";
import { EMPTY_PAGE, maskRecord, PAGE_SIZE, type KeyOptions, type UserKeyPage } from "./keyModel";

export const CACHE_MS = 30_000;
export const CACHE_PAGES = 20;

export type ListSignal = "stale" | "reload" | "refresh";

export interface KeyFetchers {
  page: (page: number, pageSize: number) => Promise<UserKeyPage>;
  options: () => Promise<KeyOptions>;
}

interface Entry<T> {
  at: number;
  promise: Promise<T>;
}

export class KeyListStore {
  private epoch = 0;
  private current: string | null = null;
  private pages = new Map<string, Entry<UserKeyPage>>();
  private options: { identity: string; entry: Entry<KeyOptions> } | null = null;
  private mutations = new Map<string, number>();
  private revisions = new Map<string, number>();
  private switchedAway = new Set<string>();
  private listeners = new Set<(identity: string, signal: ListSignal) => void>();

  constructor(
    private fetchers: KeyFetchers,
    private now: () => number = () => Date.now(),
  ) {}

  subscribe(listener: (identity: string, signal: ListSignal) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private tell(identity: string, signal: ListSignal) {
    for (const l of [...this.listeners]) l(identity, signal);
  }

  clear(): void {
    this.epoch += 1;
    this.pages.clear();
    this.options = null;
  }

  setIdentity(identity: string): void {
    if (this.current === identity) return;
    if (this.current !== null) this.switchedAway.add(this.current);
    this.switchedAway.delete(identity);
    this.current = identity;
    this.clear();
  }

  isMutating(identity: string): boolean {
    return (this.mutations.get(identity) ?? 0) > 0;
  }

  revision(identity: string): number {
    return this.revisions.get(identity) ?? 0;
  }

  // Marks a change of the identity's keys; the returned release ends it.
  beginMutation(identity: string): () => void {
    this.mutations.set(identity, (this.mutations.get(identity) ?? 0) + 1);
    this.revisions.set(identity, this.revision(identity) + 1);
    this.clear();
    this.tell(identity, "stale");
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const left = (this.mutations.get(identity) ?? 1) - 1;
      if (left > 0) {
        this.mutations.set(identity, left);
        return;
      }
      this.mutations.delete(identity);
      if (!this.switchedAway.has(identity) || this.current === identity) {
        this.clear();
        this.tell(identity, "reload");
      }
    };
  }

  refresh(identity: string): void {
    if (this.isMutating(identity)) return;
    this.clear();
    this.tell(identity, "refresh");
    this.tell(identity, "reload");
  }

  private fresh<T>(entry: Entry<T> | undefined): entry is Entry<T> {
    return !!entry && this.now() - entry.at < CACHE_MS;
  }

  // A fetch that finishes under an older epoch or for another identity is refused.
  private guarded<T>(identity: string, run: () => Promise<T>): Promise<T> {
    const epoch = this.epoch;
    return run().then((value) => {
      if (epoch !== this.epoch || identity !== this.current)
        throw { code: "STALE", message: "密钥列表已更新，结果已丢弃。" } as ErrorValue;
      return value;
    });
  }

  page(identity: string, page: number, cacheable: boolean): Promise<UserKeyPage> {
    const key = `${identity}|${page}`;
    const hit = this.pages.get(key);
    if (cacheable && this.fresh(hit)) return hit.promise;
    const promise = this.guarded(identity, () =>
      this.fetchers.page(page, PAGE_SIZE).then((p) => ({ ...EMPTY_PAGE, ...p, items: (p.items ?? []).map(maskRecord) })),
    );
    if (cacheable) {
      if (!this.pages.has(key) && this.pages.size >= CACHE_PAGES) {
        const oldest = [...this.pages.entries()].sort((a, b) => a[1].at - b[1].at)[0];
        if (oldest) this.pages.delete(oldest[0]);
      }
      this.pages.set(key, { at: this.now(), promise });
      promise.catch(() => {
        if (this.pages.get(key)?.promise === promise) this.pages.delete(key);
      });
    }
    return promise;
  }

  // Search mode: page 1, then every further page, merged by id.
  async allPages(identity: string, cacheable: boolean): Promise<UserKeyPage> {
    const first = await this.page(identity, 1, cacheable);
    const pages = Math.max(1, Math.ceil(first.total / Math.max(1, first.page_size)));
    const merged = new Map(first.items.map((k) => [k.id, k]));
    for (let p = 2; p <= pages; p += 1) {
      const next = await this.page(identity, p, cacheable);
      if (next.items.length === 0)
        throw { code: "API_ERROR", message: "密钥列表在搜索期间发生变化，请刷新后重试。" } as ErrorValue;
      for (const k of next.items) merged.set(k.id, k);
    }
    return { ...first, items: [...merged.values()] };
  }

  keyOptions(identity: string): Promise<KeyOptions> {
    if (this.options && this.options.identity === identity && this.fresh(this.options.entry))
      return this.options.entry.promise;
    const promise = this.guarded(identity, this.fetchers.options);
    this.options = { identity, entry: { at: this.now(), promise } };
    promise.catch(() => {
      if (this.options?.entry.promise === promise) this.options = null;
    });
    return promise;
  }
}

import { describe, expect, it } from "vitest";
import { CACHE_MS, KeyListStore, type ListSignal } from "./keyListStore";
import type { KeyOptions, UserKey, UserKeyPage } from "./keyModel";

function page(p: number, total: number, ids: number[]): UserKeyPage {
  return { page: p, page_size: 20, total, items: ids.map((id) => ({ id, name: `k${id}`, key: "sk-secretsecret" }) as UserKey) };
}

function setup(pages: Record<number, UserKeyPage>) {
  let clock = 0;
  const calls: number[] = [];
  const store = new KeyListStore(
    {
      page: async (p) => {
        calls.push(p);
        return pages[p] ?? page(p, 0, []);
      },
      options: async () => ({ available: true }) as KeyOptions,
    },
    () => clock,
  );
  return { store, calls, tick: (ms: number) => (clock += ms) };
}

describe("shared key list", () => {
  it("shares one fetch per page for 30 s and masks the keys", async () => {
    const { store, calls, tick } = setup({ 1: page(1, 1, [7]) });
    store.setIdentity("a");
    const [x, y] = await Promise.all([store.page("a", 1, true), store.page("a", 1, true)]);
    expect(calls).toEqual([1]);
    expect(x).toBe(y);
    expect(x.items[0].key).toBe("sk-••••••••cret");
    tick(CACHE_MS);
    await store.page("a", 1, true);
    expect(calls).toEqual([1, 1]);
  });

  it("drops a fetch that ends after a clear or under another account", async () => {
    const { store } = setup({ 1: page(1, 1, [7]) });
    store.setIdentity("a");
    const pending = store.page("a", 1, true);
    store.setIdentity("b");
    await expect(pending).rejects.toMatchObject({ code: "STALE" });
  });

  it("tells every list stale on a change and reloads once after overlapping changes", () => {
    const { store } = setup({});
    store.setIdentity("a");
    const signals: ListSignal[] = [];
    store.subscribe((_, s) => signals.push(s));
    const one = store.beginMutation("a");
    const two = store.beginMutation("a");
    expect(store.revision("a")).toBe(2);
    one();
    two();
    two();
    expect(signals).toEqual(["stale", "stale", "reload"]);
  });

  it("walks every page in search mode and refuses a page that empties meanwhile", async () => {
    const full = setup({ 1: page(1, 45, [1]), 2: page(2, 45, [2]), 3: page(3, 45, [3]) });
    full.store.setIdentity("a");
    expect((await full.store.allPages("a", true)).items.map((k) => k.id)).toEqual([1, 2, 3]);
    const shrunk = setup({ 1: page(1, 45, [1]), 2: page(2, 45, []) });
    shrunk.store.setIdentity("a");
    await expect(shrunk.store.allPages("a", true)).rejects.toMatchObject({ code: "API_ERROR" });
  });
});

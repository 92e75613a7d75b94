import { describe, expect, it } from "vitest";
import { AgentsViewCache, STATE_CHANGED_ERROR } from "./agentsCache";
import { deferred } from "./testing";

function harness() {
  const requests: Array<{ force: boolean; d: ReturnType<typeof deferred<string>> }> = [];
  let now = 1_000_000;
  const cache = new AgentsViewCache<string>(
    (force) => {
      const d = deferred<string>();
      requests.push({ force, d });
      return d.promise;
    },
    () => now,
  );
  return { cache, requests, advance: (ms: number) => (now += ms) };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("agents view cache", () => {
  it("shares a request in flight and answers from memory for 15 s", async () => {
    const { cache, requests, advance } = harness();
    const a = cache.fetch("id");
    const b = cache.fetch("id");
    expect(requests).toHaveLength(1);
    requests[0].d.resolve("v1");
    expect(await a).toBe("v1");
    expect(await b).toBe("v1");
    advance(14_999);
    expect(await cache.fetch("id")).toBe("v1");
    expect(requests).toHaveLength(1);
    advance(1);
    const c = cache.fetch("id");
    expect(requests).toHaveLength(2);
    requests[1].d.resolve("v2");
    expect(await c).toBe("v2");
  });

  it("queues one forced follow-up behind an unforced request and returns the forced result", async () => {
    const { cache, requests } = harness();
    const unforced = cache.fetch("id");
    const forced = cache.fetch("id", true);
    const forcedToo = cache.fetch("id", true);
    expect(forcedToo).toBe(forced);
    expect(requests).toHaveLength(1);
    requests[0].d.resolve("plain");
    await unforced;
    await tick();
    expect(requests).toHaveLength(2);
    expect(requests[1].force).toBe(true);
    requests[1].d.resolve("fresh");
    expect(await forced).toBe("fresh");
    expect(cache.entry("id").view).toBe("fresh");
  });

  it("fails a queued follow-up when the generation changed, and stores nothing from a stale answer", async () => {
    const { cache, requests } = harness();
    const unforced = cache.fetch("id");
    const forced = cache.fetch("id", true);
    cache.invalidate("id");
    requests[0].d.resolve("stale");
    await expect(unforced).rejects.toBe(STATE_CHANGED_ERROR);
    await expect(forced).rejects.toBe(STATE_CHANGED_ERROR);
    expect(requests).toHaveLength(1);
    const entry = cache.entry("id");
    expect(entry.view).toBeNull();
    expect(entry.loading).toBe(false);
    expect(entry.revision).toBe(1);
  });

  it("keeps an error only of the current generation", async () => {
    const { cache, requests } = harness();
    const first = cache.fetch("id");
    requests[0].d.reject({ code: "IO", message: "x" });
    await expect(first).rejects.toEqual({ code: "IO", message: "x" });
    expect(cache.entry("id").error).toEqual({ code: "IO", message: "x" });
    const second = cache.fetch("id");
    cache.invalidate();
    requests[1].d.reject({ code: "IO", message: "late" });
    await expect(second).rejects.toEqual({ code: "IO", message: "late" });
    expect(cache.entry("id").error).toBeNull();
  });

  it("keeps at most six entries, sparing listened and busy ones", () => {
    const { cache } = harness();
    cache.subscribe("a", () => undefined);
    void cache.fetch("b").catch(() => undefined);
    for (const id of ["c", "d", "e", "f", "g"]) cache.entry(id);
    expect(cache.size()).toBe(6);
    expect(cache.has("a")).toBe(true);
    expect(cache.has("b")).toBe(true);
    expect(cache.has("c")).toBe(false);
    expect(cache.has("g")).toBe(true);
  });

  it("reset clears views and errors and tells the listeners", async () => {
    const { cache, requests } = harness();
    let told = 0;
    cache.subscribe("id", () => (told += 1));
    const p = cache.fetch("id");
    requests[0].d.resolve("v");
    await p;
    const before = told;
    cache.reset();
    const entry = cache.entry("id");
    expect(entry.view).toBeNull();
    expect(entry.fetchedAt).toBe(0);
    expect(told).toBe(before + 1);
  });
});

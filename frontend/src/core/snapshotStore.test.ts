import { describe, expect, it } from "vitest";
import { SnapshotStore } from "./snapshotStore";
import type { Snapshot } from "./types";

// Only what the store reads; the rest of the back end's snapshot is left out.
const snap = (version: string, extra: Partial<Snapshot> = {}): Snapshot =>
  ({
    version,
    signed_in: true,
    account_subject: "sub",
    username: "user",
    display_name: "User",
    user_key_read_available: true,
    user_key_write_available: true,
    site: { site_id: "morvane", display_name: "Kavex", lines: [] },
    settings: { theme: "dark" },
    ...extra,
  }) as unknown as Snapshot;

function harness() {
  const pending: Array<(s: Snapshot) => void> = [];
  const toasts: string[] = [];
  const applied: string[] = [];
  const store = new SnapshotStore({
    snapshot: () => new Promise<Snapshot>((resolve) => pending.push(resolve)),
    refreshDesktopConfig: () => Promise.reject(new Error("offline")),
    onEvent: async () => () => undefined,
    applyDocument: (s) => applied.push(s.version),
    toast: (t) => toasts.push(t),
  });
  return { store, pending, toasts, applied };
}

describe("snapshot store", () => {
  it("keeps its event subscription through a stop and start (React's double mount)", async () => {
    const handlers: Array<(p: unknown) => void> = [];
    const live = new Set<number>();
    const toasts: string[] = [];
    const store = new SnapshotStore({
      snapshot: async () => snap("1"),
      refreshDesktopConfig: () => Promise.reject(new Error("offline")),
      onEvent: async (handler) => {
        const id = handlers.push(handler) - 1;
        live.add(id);
        return () => live.delete(id);
      },
      applyDocument: () => undefined,
      toast: (t) => toasts.push(t),
    });
    const first = store.start();
    store.stop();
    const second = store.start();
    await Promise.all([first, second]);
    expect([...live]).toEqual([1]);
    handlers[1]({ kind: "line_switched", from: null, to: "a" });
    expect(toasts).toEqual(["线路配置已更新，请在工具中启动新会话。"]);
    store.stop();
    expect(live.size).toBe(0);
  });

  it("keeps the later load when replies arrive in reverse order", async () => {
    const { store, pending, applied } = harness();
    const first = store.load();
    const second = store.load();
    pending[1](snap("later"));
    pending[0](snap("earlier"));
    await Promise.all([first, second]);
    expect(store.snap?.version).toBe("later");
    expect(applied).toEqual(["later"]);
  });

  it("clears the identity on auth_changed before the reload arrives", async () => {
    const { store, pending } = harness();
    const l = store.load();
    pending[0](snap("1"));
    await l;
    store.handleEvent({ kind: "auth_changed", signed_in: true });
    expect(store.snap).toMatchObject({
      signed_in: false,
      account_subject: null,
      username: null,
      display_name: null,
      user_key_read_available: false,
      user_key_write_available: false,
    });
    expect(pending).toHaveLength(2);
  });

  it("shows toasts for line switches and failures and hands every event to the fan-out", () => {
    const { store, toasts } = harness();
    const seen: unknown[] = [];
    const stop = store.subscribeEvents((p) => seen.push(p));
    store.handleEvent({ kind: "line_switched", from: null, to: "b" });
    store.handleEvent({ kind: "login_failed", code: "STATE_MISMATCH", message: "m" });
    store.handleEvent({ kind: "login_failed", code: "WHATEVER", message: "m" });
    store.handleEvent({ kind: "error", code: "Io", message: "m" });
    store.handleEvent({ kind: "install_progress", stage: "x", downloaded: 1, total: null });
    stop();
    store.handleEvent({ kind: "quota_updated" });
    expect(toasts).toEqual([
      "线路配置已更新，请在工具中启动新会话。",
      "登录回调校验失败，请重试。",
      "登录未完成，请重试。",
      "操作未完成，请前往诊断中心查看详情。",
    ]);
    expect(seen).toHaveLength(5);
  });

  it("keeps the last snapshot and records the error when a load fails", async () => {
    let fail = false;
    const store = new SnapshotStore({
      snapshot: () => (fail ? Promise.reject("Command get_snapshot not found") : Promise.resolve(snap("1"))),
      refreshDesktopConfig: () => Promise.resolve(null),
      onEvent: async () => () => undefined,
      applyDocument: () => undefined,
      toast: () => undefined,
    });
    await store.load();
    fail = true;
    await store.load();
    expect(store.snap?.version).toBe("1");
    expect(store.error).toEqual({ code: "INTERNAL", message: "Command get_snapshot not found" });
  });
});

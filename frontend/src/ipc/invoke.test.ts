import { afterEach, describe, expect, it } from "vitest";
import { core, localProviders } from "../api/commands";
import { invoke, listen, resetEventsForTesting } from "./invoke";
import { setTransportForTesting, type Envelope } from "./transport";

interface Call {
  name: string;
  args: Record<string, unknown>;
}

function fakeTransport(answer: (call: Call) => Envelope | Promise<Envelope>) {
  const calls: Call[] = [];
  let deliver: ((event: string, payload: unknown) => void) | null = null;
  setTransportForTesting({
    async call(name, args) {
      calls.push({ name, args });
      return answer({ name, args });
    },
    connect(d) {
      deliver = d;
    },
  });
  return { calls, emit: (event: string, payload: unknown) => deliver?.(event, payload) };
}

afterEach(() => {
  setTransportForTesting(null);
  resetEventsForTesting();
});

describe("command layer", () => {
  it("sends the command name and leaves out undefined arguments", async () => {
    const t = fakeTransport(() => ({ ok: true, value: null }));
    await localProviders.list();
    await localProviders.list("codex");
    await core.refreshDesktopConfig();
    await core.login("");
    await core.listUserKeys();
    expect(t.calls).toEqual([
      { name: "list_local_providers", args: {} },
      { name: "list_local_providers", args: { agent: "codex" } },
      { name: "refresh_desktop_config", args: { force: false } },
      { name: "login", args: { route: "main" } },
      { name: "list_user_keys", args: { page: 1, pageSize: 20 } },
    ]);
  });

  it("resolves with the value and rejects with an error value", async () => {
    fakeTransport(({ name }) => {
      if (name === "ok") return { ok: true, value: { a: 1 } };
      if (name === "keyed") return { ok: false, value: { code: "CODEX_RUNNING", message: "m" } };
      return { ok: false, value: "Command nope not found" };
    });
    await expect(invoke("ok")).resolves.toEqual({ a: 1 });
    await expect(invoke("keyed")).rejects.toEqual({ code: "CODEX_RUNNING", message: "m" });
    await expect(invoke("nope")).rejects.toEqual({ code: "INTERNAL", message: "Command nope not found" });
  });

  it("turns a failing transport into INTERNAL", async () => {
    setTransportForTesting({
      call: () => Promise.reject(new TypeError("Failed to fetch")),
      connect: () => undefined,
    });
    await expect(invoke("get_snapshot")).rejects.toEqual({ code: "INTERNAL", message: "Failed to fetch" });
    setTransportForTesting(null);
  });

  it("delivers events by name until unsubscribed", async () => {
    const t = fakeTransport(() => ({ ok: true, value: null }));
    const seen: unknown[] = [];
    const stop = await listen("app-event", (p) => seen.push(p));
    const other = await listen("app-update", () => seen.push("update"));
    t.emit("app-event", { kind: "auth_changed", signed_in: true });
    t.emit("unrelated", 1);
    stop();
    t.emit("app-event", { kind: "line_switched" });
    t.emit("app-update", {});
    other();
    expect(seen).toEqual([{ kind: "auth_changed", signed_in: true }, "update"]);
  });
});

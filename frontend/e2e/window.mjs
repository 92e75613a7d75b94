// The desktop window's channel and its keeping of calls, for page tests in
// Chromium: the page is given the window's message handler
// (window.webkit.messageHandlers.kavex), so it talks to the shell as it does
// inside the window; each call goes on to the loopback host, as the page's
// own calls would, and its answer comes back the way the window gives it:
// to the page that asked, or, once that page is lost, to the page loaded in
// its place (an outcome take_call_outcomes gives, or a "call-outcome" event
// once that page asked), with the note the page gave beside the call. The
// back end's events reach the page through the window's emit.
//
// `lose()` loses the page as WebKit's web process does and loads it anew at
// the same address; `hold(command)` keeps the back end's answers to that
// command from the page until `release()`, as a call that runs on in the
// back end would.
import { check, PATIENCE_MS } from "./server.mjs";

export async function asWindow(page, entryUrl) {
  const origin = new URL(entryUrl).origin;
  const token = new URL(entryUrl.replace(/#.*$/, "")).searchParams.get("token");
  check(!!token, "the entry address carries the host's token");
  const state = {
    // The page shown now, counted up as each one is lost.
    page: 1,
    running: new Map(),
    lost: [],
    taken: false,
    holding: new Set(),
    held: [],
    noted: [],
  };
  const inPage = (fn, arg) => page.evaluate(fn, arg).catch(() => undefined);
  const settle = (asked, id, command, envelope) => {
    const call = state.running.get(id);
    state.running.delete(id);
    if (asked === state.page) return inPage(([i, e]) => window.__kavexShell?.settle(i, e), [id, envelope]);
    const outcome = { call: id, command, ok: envelope.ok, value: envelope.value ?? null, note: call?.note ?? null };
    if (!state.taken) return state.lost.push(outcome);
    return inPage((o) => window.__kavexShell?.emit("call-outcome", o), outcome);
  };
  await page.exposeBinding("__kavexWindowPost", async (_source, message) => {
    const { id, cmd, args, note } = message ?? {};
    if (typeof id !== "string" || typeof cmd !== "string") return;
    const answer = (value) => inPage(([i, v]) => window.__kavexShell?.settle(i, { ok: true, value: v }), [id, value]);
    if (cmd === "take_call_outcomes") {
      state.taken = true;
      const running = [...state.running.entries()]
        .filter(([, r]) => r.page !== state.page)
        .map(([call, r]) => ({ call, command: r.command, note: r.note }));
      return answer({ outcomes: state.lost.splice(0), running });
    }
    if (cmd === "note_call") {
      const call = state.running.get(args?.call);
      if (call) call.note = args.note;
      state.noted.push(args);
      return answer(null);
    }
    const asked = state.page;
    state.running.set(id, { page: asked, command: cmd, note: note ?? null });
    const response = await fetch(`${origin}/ipc/${encodeURIComponent(cmd)}`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-kavex-token": token },
      body: JSON.stringify(args ?? {}),
    });
    const envelope = response.ok ? await response.json() : { ok: false, value: `refused (${response.status})` };
    if (state.holding.has(cmd)) state.held.push(() => settle(asked, id, cmd, envelope));
    else await settle(asked, id, cmd, envelope);
  });
  await page.addInitScript(() => {
    window.webkit = { messageHandlers: { kavex: { postMessage: (m) => void window.__kavexWindowPost(m) } } };
    const events = new EventSource("/events", { withCredentials: true });
    events.onmessage = (e) => {
      try {
        const m = JSON.parse(e.data);
        window.__kavexShell?.emit(m.event, m.payload);
      } catch {
        // A malformed message is dropped.
      }
    };
  });
  return {
    hold: (command) => state.holding.add(command),
    // The back end has answered `count` held calls.
    async answered(count = 1) {
      const until = Date.now() + PATIENCE_MS;
      while (state.held.length < count) {
        check(Date.now() < until, `the back end did not answer ${count} held call(s)`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    async release() {
      state.holding.clear();
      for (const deliver of state.held.splice(0)) await deliver();
    },
    async lose() {
      state.page += 1;
      state.taken = false;
      await page.reload();
    },
    // The notes the page gave the window for calls already made, newest last.
    notes: () => [...state.noted],
    runningNotes: () => [...state.running.values()].map((r) => ({ command: r.command, note: r.note })),
  };
}

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AgentsView } from "../api/generated/commands";
import { AgentsViewCache } from "../core/agentsCache";
import type { InstallRecord } from "../core/installTimeline";
import type { Snapshot } from "../core/types";
import {
  createSetupMachine,
  timelineOf,
  workflowTitle,
  type AdditionalInstall,
  type WorkflowCommands,
} from "./setupMachine";
import { deferred } from "../core/testing";
import type { InstallTrail } from "../core/installStages";
import { CallNote } from "../ipc/callNote";

// An install a lost page started, as the new page hands it on: its outcome, and its note as that page left it.
const followed = (outcome: Promise<InstallRecord>, trail: InstallTrail = { startedAt: null, activity: [] }) => ({
  outcome,
  note: new CallNote({ trail }),
});

const ISSUER = "https://www.morvane.example";

const snap = {
  signed_in: true,
  account_subject: "user-1",
  settings: { issuer: ISSUER, agents: {}, configuration_keys: {}, selection_model: null, pinned_line: null, relay_base_url: "" },
  desktop_config: { current: { config_version: 3, config: { codex: { default_model: "gpt-6" }, claude: { default_model: "claude-opus" } } } },
  site: { lines: [] },
} as unknown as Snapshot;

const detection = (installed: boolean, version: string | null = null) => ({
  installed,
  path: installed ? "/x/tool" : null,
  version,
  evidence: [],
  warnings: [],
});
function agentsView({ desktop = false, claude = false, node = false } = {}): AgentsView {
  return {
    codex: detection(true, "0.153.4"),
    codex_desktop: detection(desktop, desktop ? "26.1.0.0" : null),
    claude: detection(claude, claude ? "2.1.3" : null),
    node: { executable: null, version: node ? "v22.12.0" : null, error: null },
    npm: { executable: null, version: node ? "10.9.0" : null, error: null },
    node_download_page: "https://nodejs.example/",
  } as unknown as AgentsView;
}

const cli = { path: "/p/codex", version: "0.153.4", source: "npm", update: { status: "up_to_date", installed_version: "0.153.4", latest_version: null, detail: "" } };
const storeHandoff: InstallRecord = {
  path: "",
  version: "",
  source: "store",
  desktop: { installed: false, source: "store", manual_handoff: true, store_opened: true },
  cli,
};
const configured = (agent: string) => ({
  result: { targets: [{ agent, status: "success", rollback: "not_needed", configuration_written: true, verified: true }] },
  preview: { credential_ref: { source: "user", issuer: ISSUER, subject: "user-1", id: 3, local_handle: null }, model: "m-1" },
  key: null,
});

// A machine over fake back-end commands and the real agents view cache.
function harness(overrides: Partial<WorkflowCommands> = {}, view = () => agentsView(), signedIn?: () => boolean) {
  const calls: { name: string; at: number; args?: unknown }[] = [];
  const note = (name: string, args?: unknown) => calls.push({ name, at: Date.now(), args });
  const commands: WorkflowCommands = {
    installCodex: async () => {
      note("install_codex");
      return { path: "/apps/Codex.exe", version: "26.1.0.0", source: "winget", desktop: { installed: true, source: "winget", manual_handoff: false, store_opened: false }, cli };
    },
    installClaude: async () => {
      note("install_claude");
      return { path: "/x/claude", version: "2.1.3", source: "npm" };
    },
    agents: async () => {
      note("agents_view");
      return view();
    },
    configure: async (req) => {
      note("configure_agent", req);
      return configured(req.target_tools[0]) as never;
    },
    preview: async () => {
      throw new Error("not used");
    },
    apply: async () => {
      throw new Error("not used");
    },
    login: async (route) => note("login", route),
    cancelLogin: async () => note("cancel_login"),
    installAdditional: async (tool) => note("additional_client_install", tool),
    ...overrides,
  };
  const wrapped = Object.fromEntries(
    Object.entries(commands).map(([k, f]) => [k, (...a: unknown[]) => (f as (...x: unknown[]) => unknown)(...a)]),
  ) as unknown as WorkflowCommands;
  const cache = new AgentsViewCache((force) => wrapped.agents(force));
  const extras: (AdditionalInstall | null)[] = [];
  let reloads = 0;
  const machine = createSetupMachine({
    commands: wrapped,
    cache,
    reload: async () => {
      reloads += 1;
    },
    onState: () => undefined,
    onAdditional: (a) => extras.push(a),
    now: () => new Date(Date.now()).toISOString(),
    signedIn,
  });
  return {
    machine,
    calls,
    cache,
    extras,
    count: (name: string) => calls.filter((c) => c.name === name).length,
    reloads: () => reloads,
    note,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2025-03-01T10:00:00Z"));
});
afterEach(() => {
  vi.useRealTimers();
});

describe("installing through the workflow", () => {
  it("waits for a Codex App left to the store, re-checks on its own and then configures", async () => {
    let shown = false;
    const h = harness({ installCodex: async () => storeHandoff }, () => agentsView({ desktop: shown }));
    h.machine.begin("codex", snap, agentsView());
    expect(h.machine.read()).toMatchObject({ step: "environment", draft: { mode: "install-and-configure" } });

    await h.machine.run();
    expect(h.machine.read()).toMatchObject({ phase: "manual", stage: "desktop-manual", step: "environment", busy: false, error: null });
    expect(workflowTitle(h.machine.read(), timelineOf(h.machine.read(), Date.now()))).toBe("Codex App · Codex App 尚未安装");

    const start = Date.now();
    await vi.advanceTimersByTimeAsync(108_000 + 60_000);
    const polls = h.calls.filter((c) => c.name === "agents_view").map((c) => (c.at - start) / 1000);
    expect(polls).toEqual([3, 6, 9, 15, 27, 51, 81, 111, 141]);
    expect(h.count("configure_agent")).toBe(0);

    shown = true;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(h.machine.read()).toMatchObject({ phase: "complete", busy: false, installed: { source: "existing", desktop: { installed: true } } });
    expect(h.count("configure_agent")).toBe(1);
    expect(h.count("install_codex")).toBe(0);
    // No more polls once the phase left "manual".
    const after = h.count("agents_view");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(h.count("agents_view")).toBe(after);
  });

  it("reschedules a poll that finds an operation running, without counting it", async () => {
    const gate = deferred<InstallRecord>();
    const h = harness({ installClaude: () => gate.promise });
    h.machine.begin("claude", snap, agentsView());
    const t0 = Date.now();
    const run = h.machine.run();
    // The installer hands over to the user while the install still runs.
    h.machine.handleEvent({ kind: "install_progress", stage: "manual-handoff", downloaded: 0, total: null });
    expect(h.machine.read()).toMatchObject({ phase: "manual", busy: true });
    await vi.advanceTimersByTimeAsync(10_500);
    gate.reject({ code: "NODE_INSTALL_REQUIRED", message: "finish the Node.js installer" });
    await run;
    expect(h.machine.read()).toMatchObject({ phase: "manual", stage: "manual-handoff", busy: false });
    await vi.advanceTimersByTimeAsync(14_000);
    // The polls at 3, 6 and 9 s found the install running and came back 3 s later each time.
    const at = h.calls.filter((c) => c.name === "agents_view").map((c) => (c.at - t0) / 1000);
    expect(at).toEqual([12, 15, 18, 24]);
  });

  it("follows install progress: one entry per stage, a percentage only with a total", async () => {
    const install = deferred<InstallRecord>();
    const h = harness({
      installClaude: () => install.promise,
    });
    h.machine.begin("claude", snap, agentsView({ node: true }));
    const run = h.machine.run();
    expect(h.machine.read()).toMatchObject({ phase: "installing", stage: "checking", busy: true });
    for (const [stage, downloaded, total] of [
      ["checking", 0, null],
      ["npm-install-npmmirror", 0, null],
      ["npm-install-npmmirror", 0, null],
      ["download", 30, 0],
      ["download", 30, 120],
    ] as const)
      h.machine.handleEvent({ kind: "install_progress", stage, downloaded, total });
    expect(h.machine.read().activity.map((a) => a.stage)).toEqual(["checking", "npm-install-npmmirror", "download"]);
    expect(h.machine.read()).toMatchObject({ progress: 25, bytes: { downloaded: 30, total: 120 } });
    h.machine.handleEvent({ kind: "install_progress", stage: "download", downloaded: 30, total: 0 });
    expect(h.machine.read()).toMatchObject({ progress: null, bytes: null });
    install.resolve({ path: "/x/claude", version: "2.1.3", source: "npm" });
    await run;
    expect(h.machine.read()).toMatchObject({ phase: "complete", progress: 100, busy: false });
    expect(h.calls.map((c) => c.name)).toEqual(["configure_agent", "agents_view"]);
    expect(h.reloads()).toBe(1);
    // Progress after the install is not the task's any more.
    const done = h.machine.read();
    h.machine.handleEvent({ kind: "install_progress", stage: "download", downloaded: 1, total: 2 });
    expect(h.machine.read()).toBe(done);
  });

  it("follows an install a lost page started: shown running with its progress, its outcome taken as its own", async () => {
    // A Linux machine: Codex is its CLI alone, not installed until the install ends.
    let installed = false;
    const linux = () =>
      ({ ...agentsView(), codex: detection(installed, installed ? "0.177.3" : null), codex_desktop_available: false }) as unknown as AgentsView;
    const h = harness({}, linux);
    const outcome = deferred<InstallRecord>();
    expect(h.machine.follow("codex", snap, followed(outcome.promise))).toBe(true);
    const s0 = h.machine.read();
    expect(s0).toMatchObject({ phase: "installing", stage: "resumed", busy: true, draft: { tool: "codex", mode: "install-only" } });
    // The view this page did not have yet comes, and says which Codex it is.
    await vi.advanceTimersByTimeAsync(0);
    const s1 = h.machine.read();
    expect(timelineOf(s1, Date.now())?.headline).toMatchObject({
      message: "安装仍在进行",
      hint: "页面重新加载前开始的安装仍在后台进行，新的进度会显示在这里。",
    });
    expect(workflowTitle(s1, timelineOf(s1, Date.now()))).toBe("Codex CLI · 安装仍在进行");
    h.machine.handleEvent({ kind: "install_progress", stage: "npm-install-npmmirror", downloaded: 0, total: null });
    expect(timelineOf(h.machine.read(), Date.now())?.headline?.message).toBe("正在下载并安装 Codex");
    // Nothing is installed a second time, and a task of this page cannot start meanwhile.
    expect(h.count("install_codex")).toBe(0);
    expect(h.machine.follow("claude", snap, followed(deferred<InstallRecord>().promise))).toBe(false);

    installed = true;
    outcome.resolve({ path: "/t/bin/codex", version: "0.177.3", source: "Codex CLI", cli: { path: "/t/bin/codex", version: "0.177.3" } });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.machine.read()).toMatchObject({ phase: "installed", busy: false, error: null, view: { codex: { installed: true } } });
    expect(h.reloads()).toBe(1);
    expect(h.count("install_codex")).toBe(0);
  });

  it("keeps an install's trail with its call, and a followed install goes on from the trail its page left", async () => {
    // The page's own install: its note follows the trail as progress comes.
    const install = deferred<InstallRecord>();
    const notes: CallNote[] = [];
    const h = harness({
      installClaude: (note) => {
        notes.push(note);
        return install.promise;
      },
    });
    h.machine.begin("claude", snap, agentsView({ node: true }));
    const run = h.machine.run();
    const began = h.machine.read().startedAt;
    await vi.advanceTimersByTimeAsync(4_000);
    for (const stage of ["checking", "node-install", "npm-install-npmmirror"])
      h.machine.handleEvent({ kind: "install_progress", stage, downloaded: 0, total: null });
    expect(notes).toHaveLength(1);
    const trail = (notes[0].value as { trail: InstallTrail }).trail;
    expect(trail.startedAt).toBe(began);
    expect(trail.activity.map((a) => a.stage)).toEqual(["checking", "node-install", "npm-install-npmmirror"]);

    // The page is lost; the next one follows the install from that trail: the
    // same start and log, and the stage it was at.
    await vi.advanceTimersByTimeAsync(9_000);
    const next = harness();
    const outcome = deferred<InstallRecord>();
    const note = new CallNote({ trail });
    expect(next.machine.follow("claude", snap, { outcome: outcome.promise, note })).toBe(true);
    const s = next.machine.read();
    expect(s).toMatchObject({ phase: "installing", stage: "npm-install-npmmirror", startedAt: began });
    expect(s.activity).toEqual(trail.activity);
    expect(timelineOf(s, Date.now())?.headline?.elapsedMs).toBe(13_000);
    // Its progress goes on the same log, and into the note the window keeps.
    next.machine.handleEvent({ kind: "install_progress", stage: "verify", downloaded: 0, total: null });
    expect(next.machine.read().activity.map((a) => a.stage)).toEqual(["checking", "node-install", "npm-install-npmmirror", "verify"]);
    expect(note.value.trail.activity.map((a) => a.stage)).toEqual(["checking", "node-install", "npm-install-npmmirror", "verify"]);
    expect(note.value.trail.startedAt).toBe(began);

    install.resolve({ path: "/x/claude", version: "2.1.3", source: "npm" });
    await run;
  });

  it("ends a followed install installed when the view cannot be read after it, saying the refresh failed", async () => {
    const h = harness({}, () => {
      throw { code: "NETWORK_UNREACHABLE", message: "本机状态读取失败。" };
    });
    const outcome = deferred<InstallRecord>();
    expect(h.machine.follow("claude", snap, followed(outcome.promise))).toBe(true);
    outcome.resolve({ path: "/x/claude", version: "2.1.3", source: "npm" });
    await vi.advanceTimersByTimeAsync(0);
    const s = h.machine.read();
    expect(s).toMatchObject({ phase: "installed", busy: false });
    expect(s.error?.message).toBe("操作已完成，但本机状态刷新失败：本机状态读取失败。");
  });

  it("says the failure of an install it followed as the install's own", async () => {
    const h = harness();
    const outcome = deferred<InstallRecord>();
    h.machine.begin("codex", snap, agentsView());
    expect(h.machine.follow("codex", snap, followed(outcome.promise))).toBe(true);
    outcome.reject({ code: "DOWNLOAD_FAILED", message: "无法连接 npm 软件源，安装未完成。" });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.machine.read()).toMatchObject({ phase: "failed", busy: false, error: { code: "DOWNLOAD_FAILED" } });
  });

  it.each([
    ["NODE_INSTALL_REQUIRED", "manual", "manual-handoff"],
    ["DOWNLOAD_FAILED", "failed", "checking"],
  ])("an install failing with %s ends %s at %s", async (code, phase, stage) => {
    const h = harness({ installClaude: async () => Promise.reject({ code, message: "npm ERR!" }) });
    h.machine.begin("claude", snap, agentsView());
    await h.machine.run();
    expect(h.machine.read()).toMatchObject({ phase, stage, step: "environment", error: { code }, busy: false });
    expect(workflowTitle(h.machine.read(), null)).toBe(phase === "failed" ? "安装没有完成" : "正在执行安装步骤");
  });

  it("goes on after Node.js was installed by hand: a re-check installs the tool and connects it", async () => {
    let node = false;
    let failures = 1;
    const h = harness(
      {
        installClaude: async () => {
          h.note("install_claude");
          if (failures-- > 0) throw { code: "NODE_INSTALL_REQUIRED", message: "no node" };
          return { path: "/x/claude", version: "2.1.3", source: "npm" };
        },
      },
      () => agentsView({ node }),
    );
    h.machine.begin("claude", snap, agentsView());
    await h.machine.run();
    expect(h.machine.read().phase).toBe("manual");
    node = true;
    await h.machine.recheck();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.machine.read()).toMatchObject({ phase: "complete", installed: { version: "2.1.3" } });
    expect(h.count("install_claude")).toBe(2);
    expect(h.count("configure_agent")).toBe(1);
  });

  it("does not accept an install that left no Codex App", async () => {
    const h = harness({ installCodex: async () => ({ ...storeHandoff, desktop: { ...storeHandoff.desktop!, manual_handoff: false } }) });
    h.machine.begin("codex", snap, agentsView());
    await h.machine.run();
    expect(h.machine.read()).toMatchObject({
      phase: "failed",
      step: "environment",
      error: { code: "INSTALL_FAILED", message: "尚未确认 Codex App 已安装，请完成安装后重新检测。" },
    });
  });

  it("installs only, when asked, and takes an installed tool from the view", async () => {
    const h = harness();
    h.machine.begin("claude", snap, agentsView());
    h.machine.updateDraft({ mode: "install-only" });
    await h.machine.install();
    expect(h.machine.read()).toMatchObject({ phase: "installed", stage: "verified", progress: 100 });
    expect(workflowTitle(h.machine.read(), null)).toBe("Claude Code 安装完成");
    expect(h.count("configure_agent")).toBe(0);

    const installed = harness();
    installed.machine.begin("codex", snap, agentsView({ desktop: true }));
    expect(installed.machine.read()).toMatchObject({ step: "selection", draft: { mode: "switch" } });
    await installed.machine.run();
    expect(installed.count("install_codex")).toBe(0);
    expect(installed.machine.read()).toMatchObject({ phase: "complete", installed: { version: "26.1.0.0", source: "existing" } });
  });
});

describe("the sign-in wait", () => {
  const expired = { code: "SESSION_EXPIRED", message: "expired" };

  it("signs in once and runs again; a second sign-in failure ends the task", async () => {
    const h = harness({
      configure: async () => {
        h.note("configure_agent");
        throw expired;
      },
    });
    h.machine.begin("claude", snap, agentsView({ claude: true }));
    h.machine.setLoginRoute("backup");
    await h.machine.run();
    expect(h.machine.read()).toMatchObject({ phase: "login", busy: false });
    expect(h.calls.find((c) => c.name === "login")?.args).toBe("backup");
    h.machine.handleEvent({ kind: "auth_changed", signed_in: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.count("configure_agent")).toBe(2);
    expect(h.count("login")).toBe(1);
    expect(h.machine.read()).toMatchObject({ phase: "failed", step: "result", error: expired });
  });

  it("ends with the event's error when the sign-in fails, and reset cancels a wait", async () => {
    const h = harness({ configure: async () => Promise.reject(expired) });
    h.machine.begin("claude", snap, agentsView({ claude: true }));
    await h.machine.run();
    h.machine.handleEvent({ kind: "login_failed", code: "TOKEN_EXCHANGE_FAILED", message: "denied" });
    expect(h.machine.read()).toMatchObject({ phase: "failed", step: "result", error: { code: "TOKEN_EXCHANGE_FAILED", message: "denied" } });

    const waiting = harness({ configure: async () => Promise.reject(expired) });
    waiting.machine.begin("claude", snap, agentsView({ claude: true }));
    await waiting.machine.run();
    waiting.machine.reset();
    expect(waiting.count("cancel_login")).toBe(1);
    expect(waiting.machine.read().draft).toBeNull();
  });
});

describe("connecting while nobody is signed in", () => {
  const refused = { code: "AUTH_FAILED", message: "尚未登录账户，请先登录后再连接。" };

  it("says so on the form and opens the browser only when asked, then connects", async () => {
    let signedIn = false;
    let refusals = 1;
    const h = harness(
      {
        configure: async (req) => {
          h.note("configure_agent", req);
          if (refusals-- > 0) throw refused;
          return configured(req.target_tools[0]) as never;
        },
      },
      () => agentsView({ claude: true }),
      () => signedIn,
    );
    h.machine.begin("claude", snap, agentsView({ claude: true }));
    await h.machine.run();
    expect(h.machine.read()).toMatchObject({ phase: "failed", step: "selection", busy: false, error: refused });
    expect(h.count("login")).toBe(0);

    h.machine.setLoginRoute("backup");
    h.machine.signIn();
    expect(h.machine.read()).toMatchObject({ phase: "login", error: null });
    expect(h.calls.find((c) => c.name === "login")?.args).toBe("backup");
    signedIn = true;
    h.machine.handleEvent({ kind: "auth_changed", signed_in: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.count("configure_agent")).toBe(2);
    expect(h.machine.read()).toMatchObject({ phase: "complete" });
  });

  it("goes back to the form when the sign-in it asked for fails", async () => {
    const unreachable = { code: "NETWORK_UNREACHABLE", message: "无法连接到服务器" };
    for (const fail of ["call", "event"] as const) {
      const h = harness(
        {
          configure: async () => Promise.reject(refused),
          login: async () => (fail === "call" ? Promise.reject(unreachable) : undefined),
        },
        () => agentsView({ claude: true }),
        () => false,
      );
      h.machine.begin("claude", snap, agentsView({ claude: true }));
      await h.machine.run();
      h.machine.signIn();
      if (fail === "event") h.machine.handleEvent({ kind: "login_failed", ...unreachable });
      await vi.advanceTimersByTimeAsync(0);
      expect(h.machine.read()).toMatchObject({ phase: "failed", step: "selection", error: unreachable });
    }
  });
});

describe("a further client's install", () => {
  it("runs one at a time, not beside a workflow operation, and reloads after", async () => {
    const gate = deferred<unknown>();
    const h = harness({
      installAdditional: (tool) => {
        h.note("additional_client_install", tool);
        return gate.promise;
      },
    });
    const first = h.machine.installAdditional("gemini");
    await h.machine.installAdditional("claude_desktop");
    gate.resolve(null);
    await first;
    expect(h.calls.filter((c) => c.name === "additional_client_install").map((c) => c.args)).toEqual(["gemini"]);
    expect(h.extras).toEqual([
      { tool: "gemini", busy: true, error: null, complete: false },
      { tool: "gemini", busy: false, error: null, complete: true },
    ]);
    expect(h.reloads()).toBe(1);

    const blocked = deferred<InstallRecord>();
    const busy = harness({ installClaude: () => blocked.promise });
    busy.machine.begin("claude", snap, agentsView());
    const running = busy.machine.run();
    await busy.machine.installAdditional("gemini");
    expect(busy.count("additional_client_install")).toBe(0);
    blocked.resolve({ path: "/c", version: "1", source: "npm" });
    await running;

    const failing = harness({ installAdditional: async () => Promise.reject(new Error("boom")) });
    await failing.machine.installAdditional("gemini");
    expect(failing.extras.at(-1)).toEqual({
      tool: "gemini",
      busy: false,
      complete: false,
      error: { code: "INTERNAL", message: "操作未完成，请重新检测后重试。" },
    });
    expect(failing.reloads()).toBe(0);
  });
});

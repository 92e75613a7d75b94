import { describe, expect, it } from "vitest";
import {
  acceptRecord,
  cliVersionNote,
  installTimeline,
  logEntries,
  recordFromView,
  situationOf,
  type InstallRecord,
  type InstallView,
  type TimelineInput,
} from "./installTimeline";

const T0 = Date.parse("2025-03-01T10:00:00Z");
const at = (s: number) => new Date(T0 + s * 1000).toISOString();
const activity = (...entries: [string, number][]) => entries.map(([stage, s]) => ({ stage, at: at(s) }));

const desktop = (installed: boolean, manual = false) => ({ installed, source: "winget", manual_handoff: manual, store_opened: manual });
const cli = { path: "/p/bin/codex", version: "0.153.4", source: "npm", update: { status: "up_to_date", installed_version: "0.153.4", detail: "" } };
const codexRecord = (installed: boolean, manual = false): InstallRecord => ({
  path: installed ? "/apps/Codex.exe" : "",
  version: installed ? "26.1.0.0" : "",
  source: "winget",
  desktop: desktop(installed, manual),
  cli,
});
const detection = (installed: boolean, version: string | null = null) => ({ installed, path: installed ? "/x" : null, version });
const view = (over: Partial<InstallView> = {}): InstallView => ({
  codex: detection(false),
  codex_desktop: detection(false),
  claude: detection(false),
  node: { version: null },
  npm: { version: null },
  ...over,
});
// Where Codex is its CLI alone (Linux).
const cliView = (over: Partial<InstallView> = {}) => view({ codex_desktop: undefined, codex_desktop_available: false, ...over });

function input(over: Partial<TimelineInput>): TimelineInput {
  return {
    tool: "codex",
    phase: "idle",
    stage: "checking",
    activity: [],
    installed: null,
    view: view(),
    progress: null,
    bytes: null,
    startedAt: null,
    finishedAt: null,
    ...over,
  };
}

describe("install records", () => {
  it.each([
    ["claude", { path: "/c", version: "2.1.3", source: "npm" }, "accepted"],
    ["codex", codexRecord(true), "accepted"],
    ["codex", codexRecord(false, true), "manual"],
    ["codex", codexRecord(false), "failed"],
    ["codex", { path: "", version: "", source: "npm", cli }, "failed"],
  ] as const)("a %s record %# is %s", (tool, record, kind) => {
    expect(acceptRecord(tool, record).kind).toBe(kind);
  });

  it("waits in the manual phase at the store step for a Codex App left to the user", () => {
    const record = codexRecord(false, true);
    expect(acceptRecord("codex", record)).toEqual({
      kind: "manual",
      state: { installed: record, phase: "manual", step: "environment", stage: "desktop-manual", progress: null, bytes: null, error: null },
    });
  });

  it("names the product when an install is not confirmed", () => {
    expect(acceptRecord("codex", codexRecord(false))).toEqual({
      kind: "failed",
      error: { code: "INSTALL_FAILED", message: "尚未确认 Codex App 已安装，请完成安装后重新检测。" },
    });
  });

  it("keeps the last CLI part only while the view shows the same CLI version", () => {
    const shown = view({ codex: { installed: true, path: "/now/codex", version: "0.153.4" }, codex_desktop: detection(true, "26.1.0.0") });
    const made = recordFromView("codex", shown, codexRecord(true));
    expect(made).toMatchObject({ version: "26.1.0.0", source: "existing", cli: { path: "/now/codex", version: "0.153.4" } });
    expect(made.desktop).toEqual({ installed: true, source: "existing", manual_handoff: false, store_opened: false });
    const newer = view({ codex: { installed: true, path: "/now/codex", version: "0.160.0" }, codex_desktop: detection(true) });
    expect(recordFromView("codex", newer, codexRecord(true)).cli).toBeUndefined();
    expect(recordFromView("claude", view({ claude: detection(true, "2.1.3") }), null)).toEqual({ path: "/x", version: "2.1.3", source: "existing" });
  });
});

// A system without the desktop app: the CLI is Codex, and an install has no desktop part.
describe("a Codex that is its CLI", () => {
  const cliRecord: InstallRecord = { path: cli.path, version: cli.version, source: "Codex CLI", cli };

  it("counts the CLI as installed, and only there", () => {
    expect(acceptRecord("codex", cliRecord, cliView()).kind).toBe("accepted");
    expect(acceptRecord("codex", cliRecord, view()).kind).toBe("failed");
    expect(acceptRecord("codex", { path: "", version: "", source: "npm" }, cliView())).toEqual({
      kind: "failed",
      error: { code: "INSTALL_FAILED", message: "尚未确认 Codex CLI 已安装，请完成安装后重新检测。" },
    });
    const shown = cliView({ codex: { installed: true, path: "/now/codex", version: "0.153.4" } });
    expect(recordFromView("codex", shown, null)).toEqual({
      path: "/now/codex",
      version: "0.153.4",
      source: "existing",
      cli: { path: "/now/codex", version: "0.153.4" },
    });
  });

  it("installs in three steps and names the CLI", () => {
    const done = installTimeline(
      input({
        phase: "installed",
        stage: "verified",
        installed: cliRecord,
        view: cliView(),
        activity: activity(["checking", 0], ["npm-install-npmjs", 4], ["cli-up-to-date", 60]),
        startedAt: at(0),
        finishedAt: at(61),
      }),
      T0 + 100_000,
    );
    expect(done.steps.map((s) => [s.id, s.title])).toEqual([
      ["prepare", "检测 Codex CLI"],
      ["node", "安装 Node.js 运行环境"],
      ["codex", "安装与更新 Codex CLI"],
    ]);
    expect(done.headline).toMatchObject({ message: "Codex CLI 安装完成", tone: "ok" });
    const idle = installTimeline(input({ view: cliView() }), T0);
    expect(idle.steps.map((s) => s.id)).toEqual(["prepare", "node", "codex"]);
  });
});

describe("the install situation", () => {
  it.each([
    ["installing", null, view(), "running"],
    ["failed", codexRecord(true), view(), "installed"],
    ["failed", null, view(), "failed"],
    ["manual", null, view(), "manual"],
    // A desktop hand-off waits until the view shows the app.
    ["idle", codexRecord(false, true), view(), "manual"],
    ["idle", codexRecord(false), view(), "failed"],
    ["idle", { ...codexRecord(true), cli: undefined }, view({ codex_desktop: detection(true) }), "idle"],
    ["idle", null, view(), "idle"],
  ] as const)("phase %s with record %# is %s", (phase, installed, v, situation) => {
    expect(situationOf(input({ phase, installed, view: v }))).toBe(situation);
  });
});

describe("the install timeline", () => {
  it("lists the plan while idle, ready where nothing needs installing", () => {
    const t = installTimeline(
      input({ view: view({ node: { version: "v22.12.0" }, npm: { version: "10.9.0" }, codex: detection(true, "0.150.0") }) }),
      T0,
    );
    expect(t.headline).toBeNull();
    expect(t.steps.map((s) => [s.id, s.status, s.detail, s.note])).toEqual([
      ["prepare", "pending", "检查电脑上已有的组件", null],
      ["node", "ready", "已就绪 · Node.js v22.12.0", "无需安装"],
      ["codex", "pending", "已安装 · 0.150.0", "待检查更新"],
      ["desktop", "pending", "优先自动安装；需要时在 Microsoft Store 中完成安装", "待安装"],
      ["verify", "pending", "确认桌面应用已安装并可打开", "待验证"],
    ]);
    const claude = installTimeline(input({ tool: "claude" }), T0);
    expect(claude.steps.map((s) => s.title)).toEqual(["准备安装", "安装 Node.js 运行环境", "安装 Claude Code"]);
    expect(claude.steps[2].detail).toBe("通过 npm 下载并安装最新版本");
  });

  it("shows the running step with its clock and a download block", () => {
    const t = installTimeline(
      input({
        phase: "installing",
        stage: "download",
        activity: activity(["checking", 0], ["node-install", 5], ["download", 8]),
        progress: 40,
        bytes: { downloaded: 4_000_000, total: 10_000_000 },
        startedAt: at(0),
      }),
      T0 + 20_000,
    );
    expect(t.situation).toBe("running");
    expect(t.steps.map((s) => s.status)).toEqual(["done", "active", "pending", "pending", "pending"]);
    expect(t.steps[0]).toMatchObject({ detail: "已完成组件检测", note: "5 秒" });
    expect(t.steps[1]).toMatchObject({ detail: "正在下载 Node.js 安装包", note: "0:15" });
    expect(t.steps[2]).toMatchObject({ detail: "通过 npm 安装 Codex CLI，并检查官方最新版本", note: null });
    expect(t.headline).toMatchObject({
      message: "正在下载 Node.js 安装包",
      tone: "acc",
      download: { downloaded: 4_000_000, total: 10_000_000, percent: 40 },
      indeterminate: false,
      elapsedMs: 20_000,
    });
  });

  it("starts, re-checks and asks for attention without a bar", () => {
    const starting = installTimeline(input({ phase: "installing", startedAt: at(0) }), T0 + 1000);
    expect(starting.headline).toMatchObject({ message: "正在启动安装程序", hint: "几秒钟内开始，请稍候。", indeterminate: true });
    expect(starting.steps[0]).toMatchObject({ status: "active", detail: "正在启动安装程序", note: "0:01" });
    const recheck = installTimeline(input({ phase: "installing", stage: "recheck", startedAt: at(0) }), T0);
    expect(recheck.headline?.message).toBe("正在重新检查电脑上的组件");
    const asking = installTimeline(
      input({ tool: "claude", phase: "installing", stage: "permissions", activity: activity(["permissions", 0]), startedAt: at(0) }),
      T0,
    );
    // The worker installs Node.js for Claude Code: the authorisation is that step's.
    expect(asking.steps.map((s) => s.status)).toEqual(["done", "attention", "pending"]);
    expect(asking.steps[1]).toMatchObject({ note: "需要你操作" });
    expect(asking.headline).toMatchObject({ tone: "warn", indeterminate: false, message: "请在系统授权窗口中输入当前账号的密码" });
  });

  it("asks for the authorisation on Linux under the CLI's step, after the detection, when Node.js is ready", () => {
    const ready = cliView({ node: { version: "22.12.0" }, npm: { version: "10.9.2" } });
    const stages = activity(["checking", 0], ["checking-node", 1], ["checking-npm", 2], ["permissions", 3]);
    const asking = installTimeline(input({ phase: "installing", stage: "permissions", view: ready, activity: stages, startedAt: at(0) }), T0 + 5000);
    expect(asking.steps.map((s) => [s.title, s.status])).toEqual([
      ["检测 Codex CLI", "done"],
      ["安装 Node.js 运行环境", "done"],
      ["安装与更新 Codex CLI", "attention"],
    ]);
    expect(asking.steps[1].detail).toBe("已就绪 · Node.js 22.12.0");
    expect(asking.headline?.hint).toContain("授权后，CLI 安装程序在后台运行。");
    expect(asking.headline?.hint).not.toContain("Node.js");
    // The worker then looks again: its detection stays on the CLI's step.
    const looking = installTimeline(
      input({ phase: "installing", stage: "checking", view: ready, activity: [...stages, ...activity(["checking", 9])], startedAt: at(0) }),
      T0 + 10_000,
    );
    expect(looking.steps.map((s) => s.status)).toEqual(["done", "done", "active"]);
  });

  it("unpacks Node.js on Linux under its own step, with nothing to authorise", () => {
    const stages = activity(["checking", 0], ["checking-node", 1], ["checking-npm", 2], ["node-install", 3], ["node-lts", 4], ["verified", 6], ["node-unpack", 7]);
    const idle = installTimeline(input({ view: cliView() }), T0);
    expect(idle.steps[1].detail).toBe("下载官方 Linux 版本，校验后解压到你的工具文件夹，无需管理员权限");
    const t = installTimeline(input({ phase: "installing", stage: "node-unpack", view: cliView(), activity: stages, startedAt: at(0) }), T0 + 8000);
    expect(t.steps.map((s) => s.status)).toEqual(["done", "active", "pending"]);
    expect(t.headline).toMatchObject({ message: "正在把 Node.js 解压到你的工具文件夹", tone: "acc" });
    expect(logEntries(stages, "codex", cliView()).some((e) => e.message.includes("授权"))).toBe(false);
  });

  it("waits at the desktop step for a manual Codex App install", () => {
    const t = installTimeline(
      input({
        phase: "manual",
        stage: "desktop-manual",
        installed: codexRecord(false, true),
        activity: activity(["checking", 0], ["npm-install-npmmirror", 2], ["verified", 30], ["desktop-checking", 31], ["desktop-store", 40]),
        startedAt: at(0),
        finishedAt: at(41),
      }),
      T0 + 99_000,
    );
    expect(t.situation).toBe("manual");
    expect(t.steps.map((s) => s.status)).toEqual(["done", "done", "done", "attention", "pending"]);
    expect(t.steps[2]).toMatchObject({ detail: "Codex CLI 安装与版本检查完成 · 0.153.4", note: "29 秒" });
    expect(t.steps[3]).toMatchObject({ detail: "尚未安装，请在 Microsoft Store 中完成安装后重新检测", note: "需要你操作" });
    expect(t.headline).toMatchObject({ message: "Codex App 尚未安装", tone: "warn", elapsedMs: 41_000, indeterminate: false });
  });

  it("waits at the Node.js step for its installer and marks a failed step", () => {
    const manual = installTimeline(input({ tool: "claude", phase: "manual", stage: "manual-handoff", activity: activity(["manual-handoff", 3]) }), T0);
    expect(manual.steps.map((s) => s.status)).toEqual(["done", "attention", "pending"]);
    expect(manual.headline?.hint).toBe("安装完成后回到这里，助手 会自动继续。也可以点击「重新检测并继续」。");
    const failed = installTimeline(
      input({ tool: "claude", phase: "failed", stage: "npm-fallback", activity: activity(["checking", 0], ["npm-install-npmmirror", 1], ["npm-fallback", 9]) }),
      T0,
    );
    expect(failed.steps.map((s) => [s.status, s.note])).toEqual([["done", "1 秒"], ["done", "无需安装"], ["failed", "未完成"]]);
    expect(failed.headline).toMatchObject({ message: "安装没有完成", tone: "err", download: null, indeterminate: false });
  });

  it("says what an installed tool took and what needed no install", () => {
    const codex = installTimeline(
      input({
        phase: "installed",
        stage: "desktop-installed",
        installed: { ...codexRecord(true), cli: { ...cli, update: { ...cli.update, status: "check_skipped" } } },
        activity: activity(["checking", 0], ["npm-install-npmjs", 4], ["desktop-checking", 64], ["desktop-winget", 65], ["desktop-installed", 95]),
        startedAt: at(0),
        finishedAt: at(96),
      }),
      T0 + 500_000,
    );
    expect(codex.steps.map((s) => [s.id, s.detail, s.note])).toEqual([
      ["prepare", "已完成组件检测", "4 秒"],
      ["node", "现有 CLI 可用，无需安装运行环境", "无需安装"],
      ["codex", "CLI 已可用，最新版本检查未完成", "1 分"],
      ["desktop", "Codex App 已安装 · 26.1.0.0", "31 秒"],
      ["verify", "Codex App 安装验证通过", "1 秒"],
    ]);
    expect(codex.headline).toMatchObject({ message: "Codex App 安装完成", hint: "版本 26.1.0.0 · 共用时 1 分 36 秒。", tone: "ok" });

    const claude = installTimeline(
      input({ tool: "claude", phase: "installed", installed: { path: "/c", version: "2.1.3", source: "existing installation" }, view: view({ node: { version: "v22.12.0" }, npm: { version: "10.9.0" } }) }),
      T0,
    );
    expect(claude.steps.map((s) => [s.detail, s.note])).toEqual([
      ["已检查电脑环境", null],
      ["已就绪 · Node.js v22.12.0", "无需安装"],
      ["已安装 · 2.1.3", "无需安装"],
    ]);
    expect(claude.headline?.hint).toBe("版本 2.1.3。");
  });

  it("reads the log's stages on the step they came on", () => {
    const entries = logEntries(activity(["node-install", 0], ["verified", 1], ["npm-install-npmjs", 2], ["verified", 3]), "claude");
    expect(entries.map((e) => e.message)).toEqual([
      "电脑上还没有 Node.js，准备自动安装",
      "安装包校验通过，正在安装 Node.js",
      "正在下载并安装 Claude Code",
      "Claude Code 安装完成，版本验证通过",
    ]);
  });
});

describe("the CLI version note", () => {
  it.each([
    ["check_skipped", "Codex CLI 0.153.4 已可用，最新版本检查未完成。", "可稍后重新运行安装与更新检查。"],
    ["updated", "Codex CLI 已从 0.150.0 更新到 0.153.4，版本验证通过。", null],
    ["newer_installed", "Codex CLI 0.153.4 高于官方 latest，保留当前版本。", null],
    ["up_to_date", "Codex CLI 0.153.4 已是最新版本。", null],
  ])("%s", (status, text, extra) => {
    const note = cliVersionNote({ ...cli, update: { status, installed_version: "0.150.0", detail: "registry answered 503" } });
    expect(note.text).toBe(text);
    expect(note.extra).toBe(extra);
    expect(note.detail).toBe("registry answered 503");
  });
});

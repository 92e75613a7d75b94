import { describe, expect, it } from "vitest";
import type { AgentsView, ClientDetection } from "../../api/generated/commands";
import type { Snapshot } from "../../core/types";
import {
  furtherRowAction,
  furtherRowPill,
  mainRowAction,
  mainRowPill,
  mainRowState,
  mainRowVersion,
  selectedTool,
  toolEntry,
} from "./toolsModel";

const detection = (installed: boolean) => ({ installed, path: null, version: installed ? "1.0.0" : null, evidence: [], warnings: [] });

function agentsView(drift: { codex: boolean; claude: boolean }, installed = true): AgentsView {
  return {
    codex: detection(installed),
    codex_desktop: detection(installed),
    claude: detection(installed),
    configuration_drift: drift,
    drifted: drift.codex || drift.claude,
  } as unknown as AgentsView;
}

// A system without the desktop app: the CLI is Codex, installed or not.
function cliOnly(installed: boolean): AgentsView {
  return {
    codex: detection(installed),
    codex_desktop_available: false,
    claude: detection(false),
    configuration_drift: { codex: false, claude: false },
    drifted: false,
  } as unknown as AgentsView;
}

type Settings = NonNullable<Snapshot["settings"]>;
const binding = (verification: string, verified: boolean, source = "user") => ({
  credential_ref: { source },
  model: "m",
  relay_base_url: "https://relay.example",
  verification,
  verified_at: verified ? "2026-01-01T00:00:00Z" : null,
});
const settings = (agents: Record<string, unknown>) => ({ agents }) as unknown as Settings;

describe("the overview's main rows", () => {
  const cases: { name: string; tool: "codex" | "claude"; view: AgentsView | null; s: Settings; word: string }[] = [
    { name: "no view yet", tool: "codex", view: null, s: settings({}), word: "检测中" },
    { name: "not installed", tool: "claude", view: agentsView({ codex: false, claude: false }, false), s: settings({}), word: "未安装" },
    { name: "installed, nothing bound", tool: "claude", view: agentsView({ codex: false, claude: false }), s: settings({}), word: "待连接" },
    {
      name: "verified Claude Code",
      tool: "claude",
      view: agentsView({ codex: false, claude: false }),
      s: settings({ claude_code: { connected: true, applied_binding: binding("passed", true) } }),
      word: "已连接",
    },
    {
      name: "Claude Code drifted",
      tool: "claude",
      view: agentsView({ codex: false, claude: true }),
      s: settings({ claude_code: { connected: true, applied_binding: binding("passed", true) } }),
      word: "连接设置有变更",
    },
    {
      name: "Codex configured only",
      tool: "codex",
      view: agentsView({ codex: false, claude: false }),
      s: settings({ codex: { connected: true, applied_binding: binding("configured", false) } }),
      word: "已配置",
    },
    {
      name: "Codex after moving to the official membership",
      tool: "codex",
      view: agentsView({ codex: true, claude: false }),
      s: settings({ codex: { connected: false, unmanaged_after_migration: true, applied_binding: binding("passed", true) } }),
      word: "官方会员",
    },
    {
      name: "connected without a binding",
      tool: "claude",
      view: agentsView({ codex: false, claude: false }),
      s: settings({ claude_code: { connected: true } }),
      word: "已配置 · 待确认",
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const row = mainRowState(c.tool, c.view, c.s);
      expect(mainRowPill(row, c.view !== null).word).toBe(c.word);
    });
  it("a drifted row is not ready, so it offers no launch", () => {
    const row = mainRowState(
      "codex",
      agentsView({ codex: true, claude: false }),
      settings({ codex: { connected: true, applied_binding: binding("passed", true) } }),
    );
    expect(row.ready).toBe(false);
    expect(row.changed).toBe(true);
  });
});

describe("the overview's main buttons", () => {
  const ready = { codex: { connected: true, applied_binding: binding("passed", true) } };
  const cases: { name: string; tool: "codex" | "claude"; view: AgentsView | null; s: Settings; label: string; accessible: string }[] = [
    {
      name: "official membership is known before the view arrives",
      tool: "codex",
      view: null,
      s: settings({ codex: { connected: false, unmanaged_after_migration: true } }),
      label: "连接本站",
      accessible: "连接本站",
    },
    {
      name: "official membership with the view",
      tool: "codex",
      view: agentsView({ codex: false, claude: false }),
      s: settings({ codex: { connected: false, unmanaged_after_migration: true } }),
      label: "连接本站",
      accessible: "连接本站",
    },
    {
      name: "a connected Codex after migration is not official membership",
      tool: "codex",
      view: agentsView({ codex: false, claude: false }),
      s: settings({ codex: { ...ready.codex, unmanaged_after_migration: true } }),
      label: "打开",
      accessible: "打开 Codex App",
    },
    { name: "no view yet", tool: "claude", view: null, s: settings({}), label: "设置", accessible: "设置 Claude Code" },
    { name: "ready Codex", tool: "codex", view: agentsView({ codex: false, claude: false }), s: settings(ready), label: "打开", accessible: "打开 Codex App" },
    {
      name: "ready Claude Code",
      tool: "claude",
      view: agentsView({ codex: false, claude: false }),
      s: settings({ claude_code: ready.codex }),
      label: "启动",
      accessible: "启动 Claude Code",
    },
    {
      name: "a drifted Codex connects again instead of opening",
      tool: "codex",
      view: agentsView({ codex: true, claude: false }),
      s: settings(ready),
      label: "连接",
      accessible: "连接 Codex App",
    },
    { name: "installed, not connected", tool: "claude", view: agentsView({ codex: false, claude: false }), s: settings({}), label: "连接", accessible: "连接 Claude Code" },
    {
      name: "not installed",
      tool: "codex",
      view: agentsView({ codex: false, claude: false }, false),
      s: settings({}),
      label: "安装并连接",
      accessible: "安装并连接",
    },
    // Where the desktop app cannot exist, the row is the CLI's and starts it in a terminal.
    { name: "ready Codex CLI", tool: "codex", view: cliOnly(true), s: settings(ready), label: "启动", accessible: "启动 Codex CLI" },
    { name: "installed Codex CLI", tool: "codex", view: cliOnly(true), s: settings({}), label: "连接", accessible: "连接 Codex CLI" },
    { name: "no Codex CLI yet", tool: "codex", view: cliOnly(false), s: settings({}), label: "安装并连接", accessible: "安装并连接" },
    { name: "Codex CLI, before the view", tool: "codex", view: null, s: settings({}), label: "设置", accessible: "设置 Codex App" },
  ];
  for (const c of cases)
    it(c.name, () => {
      const row = mainRowState(c.tool, c.view, c.s);
      expect(mainRowAction(c.tool, row, c.view)).toEqual({ label: c.label, accessible: c.accessible });
    });

  it.each([
    ["before the view", null, false, "正在检测安装状态…"],
    ["not installed", { ...detection(false) }, true, "尚未安装"],
    ["no detection in the view", undefined, true, "尚未安装"],
    ["installed with a version", { ...detection(true), version: "2.1.3" }, true, "2.1.3"],
    ["installed without a version", { ...detection(true), version: null }, true, "已安装"],
    ["installed with an empty version", { ...detection(true), version: "" }, true, "已安装"],
  ] as const)("the version line %s", (_name, d, haveView, line) => {
    expect(mainRowVersion(d as never, haveView)).toBe(line);
  });
});

describe("the further clients' rows", () => {
  const record = (installed: boolean, configured: boolean, changed: boolean) =>
    ({ tool: "gemini", detection: detection(installed), configured, changed, model: null, relay_base_url: null, configuration_path: null }) as ClientDetection;
  it.each([
    ["gemini", undefined, "检测中", "安装并连接"],
    ["gemini", record(false, false, false), "未安装", "安装并连接"],
    ["workbuddy", record(false, false, false), "未安装", "配置 API"],
    ["gemini", record(true, false, false), "待连接", "连接"],
    ["gemini", record(true, true, false), "已连接", "启动"],
    ["claude_desktop", record(true, true, false), "已连接", "打开"],
    ["antigravity", record(true, true, false), "已配置", "配置 API"],
    ["gemini", record(true, true, true), "配置有变更", "连接"],
  ] as const)("%s %#", (id, r, word, action) => {
    const pill = furtherRowPill(id, r);
    expect(pill.word).toBe(word);
    expect(furtherRowAction(id, r, pill.connected)).toBe(action);
  });
});

describe("the selected tool", () => {
  it("follows the route's query and falls back to Codex App", () => {
    expect(selectedTool(new URLSearchParams("tool=antigravity"))).toBe("antigravity");
    expect(selectedTool(new URLSearchParams("tool=nope"))).toBe("codex");
    expect(selectedTool(new URLSearchParams(""))).toBe("codex");
    expect(selectedTool(new URLSearchParams(""), "codex_cli")).toBe("codex_cli");
    // Without the App, Codex CLI shares its connection with nothing.
    expect(toolEntry("codex_cli").hint).toBe("与 App 共用接入");
    expect(toolEntry("codex_cli", true)).toMatchObject({ name: "Codex CLI", hint: "命令行工具" });
    expect(toolEntry("codex_cli", true).purpose).not.toContain("App");
    expect(toolEntry("gemini", true)).toBe(toolEntry("gemini"));
  });
});

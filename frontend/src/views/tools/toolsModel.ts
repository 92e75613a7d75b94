// What the tools page and the overview show of each tool: the tool list, the
// state words of a detection, and the connection state of a client from the
// agents view, the further clients' records and the settings.
import type { AgentsView, ClientDetection, Detection } from "../../api/generated/commands";
import { codexIsCli, productOf } from "../../core/setupModel";
import type { Snapshot } from "../../core/types";

export type ToolId = "codex" | "claude" | "codex_cli" | "gemini" | "claude_desktop" | "workbuddy" | "antigravity";
export type FurtherToolId = Exclude<ToolId, "codex" | "claude">;

export interface ToolEntry {
  id: ToolId;
  name: string;
  hint: string;
  // The client whose settings and connection mode apply.
  client: "codex" | "claude" | "gemini" | null;
  purpose: string;
}

export const TOOLS: readonly ToolEntry[] = [
  { id: "codex", name: "Codex App", hint: "桌面应用", client: "codex", purpose: "通过桌面界面使用 Codex，管理项目与对话。" },
  {
    id: "claude",
    name: "Claude Code",
    hint: "命令行工具",
    client: "claude",
    purpose: "在终端中使用 Claude Code，阅读代码、编辑文件和执行开发任务。",
  },
  {
    id: "codex_cli",
    name: "Codex CLI",
    hint: "与 App 共用接入",
    client: "codex",
    purpose: "在终端中使用 Codex；与 Codex App 共用 API 接入配置。",
  },
  { id: "gemini", name: "Gemini CLI", hint: "Google 命令行工具", client: "gemini", purpose: "在终端中使用 Gemini CLI。" },
  {
    id: "claude_desktop",
    name: "Claude Desktop",
    hint: "官方第三方网关",
    client: null,
    purpose: "Claude 的桌面应用，与 Claude Code 分别安装和配置。",
  },
  {
    id: "workbuddy",
    name: "WorkBuddy",
    hint: "桌面端自定义 API",
    client: null,
    purpose: "检测本机 WorkBuddy 桌面应用，并管理助手支持的自定义 API 接入。",
  },
  {
    id: "antigravity",
    name: "Antigravity Desktop",
    hint: "桌面端 Enterprise Gateway",
    client: null,
    purpose: "配置 Antigravity Desktop 的 Enterprise Gateway。",
  },
];

// Where the Codex App cannot run, Codex is its CLI alone: it shares nothing with an App.
const CLI_ALONE = { hint: "命令行工具", purpose: "在终端中使用 Codex，阅读代码、编辑文件和执行开发任务。" };

export function toolEntry(id: string, appMissing = false): ToolEntry {
  const entry = TOOLS.find((t) => t.id === id) ?? TOOLS[0];
  return appMissing && entry.id === "codex_cli" ? { ...entry, ...CLI_ALONE } : entry;
}

// Codex App and Claude Code, whose install state comes from the agents view
// and whose installs run through the setup workflow.
export function isMainTool(id: ToolId): id is "codex" | "claude" {
  return id === "codex" || id === "claude";
}

// The tool the route's query names, else the fallback (Codex App, or Codex
// CLI where the App cannot run).
export function selectedTool(query: URLSearchParams, fallback: ToolId = "codex"): ToolId {
  const asked = query.get("tool");
  return TOOLS.some((t) => t.id === asked) ? (asked as ToolId) : fallback;
}

// The further clients of the overview, in its order.
export const OVERVIEW_CLIENTS: readonly { id: FurtherToolId; name: string; hint: string }[] = [
  { id: "antigravity", name: "Antigravity Desktop", hint: "桌面端 · Enterprise Gateway" },
  { id: "workbuddy", name: "WorkBuddy", hint: "桌面端 · 自定义 API" },
  { id: "claude_desktop", name: "Claude Desktop", hint: "桌面端 · 网关接入" },
  { id: "gemini", name: "Gemini CLI", hint: "Google 命令端" },
  { id: "codex_cli", name: "Codex CLI", hint: "命令端 · 与 App 共用配置" },
];

export function detectionOf(
  id: ToolId,
  view: AgentsView | null,
  records: readonly ClientDetection[] | null,
): Detection | null {
  if (id === "codex") return codexIsCli(view) ? null : (view?.codex_desktop ?? null);
  if (id === "claude") return view?.claude ?? null;
  return records?.find((r) => r.tool === id)?.detection ?? null;
}

// The small state of the tool list and the detail card's pill.
export function detectionWord(
  detection: Detection | null,
  detecting: boolean,
  failed: boolean,
): { word: string; tone: "ok" | "muted" | "warn" } {
  if (detection) {
    if (detection.installed) return { word: "已安装", tone: "ok" };
    return { word: "未检测到", tone: "muted" };
  }
  if (detecting) return { word: "检测中", tone: "muted" };
  if (failed) return { word: "检测失败", tone: "warn" };
  return { word: "检测未完成", tone: "muted" };
}

type Settings = NonNullable<Snapshot["settings"]>;
type AgentState = Settings["agents"][string];

export function agentStateOf(settings: Settings | null | undefined, key: string): AgentState | undefined {
  return settings?.agents?.[key];
}

// What a main row detects: Codex App, or the Codex CLI where Codex is its CLI; Claude Code.
export function mainRowDetection(tool: "codex" | "claude", view: AgentsView | null): Detection | undefined {
  if (tool === "claude") return view?.claude;
  return codexIsCli(view) ? view?.codex : view?.codex_desktop;
}

// One main row of the overview (Codex App, Claude Code).
export interface MainRowState {
  official: boolean;
  changed: boolean;
  configuredOnly: boolean;
  ready: boolean;
  installed: boolean;
  connected: boolean;
  bound: boolean;
}

export function mainRowState(tool: "codex" | "claude", view: AgentsView | null, settings: Settings | null | undefined): MainRowState {
  const state = agentStateOf(settings, tool === "codex" ? "codex" : "claude_code");
  const official = tool === "codex" && !!state?.unmanaged_after_migration && !state.connected;
  const binding = official ? undefined : state?.applied_binding ?? undefined;
  const drift = view?.configuration_drift;
  const changed = !official && !!view && (tool === "codex" ? drift?.codex === true || view.drifted : drift?.claude === true);
  const configuredOnly =
    !!binding && (tool === "codex" || binding.credential_ref.source === "local_provider") && binding.verification === "configured";
  const detection = mainRowDetection(tool, view);
  const installed = detection?.installed === true;
  const connected = state?.connected === true;
  const verified = !!binding && binding.verification === "passed" && !!binding.verified_at;
  return {
    official,
    changed,
    configuredOnly,
    ready: installed && connected && (configuredOnly || verified) && !changed,
    installed,
    connected,
    bound: !!binding,
  };
}

// The pill of a main row.
export function mainRowPill(row: MainRowState, haveView: boolean): { word: string; tone: "ok" | "warn" | "muted" } {
  const tone = row.ready ? "ok" : row.changed ? "warn" : "muted";
  if (!haveView) return { word: "检测中", tone: "muted" };
  if (row.official) return { word: "官方会员", tone };
  if (!row.installed) return { word: "未安装", tone };
  if (row.changed) return { word: "连接设置有变更", tone };
  if (row.ready) return { word: row.configuredOnly ? "已配置" : "已连接", tone };
  if (row.connected && !row.bound) return { word: "已配置 · 待确认", tone };
  return { word: "待连接", tone };
}

// The main button of a main row: its label and its accessible name. Official
// membership is known from the settings alone, so it comes before the wait
// for the agents view.
export function mainRowAction(
  tool: "codex" | "claude",
  row: MainRowState,
  view: AgentsView | null,
): { label: string; accessible: string } {
  const name = productOf(tool, view);
  if (row.official) return { label: "连接本站", accessible: "连接本站" };
  if (!view) return { label: "设置", accessible: `设置 ${name}` };
  // The desktop app opens; the command-line tools start in a terminal.
  if (row.ready) return name === "Codex App" ? { label: "打开", accessible: "打开 Codex App" } : { label: "启动", accessible: `启动 ${name}` };
  if (row.installed) return { label: "连接", accessible: `连接 ${name}` };
  return { label: "安装并连接", accessible: "安装并连接" };
}

// The line under a main row's name: the installed version. A tool found
// without a version still reads as installed, never as missing.
export function mainRowVersion(detection: Detection | null | undefined, haveView: boolean): string {
  if (!haveView) return "正在检测安装状态…";
  if (!detection?.installed) return "尚未安装";
  return detection.version || "已安装";
}

// A further client of the overview: connected when installed, configured and unchanged.
export function furtherRowPill(
  id: FurtherToolId,
  record: ClientDetection | undefined,
): { word: string; tone: "ok" | "warn" | "muted"; connected: boolean } {
  if (!record) return { word: "检测中", tone: "muted", connected: false };
  const connected = record.detection.installed && record.configured && !record.changed;
  const tone = connected ? "ok" : record.changed ? "warn" : "muted";
  if (record.changed) return { word: "配置有变更", tone, connected };
  if (connected) return { word: id === "antigravity" ? "已配置" : "已连接", tone, connected };
  if (record.detection.installed) return { word: "待连接", tone, connected };
  return { word: "未安装", tone, connected };
}

// The main button of a further client's row.
export function furtherRowAction(id: FurtherToolId, record: ClientDetection | undefined, connected: boolean): string {
  if (id === "antigravity") return "配置 API";
  if (connected) return id === "claude_desktop" || id === "workbuddy" ? "打开" : "启动";
  if (record?.detection.installed) return "连接";
  if (id === "workbuddy") return "配置 API";
  return "安装并连接";
}

const trimSlashes = (s: string) => s.replace(/\/+$/, "");

// The name of the site line at a base URL; else the fallback.
export function lineLabel(snap: Snapshot, baseUrl: string | null | undefined, fallback: string): string {
  if (!baseUrl) return fallback;
  const line = (snap.site?.lines ?? []).find((l) => trimSlashes(l.base_url) === trimSlashes(baseUrl));
  return line ? line.display_name : fallback;
}

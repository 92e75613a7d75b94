// What the resource library view shows of the libraries' answers, and the
// inputs it sends back. The libraries decide everything; these functions only
// word their states and shape the forms into the commands' arguments.
import type {
  McpServerView,
  ProjectSnapshot,
  ProjectSnapshotInput,
  PromptView,
  ProviderImportView,
  SaveServerInput,
  SkillSearchResult,
  SkillView,
  SnapshotApplyResult,
} from "../../api/generated/commands";
import { CLIENT_LABELS } from "../../core/clients";
import { compareNames } from "../../core/format";
import type { PillTone } from "../../components/Basics";

// The four clients the libraries write into, in the libraries' own order.
export const LIBRARY_CLIENTS = ["codex", "claude", "gemini", "opencode"] as const;
export type LibraryClient = (typeof LIBRARY_CLIENTS)[number];

export function clientLabel(client: string): string {
  return CLIENT_LABELS[client] ?? client;
}

// The prompt file each client reads, as the prompt library names it.
export const PROMPT_FILE_NAMES: Readonly<Record<LibraryClient, string>> = {
  codex: "AGENTS.md",
  claude: "CLAUDE.md",
  gemini: "GEMINI.md",
  opencode: "AGENTS.md",
};

export const TABS = [
  { id: "mcp", label: "MCP 服务器" },
  { id: "prompts", label: "提示词" },
  { id: "skills", label: "技能" },
  { id: "projects", label: "项目" },
] as const;
export type TabId = (typeof TABS)[number]["id"];

export function tabOf(query: URLSearchParams): TabId {
  const asked = query.get("tab");
  return TABS.find((t) => t.id === asked)?.id ?? "mcp";
}

export interface StateWord {
  word: string;
  tone: PillTone;
}

// A server of the MCP list: in its client's file and kept by the library
// (on), kept by the library only or switched off in the file (off), or in the
// client's file without a library copy (the client's own).
export type McpRowKind = "on" | "off" | "client";

export function mcpRowKind(server: McpServerView): McpRowKind {
  if (!server.managed) return "client";
  return server.configured ? "on" : "off";
}

export function mcpStateWord(server: McpServerView): StateWord {
  switch (mcpRowKind(server)) {
    case "on":
      return { word: "已启用", tone: "ok" };
    case "off":
      return { word: "已停用", tone: "muted" };
    default:
      return { word: "客户端自有", tone: "info" };
  }
}

export function transportLabel(transport: string): string {
  if (transport === "stdio") return "本地进程";
  if (transport === "http") return "HTTP";
  if (transport === "sse") return "SSE";
  return transport;
}

// A variable or header of the MCP form. A saved one (known by name only, its
// value never shown) is kept, replaced or removed; a new one is added.
export interface FieldRow {
  name: string;
  value: string;
  saved: boolean;
  action: "keep" | "replace" | "remove";
}

export interface McpForm {
  source: string;
  id: string;
  transport: string;
  command: string;
  url: string;
  args: string[];
  env: FieldRow[];
  headers: FieldRow[];
}

export function newMcpForm(): McpForm {
  return { source: "codex", id: "", transport: "stdio", command: "", url: "", args: [], env: [], headers: [] };
}

// The form of a listed server: its shown (masked) fields, which the library
// maps back to the stored values when they come back unchanged.
export function mcpFormOf(server: McpServerView): McpForm {
  const saved = (name: string): FieldRow => ({ name, value: "", saved: true, action: "keep" });
  return {
    source: server.source,
    id: server.id,
    transport: server.transport === "stdio" || server.transport === "http" || server.transport === "sse" ? server.transport : "stdio",
    command: server.command ?? "",
    url: server.url ?? "",
    args: [...server.args],
    env: server.env_keys.map(saved),
    headers: server.header_keys.map(saved),
  };
}

// The changes of the rows: a new or replaced value sets the name, a removed
// saved name becomes null, a kept one is left out; a new row without a name
// is left out too.
export function fieldChanges(rows: readonly FieldRow[]): Record<string, string | null> {
  const changes: Record<string, string | null> = {};
  for (const row of rows) {
    if (row.saved) {
      if (row.action === "remove") changes[row.name] = null;
      else if (row.action === "replace") changes[row.name] = row.value;
    } else if (row.name !== "") {
      changes[row.name] = row.value;
    }
  }
  return changes;
}

// `save_local_mcp`'s input: a local process sends its command and arguments
// and its variables, a remote server its address and its headers.
export function saveServerInput(form: McpForm, editing: McpServerView | null): SaveServerInput {
  const local = form.transport === "stdio";
  return {
    id: form.id,
    revision: editing ? editing.revision : null,
    source: form.source,
    transport: form.transport,
    command: local ? form.command : null,
    url: local ? null : form.url,
    args: local ? form.args : [],
    env_changes: local ? fieldChanges(form.env) : {},
    header_changes: local ? {} : fieldChanges(form.headers),
  };
}

export function promptStateWord(state: string): StateWord {
  if (state === "enabled") return { word: "已启用", tone: "ok" };
  if (state === "changed") return { word: "文件已被修改", tone: "warn" };
  return { word: "未启用", tone: "muted" };
}

export type ClientFilter = "all" | LibraryClient;

// The prompts shown, by name as a person reads them (each row says its
// client); one name in two clients, in the library's order of clients.
export function filterPrompts(prompts: readonly PromptView[], client: ClientFilter, search: string): PromptView[] {
  const needle = search.trim().toLowerCase();
  return prompts
    .filter(
      (p) =>
        (client === "all" || p.client === client) &&
        (needle === "" ||
          p.name.toLowerCase().includes(needle) ||
          p.description.toLowerCase().includes(needle) ||
          p.id.toLowerCase().includes(needle)),
    )
    .sort((a, b) => byNameThenClient(a.name, a.client, b.name, b.client));
}

// Rows by name as a person reads them ("server-2" before "server-10"); one
// name in two clients, in the library's order of clients.
function byNameThenClient(aName: string, aClient: string, bName: string, bClient: string): number {
  return compareNames(aName, bName) || (aClient === bClient ? 0 : aClient < bClient ? -1 : 1);
}

// The back end lists servers in byte order; the tab shows them as prompts and skills are shown.
export function sortMcpServers(servers: readonly McpServerView[]): McpServerView[] {
  return [...servers].sort((a, b) => byNameThenClient(a.id, a.source, b.id, b.source));
}

// The skills the clients hold outside the library, in the MCP list's order.
export function sortUnmanagedSkills<T extends { name: string; agent: string }>(skills: readonly T[]): T[] {
  return [...skills].sort((a, b) => byNameThenClient(a.name, a.agent, b.name, b.agent));
}

export function filterSkills(skills: readonly SkillView[], search: string): SkillView[] {
  const needle = search.trim().toLowerCase();
  return skills
    .filter(
      (s) =>
        needle === "" ||
        s.name.toLowerCase().includes(needle) ||
        s.description.toLowerCase().includes(needle) ||
        s.directory.toLowerCase().includes(needle),
    )
    .sort((a, b) => compareNames(a.name, b.name));
}

// A skill in one client: "enabled" and "disabled" can be switched; a changed
// copy or a folder of the client's own under the same name are left to the user.
export function skillTargetWord(state: string | undefined): StateWord {
  switch (state) {
    case "enabled":
      return { word: "已启用", tone: "ok" };
    case "changed":
      return { word: "副本已变化", tone: "warn" };
    case "unmanaged":
      return { word: "已有同名目录", tone: "info" };
    default:
      return { word: "未启用", tone: "muted" };
  }
}

// Whether the library already keeps a skill under this folder name: a
// client's folder of that name cannot be taken in beside it.
export function libraryHasFolder(managed: readonly SkillView[], directory: string): boolean {
  return managed.some((s) => s.directory === directory);
}

export function skillToggleOf(state: string | undefined): "enable" | "disable" | null {
  if (state === "enabled") return "disable";
  if (state === "disabled" || state === undefined) return "enable";
  return null;
}

// The directory search asks for 20 hits a page; `total` is the service's count.
export const SEARCH_PAGE = 20;

export function searchPaging(result: SkillSearchResult): { from: number; to: number; previous: number | null; next: number | null } {
  const from = result.total === 0 ? 0 : result.offset + 1;
  const to = Math.min(result.offset + SEARCH_PAGE, result.total);
  return {
    from,
    to,
    previous: result.offset > 0 ? Math.max(0, result.offset - SEARCH_PAGE) : null,
    next: result.offset + SEARCH_PAGE < result.total && result.offset + SEARCH_PAGE <= 10000 ? result.offset + SEARCH_PAGE : null,
  };
}

// What an install or an update of a skill from GitHub says once done.
export function skillInstalledText(name: string, commit: string): string {
  return `已安装“${name}”（提交 ${shortCommit(commit)}）。`;
}

export function skillUpdatedText(name: string, commit: string): string {
  return `已将“${name}”更新到提交 ${shortCommit(commit)}，旧版本保留在卸载备份中。`;
}

export function shortCommit(commit: string): string {
  return commit.slice(0, 12);
}

// What is switched on now, as a project's snapshot records it: each client's
// provider in use, and the keys of the enabled MCP servers, skills and prompts
// in the forms `apply_project_snapshot` compares.
export function currentSnapshot(
  servers: readonly McpServerView[],
  skills: readonly SkillView[],
  prompts: readonly PromptView[],
  providers: readonly ProviderImportView[],
): ProjectSnapshotInput {
  const inUse: Record<string, string> = {};
  for (const client of LIBRARY_CLIENTS) {
    const active = providers.find((p) => p.profile.agent === client && p.status === "active");
    if (active) inUse[client] = active.profile.id;
  }
  return {
    providers: inUse,
    mcp: servers.filter((s) => s.managed && s.configured).map((s) => `${s.source}:${s.id}`),
    skills: skills.flatMap((s) => LIBRARY_CLIENTS.filter((c) => s.targets[c] === "enabled").map((c) => `${c}:${s.id}`)),
    prompts: prompts.filter((p) => p.state === "enabled").map((p) => `${p.client}:${p.id}`),
  };
}

// What the lists call a resource of a snapshot's key ("<client>:<id>", for
// MCP "<source>:<id>"): its name and its client, as "name（client）".
export interface ResourceNames {
  MCP: ReadonlyMap<string, string>;
  技能: ReadonlyMap<string, string>;
  提示词: ReadonlyMap<string, string>;
}

export function resourceNames(
  servers: readonly McpServerView[],
  skills: readonly SkillView[],
  prompts: readonly PromptView[],
): ResourceNames {
  const named = (name: string, client: string) => `${name}（${clientLabel(client)}）`;
  return {
    MCP: new Map(servers.map((s) => [`${s.source}:${s.id}`, named(s.id, s.source)])),
    技能: new Map(skills.flatMap((s) => LIBRARY_CLIENTS.map((c) => [`${c}:${s.id}`, named(s.name, c)] as const))),
    提示词: new Map(prompts.map((p) => [`${p.client}:${p.id}`, named(p.name, p.client)])),
  };
}

const CLIENT_LINE = new RegExp(`^(${LIBRARY_CLIENTS.join("|")})：`);
const RESOURCE_LINE = /^(快照中的 ?)?(MCP|技能|提示词) (.*)$/s;

// One line of a snapshot's application, with the keys it names put as the
// lists put them. The line is the back end's: a client's provider step
// ("codex：服务商已在使用"), or a resource's ("技能 claude:<id>：客户端副本已变化",
// "快照中的提示词 codex:<id> 已不存在"). A key no list knows any more (a
// resource since removed) keeps its id, under its client's name.
export function applyLineText(line: string, names: ResourceNames): string {
  const client = CLIENT_LINE.exec(line);
  if (client) return clientLabel(client[1]) + line.slice(client[1].length);
  const resource = RESOURCE_LINE.exec(line);
  if (!resource) return line;
  const [, lead = "", kind, rest] = resource;
  const ends = (key: string) => rest.startsWith(key) && (rest.length === key.length || rest[key.length] === "：" || rest[key.length] === " ");
  let key = "";
  for (const known of names[kind as keyof ResourceNames].keys()) if (known.length > key.length && ends(known)) key = known;
  let shown = key ? names[kind as keyof ResourceNames].get(key)! : "";
  if (!key) {
    const unknown = /^([^:]+):(.+?)(?=：| 已不存在|$)/s.exec(rest);
    if (!unknown) return line;
    key = unknown[0];
    shown = `${unknown[2]}（${clientLabel(unknown[1])}）`;
  }
  return `${lead}${kind} ${shown}${rest.slice(key.length)}`;
}

// What an applied snapshot did, in the parts its result dialog shows. A step
// held back because the client's copy was changed by someone else is not
// "unchanged" as a step already in place is: the user has something to sort
// out, so it is counted apart.
export interface AppliedParts {
  applied: string[];
  held: string[];
  unchanged: string[];
  failed: string[];
}

const HELD_BACK = /：(客户端副本已变化|目标文件已变化)$/;

export function appliedParts(result: SnapshotApplyResult): AppliedParts {
  return {
    applied: result.applied,
    held: result.skipped.filter((line) => HELD_BACK.test(line)),
    unchanged: result.skipped.filter((line) => !HELD_BACK.test(line)),
    failed: result.errors,
  };
}

export function appliedSummary(parts: AppliedParts): string {
  const held = parts.held.length > 0 ? `，需要处理 ${parts.held.length} 项` : "";
  return `已更改 ${parts.applied.length} 项${held}，未更改 ${parts.unchanged.length} 项，失败 ${parts.failed.length} 项。`;
}

export function snapshotSummary(snapshot: ProjectSnapshot | null): string {
  if (!snapshot) return "未保存配置快照";
  const providers = Object.keys(snapshot.providers).length;
  return `快照：服务商 ${providers} 个 · MCP ${snapshot.mcp.length} 个 · 技能 ${snapshot.skills.length} 项 · 提示词 ${snapshot.prompts.length} 个`;
}

// An applied snapshot as one note: what the result dialog heads and lists.
export function appliedReport(project: string, result: SnapshotApplyResult, names: ResourceNames): { tone: "ok" | "warn"; lines: string[] } {
  const parts = appliedParts(result);
  const listed = (title: string, lines: string[]) =>
    lines.length > 0 ? [`${title}（${lines.length}）：`, ...lines.map((line) => applyLineText(line, names))] : [];
  return {
    tone: parts.failed.length > 0 || parts.held.length > 0 ? "warn" : "ok",
    lines: [`已应用“${project}”`, appliedSummary(parts), ...listed("失败", parts.failed), ...listed("需要处理", parts.held)],
  };
}

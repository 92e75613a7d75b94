// The sessions page's rules that do not need React: labels, filtering,
// grouping, the stored view state and the arguments of the commands.
import { formatTime } from "../../core/format";

// The records of the session commands, as the back end writes them.
import type { SessionDetail, SessionMessage, SessionRow, SessionStatistics } from "../../api/generated/commands";
export type {
  SessionBlock,
  SessionDetail,
  SessionList,
  SessionMessage,
  SessionRow,
  SessionStatistics,
} from "../../api/generated/commands";

export const PAGE_LIMIT = 100;
export const LONG_TEXT_CHARS = 1800;
export const GROUP_KEY = "kavex-session-group";
export const COLLAPSED_KEY = "kavex-session-collapsed";

export type Grouping = "project" | "time";
export type ClientFilter = "all" | "codex" | "claude" | "gemini" | "opencode";

const AGENT_LABELS: Readonly<Record<string, string>> = {
  codex: "Codex",
  claude: "Claude Code",
  gemini: "Gemini CLI",
  opencode: "OpenCode",
};
const ROLE_LABELS: Readonly<Record<string, string>> = {
  user: "你",
  assistant: "助手",
  tool: "工具",
  developer: "指令",
  system: "系统",
};
const KIND_LABELS: Readonly<Record<string, string>> = {
  text: "正文",
  thinking: "思考",
  tool_call: "工具调用",
  tool_result: "工具结果",
  image: "图片",
};

export const agentLabel = (agent: string) => AGENT_LABELS[agent] ?? agent;
export const roleLabel = (role: string) => ROLE_LABELS[role] ?? role;
export const kindLabel = (kind: string) => KIND_LABELS[kind] ?? kind;
export const UNKNOWN_PROJECT = "项目目录未知";

export function filterSessions(sessions: SessionRow[], client: ClientFilter, search: string): SessionRow[] {
  const needle = search.toLowerCase();
  return sessions.filter(
    (s) =>
      (client === "all" || s.agent === client) &&
      `${s.title} ${s.project} ${s.session_id}`.toLowerCase().includes(needle),
  );
}

export interface SessionGroup {
  key: string;
  label: string;
  sessions: SessionRow[];
}

export function groupLabel(session: SessionRow, grouping: Grouping): string {
  if (grouping === "project") return session.project || UNKNOWN_PROJECT;
  const text = formatTime(session.updated_at);
  const blank = text.indexOf(" ");
  return blank < 0 ? text : text.slice(0, blank);
}

// Groups in the order of their first session; sessions keep the list's order.
export function groupSessions(sessions: SessionRow[], grouping: Grouping): SessionGroup[] {
  const groups = new Map<string, SessionGroup>();
  for (const s of sessions) {
    const label = groupLabel(s, grouping);
    const key = `${grouping}:${label}`;
    let group = groups.get(key);
    if (!group) {
      group = { key, label, sessions: [] };
      groups.set(key, group);
    }
    group.sessions.push(s);
  }
  return [...groups.values()];
}

export type LibraryRow = { type: "group"; group: SessionGroup; collapsed: boolean } | { type: "session"; session: SessionRow };

export function libraryRows(groups: SessionGroup[], collapsed: ReadonlySet<string>): LibraryRow[] {
  const rows: LibraryRow[] = [];
  for (const group of groups) {
    const folded = collapsed.has(group.key);
    rows.push({ type: "group", group, collapsed: folded });
    if (!folded) for (const session of group.sessions) rows.push({ type: "session", session });
  }
  return rows;
}

export function readGrouping(storage: Pick<Storage, "getItem"> | undefined): Grouping {
  try {
    return storage?.getItem(GROUP_KEY) === "time" ? "time" : "project";
  } catch {
    return "project";
  }
}

export function readCollapsed(storage: Pick<Storage, "getItem"> | undefined): string[] {
  try {
    const parsed: unknown = JSON.parse(storage?.getItem(COLLAPSED_KEY) ?? "[]");
    return Array.isArray(parsed) ? parsed.filter((k): k is string => typeof k === "string") : [];
  } catch {
    return [];
  }
}

export function writeStored(storage: Pick<Storage, "setItem"> | undefined, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // The view state is a convenience; a full or blocked storage is ignored.
  }
}

// The arguments of delete_local_session: the revision of the loaded page is
// always sent, so a session that changed since it was shown is never removed.
export function deleteArgs(session: SessionRow, loaded: SessionDetail | null): { id: string; revision: string | null } {
  const revision = loaded && loaded.session.id === session.id ? loaded.revision : null;
  return { id: session.id, revision };
}

export function messageMatches(message: SessionMessage, search: string): boolean {
  if (!search) return true;
  const needle = search.toLowerCase();
  return message.blocks.some((b) => `${b.name} ${b.text}`.toLowerCase().includes(needle));
}

export function statisticsText(stats: SessionStatistics | null | undefined): string | null {
  if (!stats) return null;
  const base = `用户 ${stats.user_messages} · 助手 ${stats.assistant_messages} · 工具 ${stats.tool_calls}`;
  if (stats.input_tokens === null || stats.input_tokens === undefined) return `${base} · 无 Token 记录`;
  return `${base} · 输入 ${stats.input_tokens} / 输出 ${stats.output_tokens ?? 0} Token`;
}

export function sessionAccessibleName(s: SessionRow): string {
  const name = s.agent === "codex" ? "Codex App" : agentLabel(s.agent);
  const archived = s.archived ? " · 已归档" : "";
  return `${name} ${s.title} · ${s.project || UNKNOWN_PROJECT}${archived} · ${formatTime(s.updated_at)} · ${s.message_count} 条记录`;
}

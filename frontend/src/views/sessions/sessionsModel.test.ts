import { describe, expect, it } from "vitest";
import {
  COLLAPSED_KEY,
  deleteArgs,
  filterSessions,
  groupSessions,
  libraryRows,
  readCollapsed,
  readGrouping,
  statisticsText,
  type SessionDetail,
  type SessionRow,
} from "./sessionsModel";

const row = (over: Partial<SessionRow>): SessionRow => ({
  id: "id",
  session_id: "sid",
  title: "t",
  project: "",
  agent: "codex",
  updated_at: "2026-01-02T03:04:05+00:00",
  archived: false,
  message_count: 1,
  storage: "file",
  ...over,
});

describe("sessions model", () => {
  it("filters by client and lower-cased title, project and session id", () => {
    const rows = [row({ id: "a", title: "Fix Build" }), row({ id: "b", agent: "claude", session_id: "XYZ" })];
    expect(filterSessions(rows, "all", "fix").map((r) => r.id)).toEqual(["a"]);
    expect(filterSessions(rows, "claude", "xyz").map((r) => r.id)).toEqual(["b"]);
    expect(filterSessions(rows, "gemini", "")).toEqual([]);
  });

  it("groups by project in first-seen order with the unknown label, and folds collapsed groups", () => {
    const rows = [row({ id: "a", project: "/p" }), row({ id: "b" }), row({ id: "c", project: "/p" })];
    const groups = groupSessions(rows, "project");
    expect(groups.map((g) => [g.key, g.sessions.map((s) => s.id)])).toEqual([
      ["project:/p", ["a", "c"]],
      ["project:项目目录未知", ["b"]],
    ]);
    const flat = libraryRows(groups, new Set(["project:/p"]));
    expect(flat.map((r) => r.type)).toEqual(["group", "group", "session"]);
  });

  it("reads stored view state defensively", () => {
    const store = (v: Record<string, string>) => ({ getItem: (k: string) => v[k] ?? null });
    expect(readGrouping(store({ "kavex-session-group": "time" }))).toBe("time");
    expect(readGrouping(store({ "kavex-session-group": "day" }))).toBe("project");
    expect(readCollapsed(store({ [COLLAPSED_KEY]: '["a",1,null,"b"]' }))).toEqual(["a", "b"]);
    expect(readCollapsed(store({ [COLLAPSED_KEY]: "{oops" }))).toEqual([]);
    expect(readCollapsed({ getItem: () => { throw new Error("blocked"); } })).toEqual([]);
  });

  it("always sends the loaded revision with a delete, for every store", () => {
    for (const storage of ["file", "database", "legacy"]) {
      const s = row({ id: "x", storage });
      const loaded = { revision: "r1", session: s } as SessionDetail;
      expect(deleteArgs(s, loaded)).toEqual({ id: "x", revision: "r1" });
    }
    expect(deleteArgs(row({ id: "y" }), { revision: "r1", session: row({ id: "x" }) } as SessionDetail)).toEqual({
      id: "y",
      revision: null,
    });
  });

  it("words the statistics with or without tokens", () => {
    const base = { user_messages: 1, assistant_messages: 2, tool_calls: 3 };
    expect(statisticsText({ ...base, input_tokens: null, output_tokens: null })).toBe("用户 1 · 助手 2 · 工具 3 · 无 Token 记录");
    expect(statisticsText({ ...base, input_tokens: 10, output_tokens: null })).toBe(
      "用户 1 · 助手 2 · 工具 3 · 输入 10 / 输出 0 Token",
    );
  });
});

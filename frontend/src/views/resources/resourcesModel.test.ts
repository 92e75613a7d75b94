import { describe, expect, it } from "vitest";
import type { McpServerView, PromptView, ProviderImportView, SkillView } from "../../api/generated/commands";
import {
  appliedParts,
  appliedSummary,
  applyLineText,
  currentSnapshot,
  fieldChanges,
  filterPrompts,
  filterSkills,
  mcpFormOf,
  mcpRowKind,
  resourceNames,
  saveServerInput,
  searchPaging,
  skillToggleOf,
  sortMcpServers,
  sortUnmanagedSkills,
  tabOf,
  type FieldRow,
} from "./resourcesModel";

function server(patch: Partial<McpServerView>): McpServerView {
  return {
    id: "fs",
    source: "codex",
    transport: "stdio",
    command: "npx",
    url: null,
    args: [],
    env_keys: [],
    header_keys: [],
    configured: true,
    managed: true,
    revision: "r1",
    ...patch,
  };
}

describe("MCP rows", () => {
  it.each([
    [{ managed: true, configured: true }, "on"],
    [{ managed: true, configured: false }, "off"],
    [{ managed: false, configured: true }, "client"],
    [{ managed: false, configured: false }, "client"],
  ] as const)("%o is %s", (patch, kind) => expect(mcpRowKind(server(patch))).toBe(kind));
});

describe("MCP save input", () => {
  const saved = (name: string, action: FieldRow["action"], value = ""): FieldRow => ({ name, value, saved: true, action });
  const added = (name: string, value: string): FieldRow => ({ name, value, saved: false, action: "replace" });

  it("sends only the changed variables and headers; a kept secret is never sent", () => {
    expect(
      fieldChanges([saved("KEEP", "keep", "ignored"), saved("OLD", "remove"), saved("TOKEN", "replace", "new"), added("", "x"), added("NEW", "v")]),
    ).toEqual({ OLD: null, TOKEN: "new", NEW: "v" });
  });

  it("shapes a local process and a remote server as the library reads them", () => {
    const local = mcpFormOf(server({ args: ["--token", "[已隐藏]"], env_keys: ["API_KEY"] }));
    local.env[0] = { ...local.env[0], action: "replace", value: "sk-new" };
    local.headers = [added("x-ignored", "v")];
    expect(saveServerInput(local, server({}))).toEqual({
      id: "fs",
      revision: "r1",
      source: "codex",
      transport: "stdio",
      command: "npx",
      url: null,
      args: ["--token", "[已隐藏]"],
      env_changes: { API_KEY: "sk-new" },
      header_changes: {},
    });

    const remote = { ...mcpFormOf(server({ source: "claude", env_keys: ["A"] })), transport: "http", url: "https://mcp.example/x" };
    remote.args = ["left", "over"];
    remote.headers = [added("Authorization", "Bearer t")];
    expect(saveServerInput(remote, null)).toEqual({
      id: "fs",
      revision: null,
      source: "claude",
      transport: "http",
      command: null,
      url: "https://mcp.example/x",
      args: [],
      env_changes: {},
      header_changes: { Authorization: "Bearer t" },
    });
  });
});

describe("skills", () => {
  it.each([
    ["enabled", "disable"],
    ["disabled", "enable"],
    [undefined, "enable"],
    ["changed", null],
    ["unmanaged", null],
  ])("a target %s offers %s", (state, toggle) => expect(skillToggleOf(state)).toBe(toggle));

  it("lists by name as it reads, and filters", () => {
    const skill = (name: string, directory = name) => ({ name, directory, description: "" }) as SkillView;
    const skills = ["技能 10", "技能 2", "Lint", "技能 1"].map((n) => skill(n));
    expect(filterSkills(skills, "").map((s) => s.name)).toEqual(["技能 1", "技能 2", "技能 10", "Lint"]);
    expect(filterSkills(skills, " 技能 1").map((s) => s.name)).toEqual(["技能 1", "技能 10"]);
  });
});

describe("directory search pages", () => {
  it.each([
    [{ total: 0, offset: 0 }, { from: 0, to: 0, previous: null, next: null }],
    [{ total: 25, offset: 0 }, { from: 1, to: 20, previous: null, next: 20 }],
    [{ total: 25, offset: 20 }, { from: 21, to: 25, previous: 0, next: null }],
    [{ total: 60, offset: 20 }, { from: 21, to: 40, previous: 0, next: 40 }],
    // The service takes no offset above 10000.
    [{ total: 99999, offset: 9980 }, { from: 9981, to: 10000, previous: 9960, next: 10000 }],
    [{ total: 99999, offset: 10000 }, { from: 10001, to: 10020, previous: 9980, next: null }],
  ])("%o", (page, expected) => expect(searchPaging({ skills: [], ...page })).toEqual(expected));
});

describe("project snapshot of what is on now", () => {
  it("records each client's provider in use and the keys apply_project_snapshot compares", () => {
    const provider = (id: string, agent: string, status: string) =>
      ({ profile: { id, agent }, status }) as unknown as ProviderImportView;
    const skill = (id: string, targets: Record<string, string>) => ({ id, targets }) as unknown as SkillView;
    const prompt = (client: string, id: string, state: string) => ({ client, id, state }) as unknown as PromptView;
    expect(
      currentSnapshot(
        [server({ id: "on" }), server({ id: "off", configured: false }), server({ id: "own", managed: false }), server({ id: "on", source: "claude" })],
        [skill("s1", { codex: "enabled", claude: "changed", gemini: "disabled", opencode: "enabled" }), skill("s2", { claude: "unmanaged" })],
        [prompt("codex", "p1", "enabled"), prompt("claude", "p2", "changed"), prompt("gemini", "p3", "disabled")],
        [provider("a", "codex", "saved"), provider("b", "codex", "active"), provider("c", "gemini", "active"), provider("d", "other", "active")],
      ),
    ).toEqual({
      providers: { codex: "b", gemini: "c" },
      mcp: ["codex:on", "claude:on"],
      skills: ["codex:s1", "opencode:s1"],
      prompts: ["codex:p1"],
    });
  });
});

describe("prompt filter and tabs", () => {
  const prompts = [
    { client: "codex", id: "review", name: "代码审查", description: "" },
    { client: "claude", id: "x", name: "Release notes", description: "写发布说明" },
  ] as PromptView[];
  it.each([
    ["all", "", ["review", "x"]],
    ["claude", "", ["x"]],
    ["all", "  RELEASE ", ["x"]],
    ["all", "发布", ["x"]],
    ["all", "REV", ["review"]],
    ["codex", "release", []],
  ] as const)("client %s, search %j", (client, search, ids) =>
    expect(filterPrompts(prompts, client, search).map((p) => p.id)).toEqual(ids),
  );
  it("orders names as they read, whichever client holds them", () => {
    const named = (client: string, name: string) => ({ client, id: name, name, description: "" }) as PromptView;
    const listed = [0, 1, 2, 3, 10, 100].map((i) => named(i % 2 === 0 ? "codex" : "claude", `提示词 ${i}`));
    expect(filterPrompts([named("codex", "代码审查"), ...listed.reverse(), named("claude", "b2"), named("claude", "B10"), named("codex", "b2")], "all", "").map((p) => `${p.client} ${p.name}`)).toEqual([
      "codex 代码审查",
      "codex 提示词 0",
      "claude 提示词 1",
      "codex 提示词 2",
      "claude 提示词 3",
      "codex 提示词 10",
      "codex 提示词 100",
      "claude b2",
      "codex b2",
      "claude B10",
    ]);
  });
  it("orders MCP servers by name as prompts are ordered, a name in two clients by client", () => {
    const listed = ["server-0", "server-1", "server-10", "server-100", "server-2", "Search", "fs"].flatMap((id) =>
      id === "fs" ? [server({ id, source: "codex" }), server({ id, source: "claude" })] : [server({ id })],
    );
    expect(sortMcpServers(listed).map((s) => `${s.source} ${s.id}`)).toEqual([
      "claude fs",
      "codex fs",
      "codex Search",
      "codex server-0",
      "codex server-1",
      "codex server-2",
      "codex server-10",
      "codex server-100",
    ]);
  });
  it("orders the clients' own skills as the MCP servers are ordered", () => {
    const found = ["skill-0", "skill-1", "skill-10", "skill-100", "skill-2", "Lint", "deploy"].flatMap((name) =>
      name === "deploy" ? [{ name, agent: "codex" }, { name, agent: "claude" }] : [{ name, agent: "gemini" }],
    );
    expect(sortUnmanagedSkills(found).map((s) => `${s.agent} ${s.name}`)).toEqual([
      "claude deploy",
      "codex deploy",
      "gemini Lint",
      "gemini skill-0",
      "gemini skill-1",
      "gemini skill-2",
      "gemini skill-10",
      "gemini skill-100",
    ]);
  });
  it.each([
    ["", "mcp"],
    ["tab=skills", "skills"],
    ["tab=projects&x=1", "projects"],
    ["tab=other", "mcp"],
  ])("?%s opens %s", (query, tab) => expect(tabOf(new URLSearchParams(query))).toBe(tab));
});

describe("the parts of a snapshot's application", () => {
  it("counts a step held back by a changed copy apart from one already in place", () => {
    const parts = appliedParts({
      applied: ["MCP codex:docs"],
      skipped: ["技能 claude:s：客户端副本已变化", "技能 codex:s：状态已一致", "提示词 codex:p：目标文件已变化", "MCP claude:fs：资源未纳入本地管理，保持现状"],
      errors: [],
    });
    expect(parts).toEqual({
      applied: ["MCP codex:docs"],
      held: ["技能 claude:s：客户端副本已变化", "提示词 codex:p：目标文件已变化"],
      unchanged: ["技能 codex:s：状态已一致", "MCP claude:fs：资源未纳入本地管理，保持现状"],
      failed: [],
    });
    expect(appliedSummary(parts)).toBe("已更改 1 项，需要处理 2 项，未更改 2 项，失败 0 项。");
    expect(appliedSummary(appliedParts({ applied: [], skipped: ["x：状态已一致"], errors: ["e"] }))).toBe("已更改 0 项，未更改 1 项，失败 1 项。");
  });
});

describe("the lines of a snapshot's application", () => {
  const skillId = "ab5aa970" + "0".repeat(50) + "b07309";
  const names = resourceNames(
    [server({ id: "fs", source: "claude" })],
    [{ id: skillId, name: "会议纪要" } as SkillView],
    [{ client: "codex", id: "review", name: "代码审查" } as PromptView],
  );
  it.each([
    [`技能 claude:${skillId}：客户端副本已变化`, "技能 会议纪要（Claude Code CLI）：客户端副本已变化"],
    [`技能 codex:${skillId}`, "技能 会议纪要（Codex）"],
    ["MCP claude:fs：状态已一致", "MCP fs（Claude Code CLI）：状态已一致"],
    ["MCP claude:fs：资源未纳入本地管理，保持现状", "MCP fs（Claude Code CLI）：资源未纳入本地管理，保持现状"],
    ["提示词 codex:review：refused: 提示词内容不能为空。", "提示词 代码审查（Codex）：refused: 提示词内容不能为空。"],
    ["快照中的提示词 codex:review 已不存在", "快照中的提示词 代码审查（Codex） 已不存在"],
    // Removed since: the id stays, under its client's name.
    ["快照中的技能 gemini:0f1e 已不存在或未纳入本地管理", "快照中的技能 0f1e（Gemini CLI） 已不存在或未纳入本地管理"],
    ["快照中的 MCP codex:gone 已不存在", "快照中的 MCP gone（Codex） 已不存在"],
    ["claude：服务商已在使用", "Claude Code CLI：服务商已在使用"],
    ["opencode：快照中的服务商已不存在", "OpenCode：快照中的服务商已不存在"],
    ["something else", "something else"],
  ])("%s", (line, text) => expect(applyLineText(line, names)).toBe(text));
});

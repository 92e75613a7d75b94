import { describe, expect, it } from "vitest";
import type { McpServerView, PromptView, ProviderImportView, SkillView } from "../../api/generated/commands";
import {
  currentSnapshot,
  fieldChanges,
  filterPrompts,
  mcpFormOf,
  mcpRowKind,
  saveServerInput,
  searchPaging,
  skillToggleOf,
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
  it.each([
    ["", "mcp"],
    ["tab=skills", "skills"],
    ["tab=projects&x=1", "projects"],
    ["tab=other", "mcp"],
  ])("?%s opens %s", (query, tab) => expect(tabOf(new URLSearchParams(query))).toBe(tab));
});

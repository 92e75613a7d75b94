import { describe, expect, it } from "vitest";
import {
  claudeFacts,
  CODEX_STORE_PAGE,
  configureRequest,
  desktopConfigProblem,
  downloadPage,
  draftFromSnapshot,
  groupOrderText,
  launchTarget,
  NODE_DOWNLOAD_PAGE,
  multiAgentMessage,
  MULTI_AGENT_INVALID,
  MULTI_AGENT_TOO_LARGE,
  resultSummary,
  type ApplyResult,
} from "./setupModel";
import type { Snapshot } from "./types";

const ISSUER = "https://www.morvane.example";

function snapshot(settings: Record<string, unknown> = {}, signedIn = true): Snapshot {
  return {
    signed_in: signedIn,
    account_subject: "user-1",
    settings: { issuer: ISSUER, agents: {}, configuration_keys: {}, selection_model: null, pinned_line: null, ...settings },
    desktop_config: { current: { config_version: 3, config: { codex: { default_model: "gpt-6" }, claude: { default_model: "claude-opus" } } } },
    site: { lines: [] },
  } as unknown as Snapshot;
}

const userRef = (subject: string) => ({ source: "user", issuer: ISSUER, subject, id: 7, local_handle: null });

describe("the draft a task starts from", () => {
  it("takes the saved key of this account and the published default model", () => {
    const d = draftFromSnapshot("claude", snapshot({ configuration_keys: { claude_code: userRef("user-1") } }), true);
    expect(d.credential).toEqual(userRef("user-1"));
    expect(d.keyLabel).toBe("已保存的个人密钥 #7");
    expect(d.model).toBe("claude-opus");
    expect(d.mode).toBe("switch");
    expect(d.claudeModels.haiku).toBe("claude-opus");
  });
  it("drops a key of another account or while signed out", () => {
    const other = snapshot({ configuration_keys: { codex: userRef("someone-else") } });
    expect(draftFromSnapshot("codex", other, true).credential).toBeNull();
    const signedOut = snapshot({ configuration_keys: { codex: userRef("user-1") } }, false);
    expect(draftFromSnapshot("codex", signedOut, false).credential).toBeNull();
    expect(draftFromSnapshot("codex", signedOut, false).mode).toBe("install-and-configure");
  });
  it("keeps the applied model and the Codex multi-agent choice", () => {
    const s = snapshot({
      agents: {
        codex: {
          applied_binding: { model: "gpt-5.1", credential_ref: userRef("user-1"), claude_models: null },
          model: "x",
          full_access: true,
          codex_multi_agent: { enabled: true, max_threads: 4 },
        },
      },
    });
    const d = draftFromSnapshot("codex", s, true);
    expect([d.model, d.fullAccess, d.codexMultiAgentEnabled, d.codexMaxThreads]).toEqual(["gpt-5.1", true, true, "4"]);
  });
});

describe("the multi-agent field", () => {
  it.each([
    [true, "0", MULTI_AGENT_INVALID],
    [true, "1.5", MULTI_AGENT_INVALID],
    [true, "", MULTI_AGENT_INVALID],
    [true, "4294967296", MULTI_AGENT_TOO_LARGE],
    [true, "4294967295", null],
    [false, "", null],
  ])("enabled %s, %s", (enabled, count, message) => {
    expect(multiAgentMessage(enabled, count)).toBe(message);
  });
  it("sends 8 when disabled and the model only when chosen by hand", () => {
    const d = { ...draftFromSnapshot("codex", snapshot(), true), codexMaxThreads: "3" };
    expect(configureRequest(d)).toMatchObject({ model: null, codex_multi_agent: { enabled: false, max_threads: 8 } });
    const manual = { ...d, modelAutomatic: false, model: " gpt-6 ", codexMultiAgentEnabled: true };
    expect(configureRequest(manual)).toMatchObject({ model: "gpt-6", codex_multi_agent: { enabled: true, max_threads: 3 } });
  });
});

describe("the result summary", () => {
  const target = (agent: string, patch: Record<string, unknown>) => ({
    agent,
    status: "success",
    rollback: "not_needed",
    configuration_written: true,
    verified: true,
    ...patch,
  });
  const result = (...targets: object[]) => ({ targets }) as unknown as ApplyResult;
  it.each([
    [result(target("codex", { verified: false })), "配置已保存", "ok"],
    [result(target("claude", {})), "配置与验证完成", "ok"],
    [result(target("codex", {}), target("claude", { status: "failed", rollback: "restored" })), "部分工具配置完成", "warn"],
    [result(target("claude", { status: "failed", rollback: "restored", verified: false })), "验证未通过，已回滚", "warn"],
    [result(target("claude", { status: "failed", rollback: "failed" })), "回滚失败，需要处理", "danger"],
    [result(), "配置未完成", "danger"],
  ])("%#", (r, label, tone) => {
    expect(resultSummary(r)).toMatchObject({ label, tone });
  });
});

describe("why the platform's configuration is missing", () => {
  it.each([
    [{ code: "DESKTOP_CONFIG_UNAVAILABLE", message: "could not fetch desktop configuration" }, "暂时无法从平台获取配置。请检查网络连接或代理设置后再刷新。"],
    [
      { code: "DESKTOP_CONFIG_UNAVAILABLE", message: "NewAPI has not published a desktop configuration", params: { status: 404 } },
      "平台尚未发布桌面配置，可先安装工具，稍后再刷新。",
    ],
    [{ code: "DESKTOP_CONFIG_UNAVAILABLE", message: "m", params: { status: 429, retry_after_seconds: 30 } }, "平台暂时限制了配置请求，请稍后再刷新。"],
    [{ code: "DESKTOP_CONFIG_UNAVAILABLE", message: "m", params: { status: 502 } }, "平台配置接口没有给出可用的结果（HTTP 502），请稍后再刷新。"],
    [{ code: "DESKTOP_CONFIG_INVALID", message: "desktop configuration endpoint did not return JSON" }, "平台配置格式无效，已保留现有配置。"],
  ])("%j", (error, sentence) => expect(desktopConfigProblem(error)).toBe(sentence));
});

describe("what the setup view states", () => {
  const lines = [
    { id: "east", display_name: "东部线路", base_url: "https://east.example/" },
    { id: "west", display_name: "西部线路", base_url: "https://west.example" },
  ];
  const withLines = (settings: Record<string, unknown>, signedIn = true) =>
    ({ ...snapshot(settings, signedIn), display_name: null, username: "dev", site: { lines } }) as unknown as Snapshot;

  it.each([
    // chosen line, pinned line, relay address, shown line
    ["west", "east", null, "西部线路"],
    [null, "east", "https://west.example", "东部线路"],
    [null, null, "https://east.example", "东部线路"],
    [null, null, "https://elsewhere.example", "当前默认线路"],
  ])("the line for chosen %s, pinned %s, relay %s is %s", (lineId, pinned, relay, shown) => {
    const snap = withLines({ pinned_line: pinned, relay_base_url: relay });
    const d = { ...draftFromSnapshot("claude", snap, true), lineId };
    expect(claudeFacts(snap, d).line).toBe(shown);
  });

  it("names the account and the model as they will be used", () => {
    const snap = withLines({});
    const d = draftFromSnapshot("claude", snap, true);
    expect(claudeFacts(snap, d)).toMatchObject({ account: "dev", model: "claude-opus · 自动匹配" });
    expect(claudeFacts(snap, { ...d, model: "" }).model).toBe("自动选择可用模型");
    expect(claudeFacts(snap, { ...d, modelAutomatic: false, model: "  " }).model).toBe("请填写模型 ID");
    expect(claudeFacts(withLines({}, false), d).account).toBe("开始后登录");
  });

  it.each([
    [null, "由原生服务验证，未提供可编辑元数据"],
    [{ group: "" }, "由服务器策略决定"],
    [{ group: "vip" }, "1. vip"],
    [{ group: '["vip","auto"]' }, "1. vip → 2. auto"],
    [{ group: '["vip",' }, "现有分组格式无法解析，已保留服务器原值"],
  ])("group order of %j", (key, text) => {
    expect(groupOrderText(key)).toBe(text);
  });

  it.each([
    ["codex", "INSTALL_FAILED", "desktop-manual", null, CODEX_STORE_PAGE],
    ["codex", "NODE_INSTALL_REQUIRED", "manual-handoff", "https://nodejs.example/dl", "https://nodejs.example/dl"],
    ["codex", null, "manual-handoff", "", NODE_DOWNLOAD_PAGE],
    ["claude", "INSTALL_FAILED", "npm-fallback", null, NODE_DOWNLOAD_PAGE],
  ] as const)("%s with %s at %s opens its download page", (tool, code, stage, nodePage, url) => {
    expect(downloadPage(tool, code, stage, nodePage)).toBe(url);
  });

  it("starts only the tools it knows", () => {
    expect(["codex", "claude", "claude_code", "gemini"].map(launchTarget)).toEqual(["codex", "claude", "claude", null]);
  });
});

import { describe, expect, it } from "vitest";
import {
  configureRequest,
  draftFromSnapshot,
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

import { describe, expect, it } from "vitest";
import {
  EMPTY_ADVANCED,
  baseUrlForFormat,
  cardStatus,
  chooseDefaultModel,
  currentProvider,
  modelsForClient,
  pageStatus,
  savedModels,
  shownModels,
  type ModeView,
  type ProviderEntry,
} from "./providerModel";

function entry(id: string, status: string, platform = false): ProviderEntry {
  return {
    gateway_id: null,
    profile: {
      id,
      agent: "codex",
      name: id,
      base_url: "https://Relay.test/v1/",
      model: "gpt-x",
      masked_key: "••••••••",
      api_format: "openai_responses",
      revision: "r",
      platform: platform
        ? { key_id: 7, issuer: "iss", subject: "sub", line_id: "", models: ["gpt-x"], notes: "", advanced: EMPTY_ADVANCED }
        : null,
    },
    warnings: [],
    status,
    config_fingerprint: "f",
    env_conflicts: [],
    key_present: true,
  };
}

const view = (over: Partial<ModeView>): ModeView => ({
  status: "active",
  mode: "direct",
  default_provider: null,
  members: [],
  config_fingerprint: "c",
  state_fingerprint: "s",
  ...over,
});

describe("the provider a client really uses", () => {
  const list = [entry("a", "saved"), entry("b", "active"), entry("p", "saved", true)];
  const platformBinding = {
    model: "gpt-x",
    relay_base_url: "https://relay.test/v1",
    credential_ref: { source: "user", issuer: "iss", subject: "sub", id: 7, local_handle: null },
  };
  it.each([
    ["gemini without a view takes the first active", "gemini", null, null, "b"],
    ["codex without modes offered takes the first active", "codex", null, null, "b"],
    ["codex by the view's default", "codex", view({ default_provider: "a" }), null, "a"],
    ["codex in route mode has none", "codex", view({ mode: "route", default_provider: "a" }), null, null],
    ["codex by the binding's local handle", "codex", view({}), { ...platformBinding, credential_ref: { ...platformBinding.credential_ref, local_handle: "a" } }, "a"],
    ["codex by the platform key, model and address", "codex", view({}), platformBinding, "p"],
    ["codex with another model has none", "codex", view({}), { ...platformBinding, model: "other" }, null],
  ])("%s", (_name, client, v, binding, expected) => {
    expect(currentProvider(client as string, list, v as ModeView | null, binding)?.profile.id ?? null).toBe(expected);
  });

  it("labels the page and the cards, first match wins", () => {
    expect(pageStatus("codex", [entry("a", "pending"), entry("b", "changed")], null, null, false)).toBe("外部配置有变更");
    expect(pageStatus("codex", [], view({ status: "stopped" }), null, false)).toBe("本地服务未运行");
    expect(pageStatus("dsh", [entry("a", "active")], null, entry("a", "active"), false)).toBe("已添加");
    expect(pageStatus("codex", [], null, null, false)).toBe("尚未接入");
    expect(pageStatus("claude_desktop", [], null, null, true)).toBe("历史配置");
    expect(pageStatus("claude_desktop", [entry("a", "active")], null, entry("a", "active"), true)).toBe("使用中");
    expect(pageStatus("codex", [], null, null, true)).toBe("使用中");
    expect(cardStatus("codex", entry("a", "saved", true), false)).toEqual({ label: "已保存", tone: "muted" });
    expect(cardStatus("codex", entry("a", "saved"), false)).toEqual({ label: "历史配置", tone: "muted" });
    expect(cardStatus("codex", entry("a", "active"), true)).toEqual({ label: "使用中", tone: "ok" });
    expect(cardStatus("codex", entry("a", "pending"), true)).toEqual({ label: "修改待应用", tone: "warn" });
  });
});

describe("the wording of the further clients", () => {
  // The clients that leave the model choice to the user say "已添加"; Kimi Code,
  // Qoder, Qoder CN and Grok Build select the model when written, so they are in use.
  it.each([
    ["mcode", "已添加"],
    ["copilot", "已添加"],
    ["codebuddy", "已添加"],
    ["zcode", "已添加"],
    ["dsh", "已添加"],
    ["pi", "已添加"],
    ["openclaw", "已添加"],
    ["hermes", "已添加"],
    ["omp", "已添加"],
    ["kimi", "使用中"],
    ["qoder", "使用中"],
    ["qoder_cn", "使用中"],
    ["grokbuild", "使用中"],
  ])("%s reads %s", (client, label) => {
    const state = label === "已添加" ? "registered" : "active";
    const current = currentProvider(client, [entry("a", "saved"), entry("b", state)], null, null);
    expect(current?.profile.id).toBe("b");
    expect(pageStatus(client, [entry("b", state)], null, current, false)).toBe(label);
    expect(cardStatus(client, entry("b", state), true)).toEqual({ label, tone: "ok" });
  });
});

describe("the editor's rules", () => {
  it.each([
    ["https://relay.test/", "openai_responses", "https://relay.test/v1"],
    ["https://relay.test/v1//", "openai_chat", "https://relay.test/v1"],
    ["https://relay.test/v1", "anthropic", "https://relay.test"],
    ["https://relay.test/v1", "gemini_native", "https://relay.test/v1"],
  ])("%s as %s", (line, format, url) => {
    expect(baseUrlForFormat(line, format)).toBe(url);
  });

  it("keeps the models a client can use and picks the default", () => {
    const fetched = ["claude-sonnet-4.5", "anthropic/claude-opus-4", "gpt-image-1", "gemini-2.5-pro", "vendor/gemini-tts"];
    expect(modelsForClient("claude_desktop", fetched)).toEqual(["claude-sonnet-4.5", "anthropic/claude-opus-4"]);
    expect(modelsForClient("antigravity", fetched)).toEqual(["gemini-2.5-pro"]);
    expect(modelsForClient("workbuddy", fetched)).toEqual(["claude-sonnet-4.5", "anthropic/claude-opus-4", "gemini-2.5-pro"]);
    expect(chooseDefaultModel("codex", ["a", "gpt-5"], "gone", "gpt-5")).toBe("gpt-5");
    expect(chooseDefaultModel("claude", ["a", "b"], "b", "gpt-5")).toBe("b");
    expect(chooseDefaultModel("claude", [], "b", "gpt-5")).toBe("");
    expect(savedModels("m", { ...EMPTY_ADVANCED, review_model: "r", claude_opus_model: "m" })).toEqual(["m", "r"]);
  });

  it.each([
    ["no search lists every model", "", "m3", ["gpt-5", "GPT-4.1", "claude-opus", "m3"]],
    ["a search in any case", "gpt", "", ["gpt-5", "GPT-4.1"]],
    ["the chosen model stays whatever the search", "claude", "gpt-5", ["gpt-5", "claude-opus"]],
    ["nothing found leaves the chosen one", "nothing", "m3", ["m3"]],
    ["blanks around the text are ignored", "  opus ", "", ["claude-opus"]],
  ])("model search: %s", (_what, search, chosen, shown) => {
    expect(shownModels(["gpt-5", "GPT-4.1", "claude-opus", "m3"], search, chosen)).toEqual(shown);
  });
});

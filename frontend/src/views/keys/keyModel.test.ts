import { describe, expect, it } from "vitest";
import {
  differsOnServer,
  fallbackOptions,
  modelCompatibility,
  filterKeys,
  keyState,
  maskKey,
  parseGroups,
  quotaText,
  GROUP_PERMISSION_UNCONFIRMED,
  GROUP_REQUIRED,
  groupError,
  retryAfterGroupChange,
  retryOffered,
  usabilityReason,
  writeGroups,
  GROUP_BLANK_OR_REPEATED,
  type KeyOptions,
  type UserKey,
} from "./keyModel";

const key = (over: Partial<UserKey>): UserKey => ({
  id: 1,
  name: "k",
  key: null,
  status: 1,
  expired_time: -1,
  remain_quota: 0,
  used_quota: 0,
  unlimited_quota: true,
  model_limits_enabled: false,
  model_limits: "",
  allow_ips: null,
  group: "",
  cross_group_retry: false,
  created_time: 0,
  accessed_time: 0,
  application_binding_id: 0,
  application_id: 0,
  kind: "",
  editable_fingerprint: null,
  ...over,
});

const OPTIONS = {
  available: true,
  groups: [{ id: "a", description: null, ratio: null, models: null }],
  policy: { allow_empty_group: false, auto_group: null, retry_with_multiple_groups: true, retry_with_auto_group: false },
  capabilities: { groups_read: true, groups_write: true, models_read: true },
} as unknown as KeyOptions;
const CATALOG = fallbackOptions({ default: { models: ["m"] } }, null);

describe("personal keys", () => {
  it("tells the state of a key, first match winning", () => {
    const now = 1_000;
    expect(keyState(key({}), now)).toBe("available");
    expect(keyState(key({ application_id: 3, status: 2 }), now)).toBe("protected");
    expect(keyState(key({ expired_time: 1_000 }), now)).toBe("expired");
    expect(keyState(key({ expired_time: 0 }), now)).toBe("available");
    expect(keyState(key({ status: 2, unlimited_quota: false }), now)).toBe("exhausted");
    expect(keyState(key({ status: 2 }), now)).toBe("disabled");
    expect(usabilityReason(key({ status: 2 }), true, now)).toBe("已停用，暂不能用于配置。");
    expect(usabilityReason(key({}), false, now)).toBe("当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。");
  });

  it("masks every key and shows quota in display units", () => {
    expect(maskKey("sk-abcdefghij")).toBe("sk-••••••••ghij");
    expect(maskKey("12345678")).toBe("••••••••");
    expect(maskKey(null)).toBe("••••••••");
    expect(quotaText(750000, 500000)).toBe("$1.5");
    expect(quotaText(42, 0)).toBe("42 原始额度单位");
  });

  it("reads and writes the group field, keeping what it cannot read", () => {
    expect(parseGroups("  ")).toEqual({ valid: true, groups: [] });
    expect(parseGroups("auto")).toEqual({ valid: true, groups: ["auto"] });
    expect(parseGroups('["a","b"]')).toEqual({ valid: true, groups: ["a", "b"] });
    expect(parseGroups('["a","a"]')).toEqual({ valid: false, raw: '["a","a"]' });
    expect(parseGroups("[oops")).toEqual({ valid: false, raw: "[oops" });
    expect(writeGroups([])).toBe("");
    expect(writeGroups(["a"])).toBe("a");
    expect(writeGroups(["a", "b"])).toBe('["a","b"]');
    expect(() => writeGroups(["a", "a"])).toThrow(GROUP_BLANK_OR_REPEATED);
  });

  it("compares the editable subset only and offers retry by policy", () => {
    expect(differsOnServer(key({ used_quota: 5 }), key({}))).toBe(false);
    expect(differsOnServer(key({ name: "x" }), key({}))).toBe(true);
    const options = {
      policy: { allow_empty_group: false, auto_group: "auto", retry_with_multiple_groups: true, retry_with_auto_group: false },
    } as KeyOptions;
    expect(retryOffered(["a", "b"], options)).toBe(true);
    expect(retryOffered(["auto"], options)).toBe(false);
  });

  it("keeps the retry switch through a change of groups only where the new groups offer it", () => {
    const options = {
      policy: { allow_empty_group: false, auto_group: "auto", retry_with_multiple_groups: true, retry_with_auto_group: false },
    } as KeyOptions;
    expect(retryAfterGroupChange(true, ["a", "b"], options)).toBe(true);
    expect(retryAfterGroupChange(true, ["a"], options)).toBe(false);
    expect(retryAfterGroupChange(true, ["a", "b"], null)).toBe(false);
    expect(retryAfterGroupChange(false, ["a", "b"], options)).toBe(false);
  });

  it.each([
    // [what, creating, defaultCreation, options, group, error]
    ["an edit is never stopped here", false, false, null, "", null],
    ["the deployment's default group", true, true, null, "", null],
    ["options that failed to load", true, false, null, "", GROUP_PERMISSION_UNCONFIRMED],
    ["options without write access", true, false, { ...OPTIONS, capabilities: { ...OPTIONS.capabilities, groups_write: false } }, "a", GROUP_PERMISSION_UNCONFIRMED],
    ["unavailable options", true, false, { ...OPTIONS, available: false }, "a", GROUP_PERMISSION_UNCONFIRMED],
    ["no group where the policy wants one", true, false, OPTIONS, "", GROUP_REQUIRED],
    ["one group", true, false, OPTIONS, "a", null],
    ["no group where the policy allows it", true, false, { ...OPTIONS, policy: { ...OPTIONS.policy, allow_empty_group: true } }, "", null],
    ["the catalog's groups, none chosen", true, false, CATALOG, "", GROUP_REQUIRED],
    ["the catalog's groups, one chosen", true, false, CATALOG, "default", null],
  ])("a new key's groups: %s", (_what, creating, defaultCreation, options, group, error) => {
    expect(groupError(group, options as KeyOptions | null, creating, defaultCreation)).toBe(error);
  });

  it("filters by name, state and group and cuts a search to the page window", () => {
    const keys = Array.from({ length: 45 }, (_, i) => key({ id: i, name: `key ${i}`, group: i % 2 ? "a" : "b" }));
    expect(filterKeys(keys, { search: "KEY 4", status: "all", group: "" }, 1).map((k) => k.id)).toEqual([4]);
    expect(filterKeys(keys, { search: "key 4", status: "all", group: "" }, 3).length).toBe(6);
    expect(filterKeys(keys, { search: "", status: "all", group: "a" }, 1).length).toBe(10);
    expect(filterKeys([key({ kind: "platform_application" })], { search: "", status: "all", group: "" }, 1)).toEqual([]);
  });

  it("builds fallback options from the model catalog with the automatic group first", () => {
    const o = fallbackOptions({ default: { models: ["a"], image_generation_models: ["img", "a"] }, " ": { models: ["x"] } }, "auto");
    expect(o.groups.map((g) => [g.id, g.models])).toEqual([
      ["auto", null],
      ["default", ["a", "img"]],
    ]);
    expect(o.source).toBe("model_catalog_fallback");
    expect(o.capabilities).toEqual({ groups_read: true, groups_write: false, models_read: false });
    expect(fallbackOptions({}, null).unavailable_reason).toBe("model_catalog_empty");
  });

  it("judges a key's compatibility with a model by its limits, then its groups", () => {
    const options = {
      available: true,
      groups: [
        { id: "a", description: null, ratio: null, models: ["m1"] },
        { id: "b", description: null, ratio: null, models: null },
      ],
    } as unknown as KeyOptions;
    expect(modelCompatibility(key({ model_limits_enabled: true, model_limits: "m2" }), "m1", options).tone).toBe("warn");
    expect(modelCompatibility(key({ group: '["b","a"]' }), "m1", options).text).toBe("首个候选分组：a。仍需验证工具协议和平台接入。");
    expect(modelCompatibility(key({ group: "b" }), "m1", options).text).toBe("部分分组缺少模型信息，兼容性尚未确认。");
    expect(modelCompatibility(key({ group: "a" }), "m9", options).tone).toBe("warn");
    expect(modelCompatibility(key({ group: "a" }), null, options).text).toBe("兼容性尚未确认，将由原生配置预检验证。");
  });
});

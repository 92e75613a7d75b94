// Personal keys as the pages see them: the record, its state, mask and quota
// texts, the group field, the editable subset, and the filters of a list.
import type {
  CredentialRef,
  GroupCatalog,
  KeyGroupOption,
  KeyOptions as GeneratedKeyOptions,
  UserKey,
  UserKeyPage,
} from "../../api/generated/commands";
import { formatTime } from "../../core/format";
import type { Snapshot } from "../../core/types";

// The records as the back end writes them; a user key's `key` is already masked.
export type { KeyGroupOption, UserKey, UserKeyPage } from "../../api/generated/commands";

export const EMPTY_PAGE: UserKeyPage = { page: 1, page_size: 20, total: 0, items: [] };
export const PAGE_SIZE = 20;

// The back end's options, or ones made here from the model catalog (`source` says so).
export type KeyOptions = GeneratedKeyOptions & { source?: "model_catalog_fallback" };

export type KeyState = "available" | "disabled" | "expired" | "exhausted" | "protected";

export const STATE_LABELS: Record<KeyState, string> = {
  available: "可用",
  disabled: "已停用",
  expired: "已过期",
  exhausted: "额度已用完",
  protected: "应用受保护",
};

export function nowSeconds(): number {
  return Math.floor(Date.now() / 1000);
}

export function keyState(k: UserKey, now = nowSeconds()): KeyState {
  if (k.application_binding_id !== 0 || k.application_id !== 0 || k.kind === "platform_application") return "protected";
  if (k.status === 3 || (k.expired_time > 0 && k.expired_time <= now)) return "expired";
  if (k.status === 4 || (!k.unlimited_quota && k.remain_quota <= 0)) return "exhausted";
  if (k.status !== 1) return "disabled";
  return "available";
}

export function usabilityReason(k: UserKey | null, writable: boolean, now = nowSeconds()): string | null {
  if (!writable) return "当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。";
  if (!k) return "请选择密钥。";
  const state = keyState(k, now);
  if (state !== "available") return `${STATE_LABELS[state]}，暂不能用于配置。`;
  return null;
}

const DOTS = "••••••••";

export function maskKey(text: string | null | undefined): string {
  if (typeof text !== "string") return DOTS;
  const chars = [...text];
  if (chars.length > 8) return chars.slice(0, 3).join("") + DOTS + chars.slice(-4).join("");
  return DOTS;
}

// Every record is masked as it arrives, before it is kept or shown.
export function maskRecord<T extends { key?: string | null }>(k: T): T {
  return { ...k, key: maskKey(k.key) };
}

export function quotaText(quota: number, quotaPerUnit: number): string {
  if (quotaPerUnit > 0) {
    const value = quota / quotaPerUnit;
    return "$" + new Intl.NumberFormat("zh-CN", { maximumFractionDigits: 6 }).format(value);
  }
  return `${quota} 原始额度单位`;
}

export function timeText(seconds: number, expiry = false): string {
  if (!(seconds > 0)) return expiry ? "永不过期" : "暂无记录";
  return formatTime(seconds);
}

// The group field: no group, one id, or a JSON array of ids in priority order.
export type GroupField = { valid: true; groups: string[] } | { valid: false; raw: string };

export const GROUP_INVALID = "无法解析现有分组设置；已保留原值，请在平台控制台确认后再修改。";
export const GROUP_BLANK_OR_REPEATED = "分组不能为空或重复。";

export function parseGroups(text: string): GroupField {
  const trimmed = text.trim();
  if (trimmed === "") return { valid: true, groups: [] };
  if (!trimmed.startsWith("[")) return { valid: true, groups: [text] };
  try {
    const value: unknown = JSON.parse(trimmed);
    if (!Array.isArray(value)) return { valid: false, raw: text };
    const seen = new Set<string>();
    for (const g of value) {
      if (typeof g !== "string" || g.trim() === "" || seen.has(g)) return { valid: false, raw: text };
      seen.add(g);
    }
    return { valid: true, groups: value as string[] };
  } catch {
    return { valid: false, raw: text };
  }
}

export function writeGroups(groups: string[]): string {
  const seen = new Set<string>();
  for (const g of groups) {
    if (g.trim() === "" || seen.has(g)) throw new Error(GROUP_BLANK_OR_REPEATED);
    seen.add(g);
  }
  if (groups.length === 0) return "";
  if (groups.length === 1) return groups[0];
  return JSON.stringify(groups);
}

export type EditableKey = Pick<
  UserKey,
  | "id"
  | "name"
  | "status"
  | "expired_time"
  | "remain_quota"
  | "unlimited_quota"
  | "model_limits_enabled"
  | "model_limits"
  | "allow_ips"
  | "group"
  | "cross_group_retry"
>;

export function editableSubset(k: EditableKey): EditableKey {
  return {
    id: k.id,
    name: k.name,
    status: k.status,
    expired_time: k.expired_time,
    remain_quota: k.remain_quota,
    unlimited_quota: k.unlimited_quota,
    model_limits_enabled: k.model_limits_enabled,
    model_limits: k.model_limits,
    allow_ips: k.allow_ips,
    group: k.group,
    cross_group_retry: k.cross_group_retry,
  };
}

export function differsOnServer(a: EditableKey, b: EditableKey): boolean {
  return JSON.stringify(editableSubset(a)) !== JSON.stringify(editableSubset(b));
}

export const NEW_KEY: Omit<EditableKey, "id" | "status"> = {
  name: "",
  expired_time: -1,
  remain_quota: 0,
  unlimited_quota: true,
  model_limits_enabled: false,
  model_limits: "",
  allow_ips: null,
  group: "",
  cross_group_retry: false,
};

// Cross-group retry is offered only where the platform's policy allows it for these groups.
export function retryOffered(groups: string[], options: KeyOptions | null): boolean {
  if (!options) return false;
  if (groups.length > 1) return options.policy.retry_with_multiple_groups;
  return (
    groups.length === 1 &&
    options.policy.auto_group !== null &&
    groups[0] === options.policy.auto_group &&
    options.policy.retry_with_auto_group
  );
}

// Whether a key's groups allow the retry switch after a change of groups:
// it is switched off when the new groups no longer offer it, and kept as the
// key has it otherwise (also where the policy cannot tell).
export function retryAfterGroupChange(retry: boolean, groups: string[], options: KeyOptions | null): boolean {
  return retry && retryOffered(groups, options);
}

export const GROUP_PERMISSION_UNCONFIRMED = "暂时无法确认密钥权限，请重新授权或稍后重试。";
export const GROUP_REQUIRED = "请选择至少一个平台提供的分组。";

// What stops a new key's groups from being saved. The deployment's default
// (no key options at all) and the model catalog's groups leave the check of
// the permission to the platform.
export function groupError(group: string, options: KeyOptions | null, creating: boolean, defaultCreation: boolean): string | null {
  if (!creating || defaultCreation) return null;
  const fallback = options?.source === "model_catalog_fallback";
  if (!fallback && (!options?.available || !options.capabilities.groups_write)) return GROUP_PERMISSION_UNCONFIRMED;
  const field = parseGroups(group);
  if (options?.available && !options.policy.allow_empty_group && field.valid && field.groups.length === 0) return GROUP_REQUIRED;
  return null;
}

// Lists and caches belong to one account; everything of another is dropped.
export function identityKey(snap: Snapshot | null): string {
  if (!snap) return "[]";
  return JSON.stringify([
    snap.settings.issuer ?? null,
    snap.settings.client_id ?? null,
    snap.account_subject,
    snap.username,
    snap.signed_in,
    snap.user_key_read_available,
    snap.user_key_write_available,
  ]);
}

export function cacheable(snap: Snapshot | null): boolean {
  return !!snap && !!snap.account_subject && !!snap.settings.issuer && !!snap.settings.client_id;
}

export interface KeyFilter {
  search: string;
  status: "all" | KeyState;
  group: string;
}

export const NO_FILTER: KeyFilter = { search: "", status: "all", group: "" };

export function searching(f: KeyFilter): boolean {
  return f.search.trim() !== "" || f.status !== "all" || f.group !== "";
}

export function groupChoices(keys: UserKey[]): string[] {
  const out: string[] = [];
  for (const k of keys) {
    if (keyState(k) === "protected") continue;
    const g = parseGroups(k.group);
    if (g.valid) for (const id of g.groups) if (!out.includes(id)) out.push(id);
  }
  return out;
}

export function filterKeys(keys: UserKey[], f: KeyFilter, page: number, now = nowSeconds()): UserKey[] {
  let rows = keys.filter((k) => keyState(k, now) !== "protected");
  if (searching(f)) rows = rows.slice(0, page * PAGE_SIZE);
  const needle = f.search.trim().toLowerCase();
  return rows.filter((k) => {
    if (needle && !k.name.toLowerCase().includes(needle)) return false;
    if (f.status !== "all" && keyState(k, now) !== f.status) return false;
    if (f.group) {
      const g = parseGroups(k.group);
      if (!g.valid || !g.groups.includes(f.group)) return false;
    }
    return true;
  });
}

// Local bindings that use a key: providers bound to it and tools whose applied binding names it.
export interface ProviderRecord {
  name: string;
  platform?: { key_id?: number | null; issuer?: string | null; subject?: string | null } | null;
}

// A provider by its own name (which the page cuts in its sentence), a tool by the program's.
export interface AffectedBinding {
  name: string;
  provider: boolean;
}

export function affectedBindings(
  snap: Snapshot,
  source: "user" | "cli",
  keyId: number,
  providers: ProviderRecord[],
): AffectedBinding[] {
  const issuer = snap.settings.issuer ?? null;
  const subject = snap.account_subject;
  const out: AffectedBinding[] = [];
  if (source === "user") {
    for (const p of providers) {
      const b = p.platform;
      if (b && b.key_id === keyId && b.issuer === issuer && b.subject === subject) out.push({ name: p.name, provider: true });
    }
  }
  const agents = (snap.settings.agents ?? {}) as Record<string, { applied_binding?: { credential_ref?: Record<string, unknown> } | null }>;
  for (const [agent, state] of Object.entries(agents)) {
    const ref = state?.applied_binding?.credential_ref;
    if (!ref) continue;
    if (ref.source === source && Number(ref.id) === keyId && ref.issuer === issuer && ref.subject === subject)
      out.push({ name: agent === "claude_code" ? "Claude Code" : agent === "codex" ? "Codex" : agent, provider: false });
  }
  return out;
}

// Where the deployment offers no key options, the model catalog's groups
// stand in: each group id with the union of its model lists, the automatic
// group first when the site has one.
export type ModelCatalog = Record<string, Partial<GroupCatalog>>;

export function autoGroupForSite(siteId: string | null | undefined): string | null {
  return siteId === "morvane" || siteId === "veskapi" ? "auto" : null;
}

export function fallbackOptions(catalog: ModelCatalog, autoGroup: string | null): KeyOptions {
  const groups: KeyGroupOption[] = [];
  for (const [id, entry] of Object.entries(catalog ?? {})) {
    if (id.trim() === "") continue;
    const models = [
      ...new Set([...(entry?.models ?? []), ...(entry?.image_generation_models ?? []), ...(entry?.video_generation_models ?? [])]),
    ];
    groups.push({ id, name: null, description: null, ratio: null, models });
  }
  if (autoGroup && !groups.some((g) => g.id === autoGroup))
    groups.unshift({ id: autoGroup, name: null, description: "自动选择可用线路与分组", ratio: null, models: null });
  return {
    available: groups.length > 0,
    schema_version: 1,
    scope: "personal_keys",
    groups,
    models: [],
    policy: { allow_empty_group: false, auto_group: autoGroup, retry_with_multiple_groups: false, retry_with_auto_group: false },
    capabilities: { groups_read: groups.length > 0, groups_write: false, models_read: false },
    unavailable_reason: groups.length > 0 ? null : "model_catalog_empty",
    source: "model_catalog_fallback",
  };
}

// What the key picker hands back.
export interface CredentialSelection {
  credentialRef: CredentialRef;
  key: UserKey | null;
  name: string;
  mask: string;
  groups: string[];
}

export type Compatibility = { tone: "warn" | "info"; text: string };

// Whether a key can serve a model, as far as its limits and groups tell.
export function modelCompatibility(k: UserKey, model: string | null, options: KeyOptions | null): Compatibility {
  const limits = k.model_limits.split(",").map((m) => m.trim()).filter(Boolean);
  if (model && k.model_limits_enabled && !limits.includes(model))
    return { tone: "warn", text: "此密钥的模型限制不包含该模型。 可以先选择此密钥，再更改模型或使用自动选择。" };
  const field = parseGroups(k.group);
  if (!model || !options?.available || !field.valid || field.groups.length === 0)
    return { tone: "info", text: "兼容性尚未确认，将由原生配置预检验证。" };
  const known = new Map(options.groups.map((g) => [g.id, g]));
  const first = field.groups.find((g) => known.get(g)?.models?.includes(model));
  if (first) return { tone: "info", text: `首个候选分组：${first}。仍需验证工具协议和平台接入。` };
  if (field.groups.some((g) => !known.has(g) || known.get(g)?.models == null))
    return { tone: "info", text: "部分分组缺少模型信息，兼容性尚未确认。" };
  return { tone: "warn", text: "当前分组的模型目录未包含该模型。 可以先选择此密钥，再更改模型或使用自动选择。" };
}

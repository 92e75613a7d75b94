// The pure rules of the setup workflow: the draft a task starts from, the
// multi-agent field, the result summary, and the request the draft becomes.
import type { CommandArgs, CommandResults } from "../api/generated/commands";
import { bannerText, type ErrorValue } from "./errors";
import { currentLine } from "./site";
import type { Snapshot } from "./types";
import { parseGroups } from "../views/keys/keyModel";

export type SetupTool = "codex" | "claude";
export type SetupMode = "switch" | "install-and-configure" | "install-only";
export type CredentialRef = CommandArgs["save_credential_selection"]["credentialRef"];
export type ConfigureRequest = CommandArgs["configure_agent"]["req"];
export type PreviewRequest = CommandArgs["preview_agent_config"]["req"];
export type BindingPreview = CommandResults["preview_agent_config"];
export type ApplyResult = CommandResults["apply_agent_config"];
export type UserKeyRecord = NonNullable<CommandResults["configure_agent"]["key"]>;

export interface ClaudeModelsDraft {
  default: string;
  opus: string;
  sonnet: string;
  haiku: string;
}

export interface SetupDraft {
  tool: SetupTool;
  targets: SetupTool[];
  mode: SetupMode;
  credential: CredentialRef | null;
  key: UserKeyRecord | null;
  keyLabel: string;
  keyMask: string;
  model: string;
  modelAutomatic: boolean;
  claudeModels: ClaudeModelsDraft;
  lineId: string | null;
  fullAccess: boolean;
  makeDefault: boolean;
  codexMultiAgentEnabled: boolean;
  codexMaxThreads: string;
}

export const PRODUCTS: Readonly<Record<SetupTool, string>> = { codex: "Codex App", claude: "Claude Code" };

// Where the agents view says the Codex desktop app cannot exist (no Windows
// package manager to ask, as on Linux), Codex is its command-line client.
export function codexIsCli(view: { codex_desktop_available?: boolean } | null | undefined): boolean {
  return view?.codex_desktop_available === false;
}

// The product a setup task installs and connects on this system.
export function productOf(tool: SetupTool, view: { codex_desktop_available?: boolean } | null | undefined): string {
  return tool === "codex" && codexIsCli(view) ? "Codex CLI" : PRODUCTS[tool];
}

// The product a result's or a preview's agent names, else the agent itself.
export function agentProduct(agent: string): string {
  return PRODUCTS[agent as SetupTool] ?? agent;
}

export function settingsKey(tool: SetupTool): string {
  return tool === "claude" ? "claude_code" : "codex";
}

const SOURCE_WORDS: Readonly<Record<string, string>> = { user: "个人", cli: "应用专用" };

export function savedKeyLabel(ref: CredentialRef): string {
  const word = SOURCE_WORDS[ref.source] ?? "导入";
  return `已保存的${word}密钥${ref.id != null ? ` #${ref.id}` : ""}`;
}

// A saved credential is usable for a task only while it belongs to the
// signed-in account and site.
function usableCredential(snap: Snapshot, ref: CredentialRef | null | undefined): ref is CredentialRef {
  if (!ref || !snap.signed_in) return false;
  if (!["user", "cli", "external"].includes(ref.source)) return false;
  if (ref.issuer !== snap.settings.issuer) return false;
  return ref.subject === snap.account_subject || (ref.source === "external" && !ref.subject);
}

// The model a fresh task starts with: the applied one, the agent's, Codex's
// selection, else the published default.
export function draftModel(tool: SetupTool, snap: Snapshot): string {
  const state = snap.settings.agents?.[settingsKey(tool)] ?? null;
  const published = snap.desktop_config?.current?.config;
  const publishedModel = tool === "codex" ? published?.codex?.default_model : published?.claude?.default_model;
  return (
    state?.applied_binding?.model ||
    state?.model ||
    (tool === "codex" ? snap.settings.selection_model : null) ||
    publishedModel ||
    ""
  );
}

export function draftFromSnapshot(tool: SetupTool, snap: Snapshot, installed: boolean): SetupDraft {
  const key = settingsKey(tool);
  const state = snap.settings.agents?.[key] ?? null;
  const binding = state?.applied_binding ?? null;
  const saved = snap.settings.configuration_keys?.[key] ?? null;
  const credential = [saved, binding?.credential_ref].find((r) => usableCredential(snap, r)) ?? null;
  const model = draftModel(tool, snap);
  const codexState = snap.settings.agents?.codex ?? null;
  const multi = codexMultiAgentChoice(snap);
  const models = binding?.claude_models;
  return {
    tool,
    targets: [tool],
    mode: installed ? "switch" : "install-and-configure",
    credential: credential ? { ...credential } : null,
    key: null,
    keyLabel: credential ? savedKeyLabel(credential) : "",
    keyMask: "",
    model,
    modelAutomatic: true,
    claudeModels: models
      ? { default: models.default, opus: models.opus, sonnet: models.sonnet, haiku: models.haiku }
      : { default: model, opus: model, sonnet: model, haiku: model },
    lineId: snap.settings.pinned_line ?? null,
    fullAccess: codexState?.full_access ?? false,
    makeDefault: false,
    codexMultiAgentEnabled: multi.enabled,
    codexMaxThreads: multi.count,
  };
}

// Codex's saved multi-agent setting as the field shows it: on only when it
// was turned on, and then with its count; otherwise Codex's usual 8.
export function codexMultiAgentChoice(snap: Snapshot): { enabled: boolean; count: string } {
  const multi = snap.settings.agents?.codex?.codex_multi_agent ?? null;
  return multi?.enabled === true ? { enabled: true, count: String(multi.max_threads) } : { enabled: false, count: "8" };
}

export const MULTI_AGENT_INVALID = "请填写大于 0 的整数。";
export const MULTI_AGENT_TOO_LARGE = "数量超出 Codex 支持范围，请填写较小的正整数。";

export function multiAgentMessage(enabled: boolean, count: string): string | null {
  if (!enabled) return null;
  if (!/^\d+$/.test(count)) return MULTI_AGENT_INVALID;
  const n = Number(count);
  if (n < 1) return MULTI_AGENT_INVALID;
  if (n > 4294967295) return MULTI_AGENT_TOO_LARGE;
  return null;
}

export function multiAgentValue(enabled: boolean, count: string): { enabled: boolean; max_threads: number } {
  return { enabled, max_threads: enabled ? Number(count) : 8 };
}

// Codex is bound through its command-line client, whose line can be checked
// live; the desktop app reads the same configuration.
const CODEX_CLI_ONLY = true;

export function configureRequest(d: SetupDraft): ConfigureRequest {
  const model = d.model.trim();
  const req: ConfigureRequest = {
    target_tools: d.targets,
    credential_ref: d.credential,
    model: d.modelAutomatic ? null : model,
    preferred_model: d.modelAutomatic ? null : model || null,
    relay_line_id: d.lineId,
    make_default: d.makeDefault,
    full_access: d.fullAccess,
    codex_cli_only: CODEX_CLI_ONLY,
  };
  if (d.targets.includes("codex")) req.codex_multi_agent = multiAgentValue(d.codexMultiAgentEnabled, d.codexMaxThreads);
  if (!d.modelAutomatic && d.targets.includes("claude")) req.claude_models = claudeModelsOf(d);
  return req;
}

function claudeModelsOf(d: SetupDraft): ClaudeModelsDraft {
  const m = d.claudeModels;
  const fallback = d.model.trim();
  return {
    default: m.default || fallback,
    opus: m.opus || fallback,
    sonnet: m.sonnet || fallback,
    haiku: m.haiku || fallback,
  };
}

export function previewRequest(d: SetupDraft): PreviewRequest | null {
  if (!d.credential) return null;
  const req: PreviewRequest = {
    target_tools: d.targets,
    credential_ref: d.credential,
    model: d.model.trim(),
    relay_line_id: d.lineId,
    make_default: d.makeDefault,
    full_access: d.fullAccess,
    codex_cli_only: CODEX_CLI_ONLY,
  };
  if (d.targets.includes("codex")) req.codex_multi_agent = multiAgentValue(d.codexMultiAgentEnabled, d.codexMaxThreads);
  if (d.targets.includes("claude")) req.claude_models = claudeModelsOf(d);
  return req;
}

export type SummaryTone = "ok" | "warn" | "danger";
export interface ResultSummary {
  label: string;
  tone: SummaryTone;
  ok: boolean;
}

type Target = ApplyResult["targets"][number];

export function targetSucceeded(t: Target): boolean {
  if (t.status !== "success" || t.rollback !== "not_needed") return false;
  return t.agent === "codex" ? t.configuration_written : t.verified;
}

export function resultSummary(result: ApplyResult | null): ResultSummary {
  const targets = result?.targets ?? [];
  if (targets.some((t) => t.rollback === "failed")) return { label: "回滚失败，需要处理", tone: "danger", ok: false };
  const succeeded = targets.filter(targetSucceeded);
  if (targets.length > 0 && succeeded.length === targets.length)
    return {
      label: targets.every((t) => t.agent === "codex") ? "配置已保存" : "配置与验证完成",
      tone: "ok",
      ok: true,
    };
  if (succeeded.length > 0) return { label: "部分工具配置完成", tone: "warn", ok: false };
  if (targets.some((t) => t.rollback === "restored")) return { label: "验证未通过，已回滚", tone: "warn", ok: false };
  return { label: "配置未完成", tone: "danger", ok: false };
}

const OPERATION_UNFINISHED: ErrorValue = { code: "INTERNAL", message: "操作未完成，请重新检测后重试。" };

// A failure with a code as it is; anything else the fallback.
export function normaliseError(e: unknown, fallback: ErrorValue = OPERATION_UNFINISHED): ErrorValue {
  if (e && typeof e === "object" && typeof (e as { code?: unknown }).code === "string") return e as ErrorValue;
  return fallback;
}

// Why the platform's configuration could not be had, in the user's words
// (the platform's own text, English, stays in the details).
export function desktopConfigProblem(error: ErrorValue): string {
  const status = typeof error.params?.status === "number" ? error.params.status : null;
  if (error.code !== "DESKTOP_CONFIG_UNAVAILABLE") return bannerText(error).headline;
  if (status === 404) return "平台尚未发布桌面配置，可先安装工具，稍后再刷新。";
  if (status === 429) return "平台暂时限制了配置请求，请稍后再刷新。";
  if (status !== null) return `平台配置接口没有给出可用的结果（HTTP ${status}），请稍后再刷新。`;
  return "暂时无法从平台获取配置。请检查网络连接或代理设置后再刷新。";
}

export const SIGN_IN_CODES: ReadonlySet<string> = new Set([
  "AUTH_FAILED",
  "SESSION_EXPIRED",
  "SESSION_REVOKED",
  "SCOPE_RECONSENT_REQUIRED",
]);

// Claude Code's facts before connecting: who, which model, which line.
export function claudeFacts(snap: Snapshot, d: SetupDraft): { account: string; model: string; line: string } {
  const account = snap.signed_in ? snap.display_name || snap.username || "已登录" : "开始后登录";
  const model = d.modelAutomatic
    ? d.model
      ? `${d.model} · 自动匹配`
      : "自动选择可用模型"
    : d.model.trim() || "请填写模型 ID";
  return { account, model, line: currentLine(snap, d.lineId)?.display_name ?? "当前默认线路" };
}

// The group order of a picked key as the preview states it.
export function groupOrderText(key: { group: string } | null): string {
  if (!key) return "由原生服务验证，未提供可编辑元数据";
  const field = parseGroups(key.group);
  if (!field.valid) return "现有分组格式无法解析，已保留服务器原值";
  if (field.groups.length === 0) return "由服务器策略决定";
  return field.groups.map((g, i) => `${i + 1}. ${g}`).join(" → ");
}

// Where "打开下载页" leads: the Codex App's store page, unless Node.js is what is missing.
export const CODEX_STORE_PAGE = "https://apps.microsoft.com/detail/9PLM9XGG6VKS";
export const NODE_DOWNLOAD_PAGE = "https://nodejs.org/zh-cn/download";

export function downloadPage(
  tool: SetupTool,
  errorCode: string | null | undefined,
  stage: string,
  nodePage: string | null | undefined,
): string {
  if (tool === "codex" && errorCode !== "NODE_INSTALL_REQUIRED" && stage !== "manual-handoff") return CODEX_STORE_PAGE;
  return nodePage || NODE_DOWNLOAD_PAGE;
}

// The agent launch_agent starts for a tool name, or null for a name it does not know.
export function launchTarget(agent: string): "codex" | "claude" | null {
  if (agent === "codex") return "codex";
  if (agent === "claude" || agent === "claude_code") return "claude";
  return null;
}

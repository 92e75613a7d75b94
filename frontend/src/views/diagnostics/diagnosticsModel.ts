// What the diagnostics view decides on its own: the check rows of the local
// environment and of Codex's configuration, the attention summary, the
// confirmed Codex binding, the words of the connection check's verdicts, and
// the reading of the final diagnostics (line categories, whether a result
// speaks for the applied binding, when the switch to a recommendation is offered).
import type {
  AgentsView,
  AppliedBinding,
  CodexConnectionReport,
  FinalDiagnostics,
} from "../../api/generated/commands";
import type { Snapshot } from "../../core/types";

// "fact": a value read, not judged.
export type Tone = "ok" | "warn" | "danger" | "muted" | "fact";

export interface CheckRow {
  label: string;
  value: string;
  tone: Tone;
  detail?: string[];
  next?: { text: string; route: string };
}

const CODEX_SETUP = "/tools/codex/setup";

// Trimmed, without trailing slashes and one trailing "/v1".
export function normalisedAddress(address: string | null | undefined): string {
  let a = (address ?? "").trim().replace(/\/+$/, "");
  if (a.endsWith("/v1")) a = a.slice(0, -3);
  return a.replace(/\/+$/, "");
}

export function addressesMatch(a: string | null | undefined, b: string | null | undefined): boolean {
  return normalisedAddress(a) === normalisedAddress(b);
}

// The applied Codex binding when the user confirmed it for this account.
export function confirmedCodexBinding(snap: Snapshot): AppliedBinding | null {
  const state = snap.settings.agents?.codex;
  const binding = state?.applied_binding ?? null;
  if (!state?.connected || !binding) return null;
  const ref = binding.credential_ref;
  if (ref.issuer !== snap.settings.issuer) return null;
  if (ref.source === "external") {
    if (ref.subject && ref.subject !== snap.account_subject) return null;
  } else if (ref.source === "user" || ref.source === "cli") {
    if (!snap.signed_in || !snap.account_subject || ref.subject !== snap.account_subject) return null;
  }
  return binding;
}

export function environmentRows(view: AgentsView): CheckRow[] {
  // Where the desktop app cannot exist (no Windows package manager, as on
  // Linux), Codex is its CLI: that is the row, and only its absence needs work.
  const cli = view.codex_desktop_available === false;
  const app = cli ? view.codex : view.codex_desktop;
  const product = cli ? "Codex CLI" : "Codex App";
  const conflicts = view.env_conflicts;
  return [
    {
      label: product,
      value: app?.version ?? (app?.installed ? "已安装" : "未检测到"),
      tone: app?.installed ? "ok" : "warn",
      detail: cli ? ["Codex App 没有适用于此系统的版本，Codex CLI 与它共用配置。"] : undefined,
      next: app?.installed ? undefined : { text: `安装 ${product}`, route: CODEX_SETUP },
    },
    {
      label: "Claude Code",
      value: view.claude.version ?? (view.claude.installed ? "已安装" : "未检测到"),
      tone: view.claude.installed ? "ok" : "muted",
      next: view.claude.installed ? undefined : { text: "查看安装说明", route: "/tools/claude/setup" },
    },
    // The recovery tools' own reading of the home: the row says what they would refuse with.
    {
      label: "Codex 配置目录",
      value: !view.codex_home_usable ? "不可用" : view.codex_home_note ? "未就绪" : "可用",
      tone: !view.codex_home_usable ? "danger" : view.codex_home_note ? "warn" : "ok",
      detail: view.codex_home_note ? [view.codex_home_note] : undefined,
      next: view.codex_home_usable ? undefined : { text: "检查目录权限", route: CODEX_SETUP },
    },
    {
      label: "环境变量冲突",
      value: conflicts.length ? conflicts.map((c) => c.name).join("、") : "未发现",
      tone: conflicts.length ? "warn" : "ok",
      detail: conflicts.map((c) => `${c.name}=${c.masked_value}（来源：${c.source}）`),
      next: conflicts.length ? { text: "查看修复建议", route: "/tools" } : undefined,
    },
  ];
}

// A client's drift: its own entry, or for Codex the older overall flag.
export function drifted(view: AgentsView, client: "codex" | "claude"): boolean {
  const own = view.configuration_drift?.[client];
  if (typeof own === "boolean") return own;
  return client === "codex" ? view.drifted : false;
}

export function configRows(view: AgentsView, snap: Snapshot, binding: AppliedBinding | null): CheckRow[] {
  const config = view.codex_config;
  const auth = view.codex_auth;
  const readable = config.exists && !config.parse_error;
  const look = { text: "查看配置", route: CODEX_SETUP };
  const provider = config.model_provider;
  const providerKnown = readable && provider !== null;
  const providerMatches = providerKnown && provider === snap.site.codex_provider_id;
  const authOk = auth.exists && !auth.parse_error && (auth.has_api_key || config.provider_has_bearer);
  const rows: CheckRow[] = [
    {
      label: "Codex 配置文件",
      value: config.exists && config.parse_error ? "无法解析" : config.exists ? "可读取" : "未找到",
      tone: readable ? "ok" : "warn",
      detail: ["config.toml"],
      next: readable ? undefined : look,
    },
    {
      label: "模型提供方",
      value: !providerKnown ? "待检查配置" : providerMatches ? "与应用配置一致" : "与应用配置不一致",
      tone: !providerKnown ? "muted" : providerMatches ? "ok" : "warn",
      detail: [provider ?? "尚未设置"],
      next: providerKnown && !providerMatches ? look : undefined,
    },
    {
      label: "配置中的凭据引用",
      value: config.credential_missing ? "缺少所需凭据" : readable ? "已找到凭据配置" : "待检查配置",
      tone: config.credential_missing ? "danger" : readable ? "ok" : "muted",
      next: config.credential_missing ? { text: "更换密钥", route: CODEX_SETUP } : undefined,
    },
    {
      label: "认证文件",
      value: !auth.exists
        ? "未找到"
        : auth.parse_error
          ? "无法解析"
          : auth.has_api_key
            ? "存在全局 API 密钥"
            : config.provider_has_bearer
              ? "使用服务商专属密钥"
              : "未找到密钥",
      tone: authOk ? "ok" : "warn",
      detail: ["Kavex 密钥保存在当前服务商配置中，避免旧会话发往 OpenAI"],
      next: auth.parse_error || !(auth.has_api_key || config.provider_has_bearer) ? look : undefined,
    },
    {
      label: "认证隔离",
      value: config.chatgpt_leak_risk ? "存在 ChatGPT 认证混用风险" : readable ? "未发现已知认证混用风险" : "待检查配置",
      tone: config.chatgpt_leak_risk ? "danger" : readable ? "ok" : "muted",
      next: config.chatgpt_leak_risk ? { text: "修复配置", route: CODEX_SETUP } : undefined,
    },
    {
      label: "受管配置变更",
      value: !view.managed.length ? "尚无受管文件记录" : drifted(view, "codex") ? "Codex 连接设置被修改" : "Codex 连接设置一致",
      tone: !view.managed.length ? "muted" : drifted(view, "codex") ? "warn" : "ok",
      detail: ["只检查连接所需的线路与认证设置"],
      next: view.managed.length && drifted(view, "codex") ? { text: "查看配置与备份", route: "/tools" } : undefined,
    },
  ];
  if (binding) {
    const known = readable && !!config.provider_base_url;
    const same = known && addressesMatch(binding.relay_base_url, config.provider_base_url);
    rows.push({
      label: "已应用线路与本地配置",
      value: !known ? "待检查配置" : same ? "线路一致" : "线路不一致",
      tone: !known ? "muted" : same ? "ok" : "warn",
      detail: [config.provider_base_url ?? "尚未设置"],
      next: !readable || (known && !same) ? { text: "重新配置", route: CODEX_SETUP } : undefined,
    });
  }
  return rows;
}

export function summaryText(rows: CheckRow[], claudeDrifted: boolean): string {
  const attention = rows.filter((r) => r.tone === "warn" || r.tone === "danger").length + (claudeDrifted ? 1 : 0);
  const fine = rows.filter((r) => r.tone === "ok").length;
  return attention ? `发现 ${attention} 项需要处理，${fine} 项正常。` : `全部 ${fine} 项正常。`;
}

// "12月19日 10:05:03"; "尚未检测" without a time.
export function checkedAt(time: Date | null | undefined): string {
  if (!time) return "尚未检测";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${time.getMonth() + 1}月${time.getDate()}日 ${p(time.getHours())}:${p(time.getMinutes())}:${p(time.getSeconds())}`;
}

const TLS_WORDS: Record<string, { value: string; tone: Tone }> = {
  valid: { value: "通过", tone: "ok" },
  unknown_issuer: { value: "证书链无法验证到可信根", tone: "danger" },
  hostname_mismatch: { value: "证书域名不匹配", tone: "danger" },
  expired: { value: "证书已过期或尚未生效", tone: "danger" },
  connection_failed: { value: "连接未通过", tone: "danger" },
};

const CREDENTIAL_WORDS: Record<string, string> = {
  experimental_bearer_token: "配置中的 Bearer 令牌",
  env_key: "环境变量中的密钥",
  auth_json: "auth.json 中的 API 密钥",
};

// The facts the diagnosis read and the verdicts of the strict checks.
export function connectionRows(report: CodexConnectionReport): CheckRow[] {
  const rows: CheckRow[] = [];
  if (report.home)
    rows.push({
      label: "Codex 目录",
      value: report.home,
      tone: report.recovery_home_matches || !report.provider_id ? "fact" : "warn",
      detail: report.provider_id && !report.recovery_home_matches ? ["与当前用户环境的 CODEX_HOME 不一致"] : undefined,
    });
  if (!report.provider_id) return rows;
  rows.push({
    label: "服务商",
    value: report.provider_id,
    tone: "fact",
    detail: report.profile ? [`profile：${report.profile}`] : undefined,
  });
  rows.push({
    label: "接口地址",
    value: report.endpoint ?? "",
    tone: "fact",
    detail: report.query_names.length ? [`查询参数：${report.query_names.join("、")}`] : undefined,
  });
  rows.push({
    label: "请求头",
    value: report.header_names.length ? report.header_names.join("、") : "无",
    tone: "fact",
    detail: ["只列出名称，不显示内容"],
  });
  rows.push({
    label: "凭据",
    value: report.credential_source ? (CREDENTIAL_WORDS[report.credential_source] ?? report.credential_source) : "未找到凭据",
    tone: report.credential_source ? "ok" : "warn",
  });
  rows.push({
    label: "CA 文件",
    value: report.ca_path ?? "未设置（使用系统根证书）",
    tone: "fact",
    detail: report.user_ca_certificate ? [`用户环境 CODEX_CA_CERTIFICATE：${report.user_ca_certificate}`] : undefined,
  });
  const c = report.connection;
  if (!c) return rows;
  const tls = TLS_WORDS[c.tls_status] ?? { value: c.tls_status, tone: "warn" as Tone };
  rows.push({
    label: "严格 TLS",
    value: c.repair_available ? "缺少中间证书，可修复" : tls.value,
    tone: c.repair_available ? "warn" : tls.tone,
    detail: c.message && c.message !== c.detail ? [c.detail, c.message] : [c.detail],
  });
  const wss = c.wss_status;
  rows.push({
    label: "WSS 握手",
    value: wss === "verified" ? "通过" : wss === "not_checked" ? "未检测" : `未通过（HTTP ${wss.replace(/^http_/, "")}）`,
    tone: wss === "verified" ? "ok" : wss === "not_checked" ? "muted" : "warn",
    detail: ["仅验证升级握手，不发送生成请求或业务工具。"],
  });
  return rows;
}

export interface LineCategory {
  label: string;
  next: string;
  route: string;
  tone: "ok" | "warn" | "danger";
}

const LINE_CATEGORIES: Readonly<Record<string, LineCategory>> = {
  OK: { label: "模型目录与请求均通过", next: "查看线路", route: "/lines", tone: "ok" },
  API_KEY_INVALID: { label: "密钥认证失败", next: "更换密钥", route: "/keys", tone: "danger" },
  API_KEY_QUOTA_INSUFFICIENT: { label: "密钥额度不足", next: "查看密钥额度", route: "/keys", tone: "warn" },
  API_KEY_GROUP_OR_MODEL_UNAVAILABLE: {
    label: "令牌分组或模型不可用",
    next: "编辑分组与模型限制",
    route: "/keys",
    tone: "warn",
  },
  NETWORK_UNREACHABLE: { label: "网络不可达", next: "更换线路", route: "/lines", tone: "danger" },
  API_UPSTREAM_SATURATED: { label: "上游繁忙或请求限流", next: "检查其他线路", route: "/lines", tone: "warn" },
  API_MODELS_EMPTY: { label: "模型目录为空", next: "检查密钥与模型限制", route: "/keys", tone: "warn" },
  API_ERROR: { label: "接口请求未通过", next: "检查线路", route: "/lines", tone: "danger" },
};

export function lineCategory(category: string): LineCategory {
  return LINE_CATEGORIES[category] ?? { label: "检测结果需要确认", next: "查看线路", route: "/lines", tone: "warn" };
}

// A result speaks for the applied binding only when it checked its model at its address.
export function resultMatchesBinding(result: FinalDiagnostics, binding: AppliedBinding): boolean {
  return (
    result.model === binding.model && !!result.current_base_url && addressesMatch(result.current_base_url, binding.relay_base_url)
  );
}

export function retryOffered(result: FinalDiagnostics, binding: AppliedBinding, appInstalled: boolean): boolean {
  return (
    appInstalled &&
    resultMatchesBinding(result, binding) &&
    !result.ok &&
    (result.auth.has_api_key || result.config.provider_has_bearer) &&
    !!result.recommendation &&
    !result.recommended_retry_applied
  );
}

// Codex as the final diagnostics check it: the desktop app, or its CLI where
// the desktop app cannot exist.
export function codexInstalled(view: AgentsView): boolean {
  return view.codex_desktop_available ? !!view.codex_desktop?.installed : view.codex.installed;
}

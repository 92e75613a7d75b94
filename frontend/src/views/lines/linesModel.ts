// The lines page's rules that need no page: labels, the fastest measured
// line, what a switch target's outcome says, the scope snapshot of the
// connected tools, and the bars of the probe chart.

export interface Measurement {
  line_id: string;
  base_url: string;
  status: string;
  ok: boolean;
  tcp_ms: number | null;
  http_ms: number | null;
  samples: { ok: boolean }[];
  error: string | null;
  at: string;
}

export interface CredentialRefLike {
  source: string;
  id?: number | null;
}

export interface BindingLike {
  credential_ref?: CredentialRefLike | null;
  model?: string | null;
  relay_base_url?: string | null;
  configuration_fingerprint?: string | null;
}

export interface AgentStateLike {
  connected?: boolean;
  applied_binding?: BindingLike | null;
}

export interface TargetResult {
  agent: string;
  status: string;
  configuration_written: boolean;
  verified: boolean;
  rollback: string;
  error: unknown;
}

export const trimSlashes = (s: string) => s.replace(/\/+$/, "");

export function regionBadge(line: { id: string; region?: string | null }): string {
  const fixed: Record<string, string> = { main: "CN", cdn: "GLOBAL", us: "US", hk: "HK" };
  return fixed[line.id] ?? (line.region || "API");
}

const TOOL_LABELS: Record<string, string> = {
  codex: "Codex App / CLI",
  claude: "Claude Code",
  claude_code: "Claude Code",
  workbuddy: "WorkBuddy",
  gemini: "Gemini CLI",
  claude_desktop: "Claude Desktop",
};
export const toolLabel = (id: string) => TOOL_LABELS[id] ?? id;

export function setupRoute(tool: string): string {
  if (tool === "codex") return "/tools/codex/setup";
  if (tool === "claude" || tool === "claude_code") return "/tools/claude/setup";
  return "/tools";
}

export function credentialText(ref: CredentialRefLike | null | undefined): string {
  if (!ref) return "缺少已应用凭据记录";
  const idPart = ref.id === null || ref.id === undefined ? "本机凭据" : `#${ref.id}`;
  if (ref.source === "user") return `个人密钥 ${idPart}`;
  if (ref.source === "cli") return `应用托管密钥 ${idPart}`;
  if (ref.source === "external") return "导入的本机凭据";
  return "未知凭据类型";
}

// The connected tools, "claude_code" shown as "claude", in key order.
export function connectedTools(agents: Record<string, AgentStateLike> | undefined | null) {
  return Object.entries(agents ?? {})
    .filter(([, s]) => s?.connected)
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([key, s]) => ({ agent: key === "claude_code" ? "claude" : key, binding: s.applied_binding ?? null }));
}

// What the preview covered: each tool and its binding, as one text.
export function scopeSnapshot(agents: Record<string, AgentStateLike> | undefined | null): string {
  return JSON.stringify(
    connectedTools(agents).map(({ agent, binding }) => ({
      agent,
      binding: binding
        ? {
            credential_ref: binding.credential_ref ?? null,
            model: binding.model ?? null,
            relay: binding.relay_base_url ?? null,
            fingerprint: binding.configuration_fingerprint ?? null,
          }
        : null,
    })),
  );
}

export function fastestLine(results: Record<string, Measurement>, measuring: Set<string>): string | null {
  let best: Measurement | null = null;
  for (const r of Object.values(results)) {
    if (measuring.has(r.line_id) || !r.ok || r.status !== "healthy" || r.http_ms === null) continue;
    if (!best || r.http_ms < (best.http_ms as number)) best = r;
  }
  return best ? best.line_id : null;
}

export function measurementState(r: Measurement | undefined, measuring: boolean): string {
  if (measuring) return "正在测量 3 次请求";
  if (!r) return "未测速";
  if (r.status === "healthy" && r.ok) return "连接正常";
  if (r.status === "failed" || !r.ok) return "连接失败";
  return "部分请求失败";
}

export function measuredAt(at: string | undefined): string {
  if (!at) return "尚未检测";
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return "检测时间不可用";
  const two = (n: number) => String(n).padStart(2, "0");
  return `测于 ${d.getMonth() + 1}月${d.getDate()}日 ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function targetSucceeded(t: TargetResult): boolean {
  return t.status === "success" && t.configuration_written && t.verified && t.rollback !== "failed" && !t.error;
}

export function targetText(t: TargetResult): string {
  if (t.rollback === "failed") return "恢复失败，需要处理";
  if (targetSucceeded(t)) return "配置已更新并通过验证";
  if (t.rollback === "restored") return "更新失败，已恢复操作前配置";
  if (t.configuration_written) return "配置已写入，验证未完成";
  return "未完成更新，配置未写入";
}

export interface ProbeSummaryLike {
  line_id: string;
  attempted: number;
  completed: number;
  failed: number;
  rate_limited: number;
  median_ttft_ms: number | null;
  p95_ttft_ms: number | null;
  recommendation: string | null;
}

export interface ChartBar {
  lineId: string;
  name: string;
  median: number | null;
  p95: number | null;
  successShare: number | null; // 0..1 of the samples judged
  width: number; // 0..1 of the slowest bar
  recommended: boolean;
}

// One bar per probed line, in the site's order: the median time to the first
// text against the slowest line's, and the share of samples that completed.
export function chartBars(
  summaries: ProbeSummaryLike[],
  names: Record<string, string>,
  order: string[],
): ChartBar[] {
  const rank = (id: string) => {
    const i = order.indexOf(id);
    return i < 0 ? order.length : i;
  };
  const sorted = [...summaries].sort((a, b) => rank(a.line_id) - rank(b.line_id));
  const slowest = Math.max(1, ...sorted.map((s) => s.p95_ttft_ms ?? s.median_ttft_ms ?? 0));
  return sorted.map((s) => {
    const judged = s.completed + s.failed + s.rate_limited;
    return {
      lineId: s.line_id,
      name: names[s.line_id] ?? s.line_id,
      median: s.median_ttft_ms,
      p95: s.p95_ttft_ms,
      successShare: judged > 0 ? s.completed / judged : null,
      width: s.median_ttft_ms === null ? 0 : s.median_ttft_ms / slowest,
      recommended: s.recommendation === s.line_id,
    };
  });
}

// A line switch's outcome as one note: what its card heads and says.
export function switchReport(name: string, targets: TargetResult[]): { tone: "ok" | "warn"; lines: string[] } {
  const ok = targets.filter(targetSucceeded).length;
  if (ok === targets.length)
    return {
      tone: "ok",
      lines: [
        "线路更新完成",
        `已切换到“${name}”。${targets.length > 0 ? "请重开 Codex App 或启动 Claude Code 的新会话。" : "下次配置工具时将使用此线路。"}`,
      ],
    };
  return {
    tone: "warn",
    lines: [
      "线路更新未全部完成",
      `${ok} 个工具成功，${targets.length - ok} 个工具未完成。默认线路未更新，请检查工具配置。`,
      ...targets.map((t) => `${toolLabel(t.agent)}：${targetText(t)}`),
      ...(targets.some((t) => t.rollback === "failed") ? ["部分配置恢复失败，请在诊断与维护中检查并恢复操作前配置。"] : []),
    ],
  };
}

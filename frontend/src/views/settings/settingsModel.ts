// The settings view's rules: the recovery lines in Chinese, which providers
// have an official balance interface, and the view's identity.
import { CLIENT_LABELS } from "../../core/clients";
import type { Snapshot } from "../../core/types";

export function recoveryLine(line: string): string {
  if (line === "codex config/auth restored to pre-connect originals") return "已将 Codex 配置和认证文件恢复到接入前的原始版本。";
  if (line === "codex site provider removed from config.toml")
    return "已从 Codex 的 config.toml 移除本站的服务商和密钥（它们由旧版本写入，没有接入前的记录）。";
  if (line === "claude settings env reverted") return "已撤销 Claude Code 的受管环境配置。";
  if (line === "codex connection mode restored") return "已把 Codex 的接入模式恢复为进入前的配置。";
  if (line === "claude connection mode restored") return "已把 Claude Code 的接入模式恢复为进入前的配置。";
  const further = /^(gemini|claude_desktop|workbuddy|antigravity) config restored$/.exec(line);
  if (further) return `已恢复 ${CLIENT_LABELS[further[1]]} 的原始配置。`;
  const prefixes: Array<[string, string]> = [
    ["preserved user-modified binary ", "已保留由用户修改的程序："],
    ["removed ", "已移除受管程序："],
    ["already absent ", "程序已不存在："],
  ];
  for (const [english, chinese] of prefixes) if (line.startsWith(english)) return chinese + line.slice(english.length);
  return "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。";
}

// The official balance interfaces: DeepSeek, StepFun (two hosts), SiliconFlow (two hosts), OpenRouter and Novita.
export const BALANCE_HOSTS: ReadonlySet<string> = new Set([
  "api.deepseek.com",
  "api.stepfun.com",
  "api.stepfun.ai",
  "api.siliconflow.cn",
  "api.siliconflow.com",
  "openrouter.ai",
  "api.novita.ai",
]);

export function hasOfficialBalance(baseUrl: unknown): boolean {
  if (typeof baseUrl !== "string") return false;
  let url: URL;
  try {
    url = new URL(baseUrl);
  } catch {
    return false;
  }
  return url.protocol === "https:" && (url.port === "" || url.port === "443") && BALANCE_HOSTS.has(url.hostname);
}

export function viewIdentity(snap: Snapshot): string {
  const who = snap.account_subject || snap.username || "";
  return `${snap.settings?.issuer ?? ""}:${who}:${snap.signed_in}`;
}

export type ThemeChoice = "light" | "dark" | "system";
export function themeChoice(theme: string | null | undefined): ThemeChoice {
  return theme === "light" || theme === "dark" ? theme : "system";
}

export function defaultKeyText(snap: Snapshot): string {
  if (snap.settings?.cli_key_masked) return snap.settings.cli_key_masked;
  return snap.has_cli_key ? "已保存" : "未设置";
}

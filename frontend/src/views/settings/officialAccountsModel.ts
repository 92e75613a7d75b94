// The official accounts panel's rules: how long to wait before a poll, when a
// device flow has run out, when a model may be saved, and how an account is
// named and described.
import type { OfficialAccountView } from "../../api/generated/commands";

export type OfficialKind = "codex" | "copilot";

// A poll waits the interval the back end gave, and at least a second.
export function pollDelayMs(intervalSeconds: number): number {
  return Math.max(1, Number.isFinite(intervalSeconds) ? intervalSeconds : 1) * 1000;
}

export function flowExpired(expiresAt: number, nowMs: number = Date.now()): boolean {
  return nowMs / 1000 >= expiresAt;
}

// Saved trimmed; an unchanged or blank model cannot be saved.
export function modelToSave(edited: string | undefined, saved: string): string | null {
  const model = (edited ?? "").trim();
  return model !== "" && model !== saved ? model : null;
}

export function accountTitle(account: Pick<OfficialAccountView, "kind" | "label">): string {
  return `${account.kind === "codex" ? "ChatGPT" : "GitHub Copilot"} · ${account.label}`;
}

export function accountHint(account: Pick<OfficialAccountView, "kind" | "imported">): string {
  const base =
    account.kind === "codex"
      ? "ChatGPT 会员目前仅接入原生 Codex Responses 流式请求，完整保留原生协议状态；跨协议请选其他服务商。"
      : "Copilot 使用 Chat 接口，可由代理转换为其他客户端协议；模型需支持 Chat Completions。";
  return account.imported
    ? `${base} 此记录只跟随当前 Codex CLI 凭据，不轮换其 refresh token；过期请在 CLI 登录刷新，或改用独立设备授权。`
    : base;
}

// The rules of the Codex recovery tool: the status it shows and how, the
// labels of findings, checks and backups, the backup that stays selected, and
// the state as it reads once Codex has been reopened.
import type { CodexRecoveryState, RecoveryBackup } from "../../api/generated/commands";
import type { Report } from "../../components/Basics";
import { keepRestorable, repairTime } from "../migration/legacyRepairModel";

const STATUS_LABELS: Readonly<Record<string, string>> = {
  diagnosed: "检测完成",
  configuration_saved: "配置已保存",
  waiting_restart: "等待重启",
  verified: "验证成功",
  needs_attention: "仍有问题待处理",
  restored: "备份已恢复",
  unchanged: "无需修改",
};

const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  tls: "连接证书",
  history: "聊天历史",
  configuration: "配置",
  runtime: "运行状态",
};

const CHECK_LABELS: Readonly<Record<string, string>> = { passed: "通过", failed: "未通过", skipped: "未验证" };

export const statusLabel = (status: string): string => STATUS_LABELS[status] ?? status;
export const categoryLabel = (category: string): string => CATEGORY_LABELS[category] ?? category;
export const checkLabel = (status: string): string => CHECK_LABELS[status] ?? status;

export interface ShownStatus {
  status: string;
  label: string;
  positive: boolean;
}

// A failed check outweighs what the back end concluded, and a verification
// that still waits for a restart is not a success yet.
export function shownStatus(state: CodexRecoveryState): ShownStatus {
  const failed = state.verification.some((c) => c.status === "failed");
  const status = failed
    ? "needs_attention"
    : state.status === "verified" && state.restart_required
      ? "waiting_restart"
      : state.status;
  return { status, label: statusLabel(status), positive: status === "verified" && !failed && !state.restart_required };
}

// The note over the tool's details: its status, and the wait for a restart.
export function recoveryReport(state: CodexRecoveryState): Report {
  const shown = shownStatus(state);
  const tone = shown.positive ? "ok" : shown.status === "needs_attention" || shown.status === "waiting_restart" ? "warn" : "info";
  const restart = state.restart_required ? ["等待重启：请保存工作并完全退出 Codex，再从这里打开，继续原来的聊天。"] : [];
  return { tone, lines: [shown.label, ...restart] };
}

export function keptRecoverySelection(backups: readonly RecoveryBackup[], selected: string | null): string | null {
  return keepRestorable(backups, selected, (b) => b.restorable);
}

export function recoveryBackupLabel(backup: RecoveryBackup): string {
  const kind = backup.id.startsWith("tls:") ? "证书配置" : "聊天历史";
  return `${repairTime(backup.created_at)} · ${kind}` + (backup.restorable ? "" : " · 已还原或不可恢复");
}

// Codex was started with the saved configuration: nothing waits for a restart
// any more, and the summary no longer describes what is on screen.
export function afterReopen(state: CodexRecoveryState): CodexRecoveryState {
  const status = state.status === "waiting_restart" || state.status === "configuration_saved" ? "diagnosed" : state.status;
  return { ...state, status, restart_required: false, running_processes: ["Codex"], report: "" };
}

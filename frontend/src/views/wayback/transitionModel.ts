// What the conversation migration dialog and the quick official switch show:
// the two directions, the check's answer, the move's report and the switch's
// result, as words. The dialogs only keep state and call the back end.
import type {
  MigrationRecoveryStatus,
  OfficialSwitchResult,
  RecoverReport,
} from "../../api/generated/commands";
import type { ErrorValue } from "../../core/errors";
import { afterChinese } from "../../core/format";
import type { NoteTone } from "../../components/Basics";

export type Direction = "site" | "official";

export function targetName(direction: Direction, site: string): string {
  return direction === "site" ? site : "官方会员";
}

export function directionChoices(site: string): { id: Direction; label: string; hint: string }[] {
  return [
    { id: "site", label: `其他供应商 → ${site}`, hint: `使用助手中已连接的 ${site} API。` },
    { id: "official", label: `${site} → 官方会员`, hint: "使用 Codex 中的 ChatGPT 会员登录。" },
  ];
}

export const TARGET_CHANGED: ErrorValue = Object.freeze({
  code: "CONFIG_AMBIGUOUS",
  message: "迁移目标已变化，请重新检查。",
}) as ErrorValue;

// A check answer for another direction than the one asked is refused: the
// dialog would otherwise offer a move it did not check.
export function checkedFor(direction: Direction, status: MigrationRecoveryStatus): MigrationRecoveryStatus | ErrorValue {
  return status.target === direction ? status : TARGET_CHANGED;
}

export function canStart(direction: Direction, status: MigrationRecoveryStatus | null): boolean {
  return !!status && status.target === direction && status.can_migrate && status.running_processes.length === 0;
}

export const ISSUE_LABELS: Record<string, string> = {
  MALFORMED_SESSION: "记录格式不完整",
  UNSUPPORTED_HISTORY_SCHEMA: "历史索引格式暂不支持",
  UNSUPPORTED_MODEL_SCHEMA: "模型偏好格式暂不支持，请更新 Codex",
  HISTORY_SOURCE_CONFLICT: "历史文件关联需确认",
  INCOMPLETE_ROLLOUT: "历史文件内容不完整",
  HISTORY_LINEAGE_DEPENDENCY: "分页或关联历史需处理",
  CONCURRENT_CHANGE: "记录在处理时发生变化",
  THREAD_WRITE_FAILED: "部分写入失败，已还原",
  THREAD_ROLLBACK_INCOMPLETE: "记录发生变化，需进一步检查",
  UNREADABLE_INDEX: "历史索引无法读取",
  INDEX_BUSY: "索引被其他程序占用",
  UNSUPPORTED_FILE: "记录格式暂不支持",
  OPERATION_PAUSED: "Codex 启动，已暂停",
  CONFIG_CHANGED: "配置变化，已暂停",
  MISSING_ROLLOUT: "会话文件不存在",
  COMPRESSED_ROLLOUT: "压缩会话未迁移",
  UNREADABLE_SESSION: "目录无法读取",
};

const PAUSING = ["OPERATION_PAUSED", "CONFIG_CHANGED", "THREAD_ROLLBACK_INCOMPLETE"];

export interface ReportView {
  tone: NoteTone;
  headline: string;
  counts: string;
  next: string;
  // Present when something was left: the distinct messages and the count per code.
  issues: {
    title: string;
    messages: string[];
    counts: { code: string; text: string }[];
    partial: boolean;
  } | null;
}

export function reportView(report: RecoverReport, target: string): ReportView {
  const counted = Object.entries(report.issue_counts ?? {});
  const paused = counted.some(([code, n]) => PAUSING.includes(code) && n > 0);
  const tone: NoteTone = paused || report.issue_count > 0 ? "warn" : "ok";
  const headline = paused ? "迁移已暂停" : report.issue_count > 0 ? "迁移完成，部分记录未处理" : "Codex 对话迁移完成";
  const messages = [...new Set(report.issues.map((i) => i.message))];
  return {
    tone,
    headline,
    counts: `已迁移 ${report.threads_recovered} 段对话 · 已在目标服务商 ${report.unchanged_threads} 段 · 未处理 ${report.files_skipped} 个文件`,
    next: `目标：${target}。已扫描 ${report.scanned_files} 个文件。重新打开 Codex，选择一段旧对话发送消息，确认连接正常。`,
    issues:
      report.issue_count > 0 || counted.length > 0
        ? {
            title: `未处理原因（${report.issue_count} 项）：`,
            messages,
            counts: counted.map(([code, n]) => ({ code, text: `${ISSUE_LABELS[code] ?? code}：${n}` })),
            partial: report.issue_count > report.issues.length,
          }
        : null,
  };
}

// The report as one note's lines, in the order the dialog shows it.
export function reportLines(view: ReportView): string[] {
  const issues = view.issues;
  return [
    view.headline,
    view.counts,
    view.next,
    ...(issues
      ? [
          issues.title,
          ...issues.messages,
          ...(issues.counts.length > 0 ? [`原因统计：${issues.counts.map((c) => c.text).join("；")}`] : []),
          ...(issues.partial ? ["以上展示部分原因，统计数量包含全部未处理项。"] : []),
        ]
      : []),
  ];
}

export interface StatusView {
  rows: { label: string; value: string }[];
  // The line under the rows: what stops the move, or that it is ready; none
  // after a move the check still allows (the report says what happened).
  verdict: { tone: NoteTone; text: string } | null;
}

export function statusView(status: MigrationRecoveryStatus, target: string, moved: boolean): StatusView {
  const rows = [
    { label: "数据目录", value: status.codex_home },
    { label: "当前服务商", value: status.current_provider ?? "尚未配置" },
    { label: "目标服务商", value: `${target} （${status.target_provider}）` },
    { label: "登录 / 密钥", value: status.auth_status },
  ];
  let verdict: StatusView["verdict"];
  if (status.running_processes.length > 0)
    verdict = { tone: "warn", text: "请先保存工作并完全退出 Codex，再点击“重试检查”。" };
  else if (status.can_migrate)
    verdict = moved ? null : { tone: "ok", text: `准备就绪。点击“开始迁移”，将旧对话迁移到${afterChinese(target)}。` };
  else
    verdict = {
      tone: "warn",
      text: status.blocking_reason ?? "当前条件尚不满足，请检查目标服务商的配置和登录状态后重试。",
    };
  return { rows, verdict };
}

export function officialSwitchLines(result: OfficialSwitchResult): { tone: NoteTone; lines: string[] } {
  const lines = [
    "全局配置已切换到官方服务",
    `请重新打开 Codex，确认已登录你的 ChatGPT 账户${result.login_required ? "；如未登录，请在 Codex 中登录" : ""}。`,
    "项目内单独设置的服务商可能覆盖全局配置，请在使用该项目时检查。",
    "历史会话未修改；如需继续旧对话，可使用“Codex 对话迁移”。",
  ];
  if (!result.state_saved) lines.push("助手状态保存失败，请重新打开助手检查。");
  return { tone: result.state_saved ? "ok" : "warn", lines };
}

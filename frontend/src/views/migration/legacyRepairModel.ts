// The rules of the legacy connection repair's section: which backups can be
// restored and which one stays selected, and the texts of the scan and of a
// run's or restore's result.
import type { LegacyBackup, LegacyRepairResult, LegacyScanReport } from "../../api/generated/commands";

const STATUS_LABELS: Readonly<Record<string, string>> = {
  prepared: "未完成",
  completed: "修复完成",
  restored: "已恢复",
  rollback_failed: "待恢复",
};

export function backupStatusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status;
}

// A restored backup is listed but offers nothing more to put back.
export function isRestorable(backup: LegacyBackup): boolean {
  return backup.status === "prepared" || backup.status === "completed" || backup.status === "rollback_failed";
}

// Newest first, by the recorded time's text.
export function sortedBackups(backups: readonly LegacyBackup[]): LegacyBackup[] {
  return [...backups].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0));
}

// The selection stays while its backup can still be restored, else the first
// that can (in the order given).
export function keepRestorable<T extends { id: string }>(
  backups: readonly T[],
  selected: string | null,
  restorable: (backup: T) => boolean,
): string | null {
  const still = backups.find((b) => b.id === selected && restorable(b));
  if (still) return still.id;
  return backups.find(restorable)?.id ?? null;
}

export function keptSelection(backups: readonly LegacyBackup[], selected: string | null): string | null {
  return keepRestorable(sortedBackups(backups), selected, isRestorable);
}

// Month, day, hour, minute and second, two digits each, 24-hour.
export function repairTime(value: string | null | undefined): string {
  if (!value) return "尚未检测";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "尚未检测";
  return new Intl.DateTimeFormat("zh-CN", {
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hour12: false,
  }).format(date);
}

export function pendingText(scan: LegacyScanReport): string {
  return `${scan.session_files} 个会话文件 · ${scan.catalog_rows} 行索引` + (scan.config_change ? " · 同步旧对话路由" : "");
}

export function canRepair(scan: LegacyScanReport | null): boolean {
  return !!scan && scan.needs_repair && scan.running_processes.length === 0;
}

export interface ResultNote {
  title: string;
  body?: string;
  backup?: string;
}

// The note as a page that did not start the repair shows it.
export function resultReport(result: LegacyRepairResult): { tone: "ok"; lines: string[] } {
  const note = resultNote(result);
  return { tone: "ok", lines: [note.title, ...(note.body ? [note.body] : []), ...(note.backup ? [`备份：${note.backup}`] : [])] };
}

export function resultNote(result: LegacyRepairResult): ResultNote {
  const backup = result.backup_id ?? undefined;
  if (result.status === "restored") return { title: "备份已恢复", body: "已恢复所选备份记录的配置与会话索引。", backup };
  if (result.status === "already_repaired") return { title: "当前无需修复", backup };
  return {
    title: "旧对话路由已修复",
    body: `已处理 ${result.session_files} 个会话文件、${result.catalog_rows} 行索引。请重新打开 Codex，进入旧对话发送一条消息验证。`,
    backup,
  };
}

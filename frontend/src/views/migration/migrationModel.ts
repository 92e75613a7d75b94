// The rules of the migration view: the provider table that joins what the
// rollouts and the index rows record, which backups a restore takes, and the
// sentences of a preview and of a restore.
import type { MigrationInventory, MigrationRunResult } from "../../api/generated/commands";

export interface ProviderRow {
  name: string;
  rollouts: number;
  rows: number;
  target: boolean;
}

const INDEX_PREFIX = "sqlite:";

// One row per provider name, the conversation files and the index rows side by
// side, in the order of the names.
export function providerRows(inventory: MigrationInventory): ProviderRow[] {
  const rows = new Map<string, ProviderRow>();
  const row = (name: string) => {
    let r = rows.get(name);
    if (!r) {
      r = { name, rollouts: 0, rows: 0, target: name === inventory.target };
      rows.set(name, r);
    }
    return r;
  };
  for (const [key, count] of Object.entries(inventory.providers)) {
    if (key.startsWith(INDEX_PREFIX)) row(key.slice(INDEX_PREFIX.length)).rows += count;
    else row(key).rollouts += count;
  }
  return [...rows.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

// How a provider is shown: a row without provider is named so.
export function providerLabel(name: string): string {
  return name === "<missing>" ? "（未记录服务商）" : name === "" ? "（空）" : name;
}

export interface BackupEntry {
  folder: string;
  createdAt: string;
  finished: boolean;
  // Only the backups this program made (directly in provider_migration_backups/morvane) can be restored.
  restorable: boolean;
}

export function isOwnBackup(folder: string): boolean {
  const parts = folder.split(/[\\/]+/).filter((p) => p !== "");
  return parts.length >= 3 && parts[parts.length - 2] === "morvane" && parts[parts.length - 3] === "provider_migration_backups";
}

export function backupEntries(inventory: MigrationInventory): BackupEntry[] {
  return inventory.backups.map(([folder, createdAt, finished]) => ({
    folder,
    createdAt,
    finished,
    restorable: isOwnBackup(folder),
  }));
}

export function backupName(folder: string): string {
  const parts = folder.split(/[\\/]+/).filter((p) => p !== "");
  return parts[parts.length - 1] ?? folder;
}

export function backupState(entry: BackupEntry): { label: string; tone: "ok" | "warn" | "muted" } {
  if (!entry.restorable) return { label: "旧版备份", tone: "muted" };
  return entry.finished ? { label: "已完成", tone: "ok" } : { label: "未完成，可恢复", tone: "warn" };
}

export function inventorySummary(inventory: MigrationInventory): string {
  return (
    `会话文件 ${inventory.jsonl_files} 个，其中 ${inventory.jsonl_to_change} 个记录了其他服务商；` +
    `本地索引中有 ${inventory.sqlite_rows_to_change} 行需要更新。`
  );
}

// The indexes the scan could not read: their rows are in none of the counts,
// which must not pass for an index with nothing to move.
export function unreadableIndexesNote(inventory: MigrationInventory): string | null {
  if (inventory.unreadable_indexes.length === 0) return null;
  return (
    `无法读取本地索引 ${inventory.unreadable_indexes.join("、")}，其中的会话未计入上面的数量。` +
    "请完全退出 Codex 后重新扫描；仍无法读取时，该索引文件可能已损坏。"
  );
}

export function previewLines(result: MigrationRunResult): string[] {
  const lines = [
    `将更新本地索引中的服务商 ${result.sqlite_rows_updated} 行`,
    `将改写会话文件首行 ${result.jsonl_files_rewritten} 个`,
    `将调整历史读取位置 ${result.offsets_adjusted} 处`,
  ];
  if (result.jsonl_files_skipped > 0) lines.push(`跳过不是会话记录的文件 ${result.jsonl_files_skipped} 个`);
  return lines;
}

export function nothingToMigrate(result: MigrationRunResult): boolean {
  return result.sqlite_rows_updated === 0 && result.jsonl_files_rewritten === 0 && result.offsets_adjusted === 0;
}

export function restoreText(restored: number): string {
  return restored === 0
    ? "此备份中的会话已是迁移前的状态，未修改任何文件。"
    : `已恢复 ${restored} 个会话文件和对应的本地索引。`;
}

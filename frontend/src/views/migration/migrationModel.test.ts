import { describe, expect, it } from "vitest";
import type { MigrationInventory } from "../../api/generated/commands";
import {
  backupEntries,
  backupName,
  backupState,
  isOwnBackup,
  previewLines,
  providerRows,
  restoreText,
  unreadableIndexesNote,
} from "./migrationModel";

const inventory = (over: Partial<MigrationInventory> = {}): MigrationInventory => ({
  target: "b",
  jsonl_files: 3,
  jsonl_to_change: 2,
  sqlite_rows_to_change: 3,
  providers: { a: 2, b: 1, "sqlite:<missing>": 1, "sqlite:a": 2 },
  unreadable_indexes: [],
  codex_running: [],
  backups: [],
  ...over,
});

describe("migration view rules", () => {
  it("joins the files and the index rows of each provider", () => {
    expect(providerRows(inventory())).toEqual([
      { name: "<missing>", rollouts: 0, rows: 1, target: false },
      { name: "a", rollouts: 2, rows: 2, target: false },
      { name: "b", rollouts: 1, rows: 0, target: true },
    ]);
  });

  it("names the indexes it could not read, and says nothing when it read them all", () => {
    expect(unreadableIndexesNote(inventory())).toBeNull();
    expect(unreadableIndexesNote(inventory({ unreadable_indexes: ["state_5.sqlite", "sqlite/b.db"] }))).toBe(
      "无法读取本地索引 state_5.sqlite、sqlite/b.db，其中的会话未计入上面的数量。" +
        "请完全退出 Codex 后重新扫描；仍无法读取时，该索引文件可能已损坏。",
    );
  });

  it("offers a restore only for this program's backup folders", () => {
    const cases: [string, boolean][] = [
      ["/h/.codex/provider_migration_backups/morvane/migration-1-2", true],
      ["C:\\Users\\u\\.codex\\provider_migration_backups\\morvane\\migration-1-2", true],
      ["/h/.codex/provider_migration_backups/old-report", false],
      ["/h/.codex/provider_migration_backups/morvane", false],
    ];
    for (const [folder, own] of cases) expect(isOwnBackup(folder)).toBe(own);
    const entries = backupEntries(
      inventory({ backups: [["/h/provider_migration_backups/morvane/m-1", "2026-01-02T03:04:05+00:00", false]] }),
    );
    expect(entries[0].restorable).toBe(true);
    expect(backupState(entries[0])).toEqual({ label: "未完成，可恢复", tone: "warn" });
    expect(backupName(entries[0].folder)).toBe("m-1");
  });

  it("says what a preview would do and what a restore did", () => {
    const result = {
      backup_dir: null,
      sqlite_rows_updated: 4,
      jsonl_files_rewritten: 3,
      jsonl_files_skipped: 0,
      offsets_adjusted: 8,
      warnings: [],
    };
    expect(previewLines(result)).toEqual([
      "将更新本地索引中的服务商 4 行",
      "将改写会话文件首行 3 个",
      "将调整历史读取位置 8 处",
    ]);
    expect(previewLines({ ...result, jsonl_files_skipped: 2 })).toHaveLength(4);
    expect(restoreText(0)).toBe("此备份中的会话已是迁移前的状态，未修改任何文件。");
    expect(restoreText(2)).toBe("已恢复 2 个会话文件和对应的本地索引。");
  });
});

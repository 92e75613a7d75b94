import { describe, expect, it } from "vitest";
import type { LegacyBackup, LegacyScanReport } from "../../api/generated/commands";
import { canRepair, keptSelection, pendingText, repairTime, resultNote, sortedBackups } from "./legacyRepairModel";

const backup = (id: string, created_at: string, status: string): LegacyBackup => ({ id, created_at, status });

const scan = (over: Partial<LegacyScanReport> = {}): LegacyScanReport => ({
  codex_home: "/h/.codex",
  provider: "morvane",
  endpoint: "https://www.morvane.example",
  session_files: 2,
  catalog_rows: 3,
  config_change: true,
  needs_repair: true,
  offsets_changed: 0,
  running_processes: [],
  scan_token: "t",
  backups: [],
  ...over,
});

describe("legacy repair section rules", () => {
  it("lists backups newest first and keeps a selection only while it can be restored", () => {
    const list = [
      backup("a", "2026-01-01T00:00:00+00:00", "completed"),
      backup("b", "2026-03-01T00:00:00+00:00", "restored"),
      backup("c", "2026-02-01T00:00:00+00:00", "rollback_failed"),
    ];
    expect(sortedBackups(list).map((b) => b.id)).toEqual(["b", "c", "a"]);
    expect(keptSelection(list, "a")).toBe("a");
    expect(keptSelection(list, "b")).toBe("c");
    expect(keptSelection(list, null)).toBe("c");
    expect(keptSelection([backup("b", "x", "restored")], "b")).toBeNull();
  });

  it("repairs only what needs it, with Codex closed", () => {
    expect(canRepair(scan())).toBe(true);
    expect(canRepair(scan({ needs_repair: false }))).toBe(false);
    expect(canRepair(scan({ running_processes: ["codex (PID 7)"] }))).toBe(false);
    expect(canRepair(null)).toBe(false);
    expect(pendingText(scan())).toBe("2 个会话文件 · 3 行索引 · 同步旧对话路由");
    expect(pendingText(scan({ config_change: false }))).toBe("2 个会话文件 · 3 行索引");
  });

  it("words each result", () => {
    const result = { session_files: 2, catalog_rows: 3, config_change: true, offsets_changed: 0 };
    expect(resultNote({ ...result, status: "completed", backup_id: "20260314T081530123456789-4120" })).toEqual({
      title: "旧对话路由已修复",
      body: "已处理 2 个会话文件、3 行索引。请重新打开 Codex，进入旧对话发送一条消息验证。",
      backup: "20260314T081530123456789-4120",
    });
    expect(resultNote({ ...result, status: "already_repaired", backup_id: null })).toEqual({ title: "当前无需修复" });
    expect(resultNote({ ...result, status: "restored", backup_id: "x" }).title).toBe("备份已恢复");
  });

  it("writes times with two digits each, or says none was taken", () => {
    expect(repairTime(null)).toBe("尚未检测");
    expect(repairTime("not a time")).toBe("尚未检测");
    expect(repairTime("2026-03-14T08:05:03+00:00")).toMatch(/^\d{2}\/\d{2} \d{2}:\d{2}:\d{2}$/);
  });
});

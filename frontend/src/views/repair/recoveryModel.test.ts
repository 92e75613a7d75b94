import { describe, expect, it } from "vitest";
import type { CodexRecoveryState, RecoveryBackup, RecoveryCheck } from "../../api/generated/commands";
import { afterReopen, keptRecoverySelection, recoveryBackupLabel, shownStatus } from "./recoveryModel";

const check = (status: string): RecoveryCheck => ({ name: "严格 TLS", status, message: "" });
const state = (over: Partial<CodexRecoveryState> = {}): CodexRecoveryState => ({
  scan_token: "t",
  codex_home: "/h/.codex",
  provider_origin: "https://relay.example",
  status: "verified",
  findings: [],
  changes: [],
  verification: [check("passed")],
  restart_required: false,
  running_processes: [],
  can_repair: false,
  backups: [],
  report: "{}",
  ...over,
});
const backup = (id: string, restorable: boolean): RecoveryBackup => ({
  id,
  path: `/b/${id}`,
  created_at: "2026-03-04T05:06:07Z",
  status: "saved",
  restorable,
});

describe("Codex recovery tool rules", () => {
  it("shows a failed check or a pending restart over the back end's word", () => {
    const cases: [Partial<CodexRecoveryState>, string, string, boolean][] = [
      [{}, "verified", "验证成功", true],
      [{ restart_required: true }, "waiting_restart", "等待重启", false],
      [{ verification: [check("passed"), check("failed")] }, "needs_attention", "仍有问题待处理", false],
      [{ status: "configuration_saved", restart_required: true }, "configuration_saved", "配置已保存", false],
      [{ status: "restored" }, "restored", "备份已恢复", false],
      [{ status: "diagnosed", verification: [check("skipped")] }, "diagnosed", "检测完成", false],
    ];
    for (const [over, status, label, positive] of cases)
      expect(shownStatus(state(over)), JSON.stringify(over)).toEqual({ status, label, positive });
  });

  it("labels backups by kind and keeps a selection only while it can be restored", () => {
    const list = [backup("history:a", false), backup("tls:ca-1", true), backup("history:b", true)];
    expect(recoveryBackupLabel(list[1])).toMatch(/^\d\d\/\d\d \d\d:\d\d:\d\d · 证书配置$/);
    expect(recoveryBackupLabel(list[0])).toMatch(/ · 聊天历史 · 已还原或不可恢复$/);
    expect(recoveryBackupLabel({ ...list[2], created_at: "" })).toBe("尚未检测 · 聊天历史");
    expect(keptRecoverySelection(list, "history:b")).toBe("history:b");
    expect(keptRecoverySelection(list, "history:a")).toBe("tls:ca-1");
    expect(keptRecoverySelection([list[0]], null)).toBeNull();
  });

  it("after a reopen nothing waits for a restart and the summary is dropped", () => {
    for (const [before, after] of [
      ["waiting_restart", "diagnosed"],
      ["configuration_saved", "diagnosed"],
      ["needs_attention", "needs_attention"],
    ]) {
      const next = afterReopen(state({ status: before, restart_required: true, running_processes: [] }));
      expect(next).toMatchObject({ status: after, restart_required: false, running_processes: ["Codex"], report: "" });
    }
  });
});

import { describe, expect, it } from "vitest";
import type { MigrationRecoveryStatus, RecoverReport } from "../../api/generated/commands";
import { recoverReport } from "./reportFixture";
import { TARGET_CHANGED, canStart, checkedFor, officialSwitchLines, reportView, statusView } from "./transitionModel";

const status = (over: Partial<MigrationRecoveryStatus> = {}): MigrationRecoveryStatus => ({
  codex_home: "/h/.codex",
  target: "site",
  current_provider: "openai",
  target_provider: "morvane",
  auth_status: "已找到本站 Codex 密钥，迁移前将验证连接",
  running_processes: [],
  can_migrate: true,
  blocking_reason: null,
  ...over,
});

const report = recoverReport;

describe("conversation migration dialog", () => {
  it("refuses a check answered for the other direction and starts only when Codex is closed", () => {
    expect(checkedFor("official", status())).toBe(TARGET_CHANGED);
    expect(TARGET_CHANGED.message).toBe("迁移目标已变化，请重新检查。");
    const cases: [MigrationRecoveryStatus | null, boolean][] = [
      [status(), true],
      [null, false],
      [status({ target: "official" }), false],
      [status({ can_migrate: false, blocking_reason: "x" }), false],
      [status({ running_processes: ["codex (12)"] }), false],
    ];
    for (const [given, expected] of cases) expect(canStart("site", given)).toBe(expected);
  });

  it("says what stops the move, or that it is ready until a move ran", () => {
    const verdict = (s: MigrationRecoveryStatus, moved = false) => statusView(s, "Morvane", moved).verdict?.text;
    expect(verdict(status())).toBe("准备就绪。点击“开始迁移”，将旧对话迁移到 Morvane。");
    expect(verdict(status(), true)).toBeUndefined();
    expect(verdict(status({ running_processes: ["codex"], can_migrate: false, blocking_reason: "r" }))).toBe(
      "请先保存工作并完全退出 Codex，再点击“重试检查”。",
    );
    expect(verdict(status({ can_migrate: false, blocking_reason: "请先连接" }))).toBe("请先连接");
    expect(verdict(status({ can_migrate: false }))).toBe("当前条件尚不满足，请检查目标服务商的配置和登录状态后重试。");
    expect(statusView(status({ current_provider: null }), "Morvane", false).rows.map((r) => r.value)).toEqual([
      "/h/.codex",
      "尚未配置",
      "Morvane （morvane）",
      "已找到本站 Codex 密钥，迁移前将验证连接",
    ]);
  });

  it("reads a report as finished, partly done or paused", () => {
    const cases: [Partial<RecoverReport>, string, string][] = [
      [{}, "Codex 对话迁移完成", "ok"],
      [{ issue_count: 0, issue_counts: { CONFIG_CHANGED: 1 } }, "迁移已暂停", "warn"],
      [{ issue_count: 1, issue_counts: { THREAD_ROLLBACK_INCOMPLETE: 1 } }, "迁移已暂停", "warn"],
      [{ issue_count: 2, issue_counts: { MISSING_ROLLOUT: 2 } }, "迁移完成，部分记录未处理", "warn"],
      [{ issue_count: 0, issue_counts: { OPERATION_PAUSED: 0 } }, "Codex 对话迁移完成", "ok"],
    ];
    for (const [over, headline, tone] of cases) {
      const shown = reportView(report(over), "Morvane");
      expect([shown.headline, shown.tone]).toEqual([headline, tone]);
    }
    const shown = reportView(report(), "Morvane");
    expect(shown.counts).toBe("已迁移 3 段对话 · 已在目标服务商 2 段 · 未处理 0 个文件");
    expect(shown.next).toBe("目标：Morvane。已扫描 5 个文件。重新打开 Codex，选择一段旧对话发送消息，确认连接正常。");
    expect(shown.issues).toBeNull();
  });

  it("lists each message once, counts every code and says when the list is partial", () => {
    const issues = reportView(
      report({
        issue_count: 4,
        issue_counts: { MISSING_ROLLOUT: 3, NEW_CODE: 1 },
        issues: [
          { item_id: "a", code: "MISSING_ROLLOUT", message: "会话文件不存在" },
          { item_id: "b", code: "MISSING_ROLLOUT", message: "会话文件不存在" },
        ],
      }),
      "官方会员",
    ).issues;
    expect(issues).toEqual({
      title: "未处理原因（4 项）：",
      messages: ["会话文件不存在"],
      counts: [
        { code: "MISSING_ROLLOUT", text: "会话文件不存在：3" },
        { code: "NEW_CODE", text: "NEW_CODE：1" },
      ],
      partial: true,
    });
  });
});

describe("quick official switch", () => {
  it("asks for a login only when none was seen and warns when the state was not saved", () => {
    const saved = officialSwitchLines({ login_required: false, state_saved: true });
    expect(saved.tone).toBe("ok");
    expect(saved.lines[1]).toBe("请重新打开 Codex，确认已登录你的 ChatGPT 账户。");
    const unsaved = officialSwitchLines({ login_required: true, state_saved: false });
    expect(unsaved.tone).toBe("warn");
    expect(unsaved.lines[1]).toBe("请重新打开 Codex，确认已登录你的 ChatGPT 账户；如未登录，请在 Codex 中登录。");
    expect(unsaved.lines.at(-1)).toBe("助手状态保存失败，请重新打开助手检查。");
  });
});

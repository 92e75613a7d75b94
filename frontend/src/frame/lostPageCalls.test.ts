import { describe, expect, it } from "vitest";
import { recoverReport } from "../views/wayback/reportFixture";
import { OutcomeWaits, outcomeText, readOwed, runningText, type CallOutcome } from "./lostPageCalls";

const linux = { codex_desktop_available: false };
const done = (command: string, value: unknown, note?: unknown): CallOutcome => ({ command, ok: true, value, note });
const left = (n: number) => ({ item_id: `t-${n}`, code: "CONCURRENT_CHANGE", message: `对话 t-${n} 在移回时被改动，未移回。` });

describe("what a lost page's calls came to", () => {
  it.each([
    // Codex is named as the system has it, a Latin name apart from the words after it.
    [done("install_codex", {}), linux, "ok", ["安装 Codex CLI 已完成。"]],
    [done("install_codex", {}), { codex_desktop_available: true }, "ok", ["安装 Codex App 已完成。"]],
    [done("install_codex", {}), null, "ok", ["安装 Codex 已完成。"]],
    [done("install_claude", {}), null, "ok", ["安装 Claude Code 已完成。"]],
    [done("agents_view", {}), null, "ok", ["页面重新加载前开始的操作已完成。"]],
    // A way back in the words of the page that started it, then what the move back did.
    [
      done("way_back", { moved: recoverReport({ threads_recovered: 2 }), lines: [] }, { name: "断开接入", done: "已断开接入，请重新打开客户端。" }),
      null,
      "ok",
      ["已断开接入，请重新打开客户端。", "已把 2 段对话移回接入前的服务商。"],
    ],
    // Conversations left behind: a warning that names them.
    [
      done(
        "way_back",
        { moved: recoverReport({ threads_recovered: 1, files_skipped: 2, issue_count: 2, issues: [left(1), left(2)] }), lines: [] },
        { name: "恢复接入前配置", done: "已恢复接入前配置，请重新打开客户端。" },
      ),
      null,
      "warn",
      [
        "已恢复接入前配置，请重新打开客户端。",
        "已把 1 段对话移回接入前的服务商。",
        "2 个会话文件未移回，仍在本站服务商下：",
        "对话 t-1 在移回时被改动，未移回。",
        "对话 t-2 在移回时被改动，未移回。",
        "处理好上述问题后，可在「诊断与维护」中点击“移回原服务商”，移回剩下的对话。",
      ],
    ],
    // The uninstall's own lines, in the user's words.
    [
      done("way_back", { moved: null, lines: ["claude settings env reverted"] }, { name: "恢复配置并清理受管安装", done: "本次恢复与清理已完成。" }),
      null,
      "ok",
      ["本次恢复与清理已完成。", "已撤销 Claude Code 的受管环境配置。"],
    ],
    [
      done("codex_switch_official", { login_required: true, state_saved: true }),
      null,
      "ok",
      [
        "全局配置已切换到官方服务",
        "请重新打开 Codex，确认已登录你的 ChatGPT 账户；如未登录，请在 Codex 中登录。",
        "项目内单独设置的服务商可能覆盖全局配置，请在使用该项目时检查。",
        "历史会话未修改；如需继续旧对话，可使用“Codex 对话迁移”。",
        "如需撤销，可在「诊断与维护」中点击“恢复原始配置”。",
      ],
    ],
    // The move's report, to the target the dialog chose.
    [
      done("migration_recover", recoverReport({ issue_count: 1, issue_counts: { MISSING_ROLLOUT: 1 }, issues: [left(3)] }), { target: "官方会员" }),
      null,
      "warn",
      [
        "迁移完成，部分记录未处理",
        "已迁移 3 段对话 · 已在目标服务商 2 段 · 未处理 0 个文件",
        "目标：官方会员。已扫描 5 个文件。重新打开 Codex，选择一段旧对话发送消息，确认连接正常。",
        "未处理原因（1 项）：",
        "对话 t-3 在移回时被改动，未移回。",
        "原因统计：会话文件不存在：1",
      ],
    ],
    [done("migration_move_back", recoverReport({ threads_recovered: 4 })), null, "ok", ["已把 4 段对话移回接入前的服务商。"]],
    // Where the page says the same whatever the answer, its words.
    [done("apply_connection_mode", {}, { name: "应用接入模式", done: "已应用路由模式，请重新打开客户端。" }), null, "ok", ["已应用路由模式，请重新打开客户端。"]],
    [done("install_remote_skill", { name: "pdf" }, { commit: "0123456789abcdef" }), null, "ok", ["已安装“pdf”（提交 0123456789ab）。"]],
    [done("download_resource_remote", { bytes: 12, sha256: "ab" }), null, "ok", ["已下载并验证解密。请使用“预览并恢复备份”检查内容后恢复。12 字节 · SHA-256：ab"]],
    // An answer of another shape than the page expects is only said to be done.
    [done("migration_move_back", null), null, "ok", ["移回对话已完成。"]],
  ])("%j on %j", (outcome, view, tone, lines) => {
    expect(outcomeText(outcome, view)).toEqual({ tone, lines });
  });

  it("says a failure as the page's error banner would, under the operation's name", () => {
    const failed = (note?: unknown): CallOutcome => ({
      command: "way_back",
      ok: false,
      value: { code: "CODEX_RUNNING", message: "Codex 正在运行，请先退出 Codex 再试。" },
      note,
    });
    expect(outcomeText(failed({ name: "断开接入", done: "已断开接入。" }))).toEqual({
      tone: "failed",
      lines: ["断开接入未能完成：请先退出 Codex。", "Codex 正在运行，请先退出 Codex 再试。"],
      technical: "CODEX_RUNNING",
    });
    expect(outcomeText(failed()).lines[0]).toBe("恢复配置未能完成：请先退出 Codex。");
    expect(
      outcomeText({ command: "install_codex", ok: false, value: { code: "DOWNLOAD_FAILED", message: "无法连接 npm 软件源，安装未完成。" } }, linux),
    ).toEqual({ tone: "failed", lines: ["安装 Codex CLI 未能完成：下载失败。", "无法连接 npm 软件源，安装未完成。"], technical: "DOWNLOAD_FAILED" });
  });

  it("says an operation still running by the name its page gave, and nothing for a call that is none", () => {
    expect(runningText("upload_resource_remote")).toBe("上传资源备份仍在进行，结束后结果会显示在这里。");
    expect(runningText("install_codex", linux)).toBe("安装 Codex CLI 仍在进行，结束后结果会显示在这里。");
    expect(runningText("way_back", null, { name: "断开接入", done: "已断开接入。" })).toBe("断开接入仍在进行，结束后结果会显示在这里。");
    expect(runningText("codex_switch_official")).toBe("切回官方账户仍在进行，结束后结果会显示在这里。");
    // A note that is not one leaves the operation's own name.
    expect(runningText("way_back", null, { name: 7 })).toBe("恢复配置仍在进行，结束后结果会显示在这里。");
    expect(runningText("agents_view")).toBeUndefined();
  });

  it("reads what of the window's answer is well formed, notes included", () => {
    expect(readOwed(null)).toEqual({ outcomes: [], running: [] });
    expect(
      readOwed({
        outcomes: [{ call: "p-1", command: "install_codex", ok: true, value: 1, note: null }, { ok: true }, "x"],
        running: [{ call: "p-2", command: "way_back", note: { name: "断开接入" } }, { command: "install_claude" }, 3],
      }),
    ).toEqual({
      outcomes: [{ call: "p-1", command: "install_codex", ok: true, value: 1, note: null }],
      running: [{ call: "p-2", command: "way_back", note: { name: "断开接入" } }],
    });
  });

  it("settles a wait with its own call's outcome only", async () => {
    const waits = new OutcomeWaits();
    const ok = waits.wait("p-1");
    const failed = waits.wait("p-2");
    const dropped = waits.wait("p-3");
    waits.drop("p-3");
    expect(waits.settle({ call: "p-9", command: "install_codex", ok: true, value: null })).toBe(false);
    expect(waits.settle({ command: "install_codex", ok: true, value: null })).toBe(false);
    expect(waits.settle({ call: "p-1", command: "install_codex", ok: true, value: { version: "0.177.3" } })).toBe(true);
    expect(waits.settle({ call: "p-2", command: "install_claude", ok: false, value: "npm ERR!" })).toBe(true);
    expect(waits.settle({ call: "p-3", command: "install_claude", ok: true, value: null })).toBe(false);
    expect(waits.settle({ call: "p-1", command: "install_codex", ok: true, value: null })).toBe(false);
    await expect(ok).resolves.toEqual({ version: "0.177.3" });
    await expect(failed).rejects.toEqual({ code: "INTERNAL", message: "npm ERR!" });
    void dropped;
  });
});

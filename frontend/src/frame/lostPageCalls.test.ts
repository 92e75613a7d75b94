import { describe, expect, it } from "vitest";
import { OutcomeWaits, outcomeText, readOwed, runningText } from "./lostPageCalls";

const linux = { codex_desktop_available: false };

describe("what a lost page's calls came to", () => {
  it.each([
    // Codex is named as the system has it, a Latin name apart from the words after it.
    [{ command: "install_codex", ok: true, value: {} }, linux, "安装 Codex CLI 已完成。", []],
    [{ command: "install_codex", ok: true, value: {} }, { codex_desktop_available: true }, "安装 Codex App 已完成。", []],
    [{ command: "install_codex", ok: true, value: {} }, null, "安装 Codex 已完成。", []],
    [{ command: "install_claude", ok: true, value: {} }, null, "安装 Claude Code 已完成。", []],
    [{ command: "upload_resource_remote", ok: true, value: {} }, null, "上传资源备份已完成。", []],
    [
      { command: "install_codex", ok: false, value: { code: "DOWNLOAD_FAILED", message: "无法连接 npm 软件源，安装未完成。" } },
      linux,
      "安装 Codex CLI 未能完成：下载失败。",
      ["无法连接 npm 软件源，安装未完成。"],
    ],
    [{ command: "agents_view", ok: true, value: {} }, null, "页面重新加载前开始的操作已完成。", []],
  ])("%j on %j", (outcome, view, headline, detail) => {
    expect(outcomeText(outcome, view)).toEqual({ headline, detail });
  });

  it("says an operation still running, and nothing for a call that is none", () => {
    expect(runningText("upload_resource_remote")).toBe("上传资源备份仍在进行，结束后结果会显示在这里。");
    expect(runningText("install_codex", linux)).toBe("安装 Codex CLI 仍在进行，结束后结果会显示在这里。");
    expect(runningText("agents_view")).toBeUndefined();
  });

  it("reads what of the window's answer is well formed", () => {
    expect(readOwed(null)).toEqual({ outcomes: [], running: [] });
    expect(
      readOwed({
        outcomes: [{ call: "p-1", command: "install_codex", ok: true, value: 1 }, { ok: true }, "x"],
        running: [{ call: "p-2", command: "upload_resource_remote" }, { command: "install_claude" }, 3],
      }),
    ).toEqual({
      outcomes: [{ call: "p-1", command: "install_codex", ok: true, value: 1 }],
      running: [{ call: "p-2", command: "upload_resource_remote" }],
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

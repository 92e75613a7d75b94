import { describe, expect, it } from "vitest";
import { applyInstallProgress, manualPollDelay, stageInfo, type ProgressState } from "./installStages";

const ev = (stage: string, downloaded = 0, total: number | null = null) =>
  ({ kind: "install_progress", stage, downloaded, total }) as const;

describe("the stage table", () => {
  it.each([
    // stage, product, current step, step, message
    ["checking", "codex", "prepare", "prepare", "正在检测 Codex CLI"],
    ["checking", "claude", "prepare", "prepare", "正在检查电脑上已有的组件"],
    ["checking-node", "claude", "codex", "codex", "正在检查 Node.js"],
    ["npm-install-npmjs", "claude", "node", "codex", "正在下载并安装 Claude Code"],
    ["native-bootstrap", "codex", "prepare", "codex", "正在准备安装 Codex"],
    ["native-fallback", "claude", "node", "codex", "正在准备安装 Claude Code"],
    ["manual-handoff", "codex", "prepare", "node", "请在打开的安装程序中完成 Node.js 安装"],
    ["desktop-installed", "codex", "desktop", "verify", "Codex App 安装验证通过"],
    ["verified", "codex", "node", "node", "安装包校验通过，正在后台安装 Node.js"],
    ["verified", "claude", "node", "node", "安装包校验通过，正在安装 Node.js"],
    ["verified", "codex", "prepare", "codex", "Codex CLI 安装完成，版本验证通过"],
    ["verified", "claude", "codex", "codex", "Claude Code 安装完成，版本验证通过"],
    ["something-new", "codex", "desktop", "desktop", "正在处理"],
    // A stage only a Codex install reports is unknown to Claude Code's.
    ["cli-updating", "claude", "codex", "codex", "正在处理"],
  ] as const)("%s for %s on %s goes to %s: %s", (stage, product, current, step, message) => {
    const info = stageInfo(stage, product, current);
    expect(info.step).toBe(step);
    expect(info.message).toBe(message);
  });

  it("asks for the password under the step it serves, and names no other system", () => {
    for (const product of ["codex", "claude"] as const) {
      const info = stageInfo("permissions", product, "prepare");
      expect(info).toMatchObject({ step: "node", message: "请在系统授权窗口中输入当前账号的密码", attention: true });
      expect(info.hint).toContain("pkexec");
      expect(`${info.message}${info.hint}`).not.toContain("Windows");
    }
    // With Node.js ready only the CLI is installed once authorised: no Node.js installer is spoken of.
    const ready = stageInfo("permissions", "codex", "prepare", true);
    expect(ready.step).toBe("codex");
    expect(ready.hint).toContain("授权后，CLI 安装程序在后台运行。");
    expect(ready.hint).not.toContain("Node.js");
    expect(stageInfo("permissions", "codex", "prepare").hint).toContain("授权后，Node.js 与 CLI 安装程序在后台运行。");
  });

  it("never leads back to the first step once the install went on", () => {
    expect(stageInfo("checking", "codex", "codex").step).toBe("codex");
    expect(stageInfo("checking", "codex", "node").step).toBe("node");
    expect(stageInfo("node-unpack", "codex", "node")).toMatchObject({ step: "node", message: "正在把 Node.js 解压到你的工具文件夹" });
    // The archive unpacked into the tools folder is checked first; nothing installs in the background there.
    for (const product of ["codex", "claude"] as const) {
      const checked = stageInfo("verified", product, "node", false, true);
      expect(checked).toMatchObject({ step: "node", message: "安装包校验通过，准备解压到你的工具文件夹" });
      expect(`${checked.message}${checked.hint}`).not.toMatch(/后台|安装程序/);
      expect(stageInfo("verified", product, "codex", false, true).message).toContain("安装完成，版本验证通过");
    }
  });

  it("replaces the product in hints and marks attention and downloads", () => {
    expect(stageInfo("checking-npm", "claude", "prepare").hint).toBe("npm 随 Node.js 一起提供，用来下载 Claude Code。");
    expect(stageInfo("manual-handoff", "claude", "prepare")).toMatchObject({
      hint: "安装完成后回到这里，助手 会自动继续。",
      attention: true,
    });
    expect(stageInfo("desktop-manual", "codex", "prepare").attention).toBe(true);
    expect(stageInfo("desktop-download", "codex", "desktop").download).toBe(true);
    expect(stageInfo("npm-install-npmmirror", "codex", "codex").hint).toBe(
      "正在使用国内镜像。这一步通常需要 1–3 分钟，取决于网速，不需要你操作。",
    );
  });
});

describe("install progress", () => {
  const running = (phase = "installing"): ProgressState => ({ phase, stage: "checking", progress: null, bytes: null, activity: [] });
  const feed = (s: ProgressState, events: ReturnType<typeof ev>[]) =>
    events.reduce<ProgressState>((acc, e, i) => applyInstallProgress(acc, e, `2025-01-01T00:00:0${i}Z`) ?? acc, s);

  it("adds a stage once however many events repeat it", () => {
    const s = feed(running(), [ev("node-lts"), ev("download", 50, 200), ev("download", 100, 200), ev("node-installed")]);
    expect(s.activity.map((a) => a.stage)).toEqual(["node-lts", "download", "node-installed"]);
    expect(s.activity[1].at).toBe("2025-01-01T00:00:01Z");
  });

  it.each([
    // stage, downloaded, total, progress, bytes
    ["download", 100, 200, 50, { downloaded: 100, total: 200 }],
    ["desktop-download", 999, 1000, 100, { downloaded: 999, total: 1000 }],
    ["download", 10, 0, null, null],
    ["download", 10, null, null, null],
    ["download", 500, 200, 100, { downloaded: 500, total: 200 }],
    // A percentage outside a download stage is kept, its bytes are not.
    ["npm-install-npmjs", 1, 4, 25, null],
  ] as const)("%s at %s of %s gives %s", (stage, downloaded, total, progress, bytes) => {
    const s = feed(running(), [ev(stage, downloaded, total)]);
    expect(s.progress).toBe(progress);
    expect(s.bytes).toEqual(bytes);
  });

  it("moves between installing and manual and ignores other phases", () => {
    let s = feed(running(), [ev("manual-handoff")]);
    expect(s.phase).toBe("manual");
    s = feed(s, [ev("node-installed")]);
    expect(s.phase).toBe("installing");
    expect(feed(running(), [ev("desktop-manual")]).phase).toBe("manual");
    for (const phase of ["idle", "applying", "failed", "installed"])
      expect(applyInstallProgress(running(phase), ev("download", 1, 2), "now")).toBeNull();
  });

  it("re-checks after 3 s three times, then doubles and settles at 30 s", () => {
    expect(Array.from({ length: 9 }, (_, n) => manualPollDelay(n) / 1000)).toEqual([3, 3, 3, 6, 12, 24, 30, 30, 30]);
  });
});

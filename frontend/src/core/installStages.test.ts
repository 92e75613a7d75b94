import { describe, expect, it } from "vitest";
import { applyProgress, newTask, stageText } from "./installStages";

const ev = (stage: string, downloaded = 0, total: number | null = null) =>
  ({ kind: "install_progress", stage, downloaded, total }) as const;

describe("install stages", () => {
  it("words each stage for its product, an unknown one as in progress", () => {
    expect(stageText("npm-install-npmjs", "claude").message).toBe("正在下载并安装 Claude Code");
    expect(stageText("cli-checking-update", "codex").message).toBe("正在检查 Codex CLI 最新版本");
    expect(stageText("desktop-manual", "codex").attention).toBe(true);
    expect(stageText("something-new", "codex").message).toBe("正在处理");
  });

  it("keeps each stage once and a percentage only for downloads with a total", () => {
    let t = newTask("codex");
    for (const e of [ev("node-lts"), ev("download", 50, 200), ev("download", 100, 200)]) t = applyProgress(t, e);
    expect(t.stages).toEqual(["node-lts", "download"]);
    expect(t.percent).toBe(50);
    expect(t.downloaded).toBe(100);
    // "verified" on the Node.js step is the package, later the CLI.
    expect(stageText("verified", "codex", t.onNodeStep).message).toBe("安装包校验通过，正在后台安装 Node.js");
    t = applyProgress(t, ev("download", 10, 0));
    expect(t.percent).toBeNull();
    t = applyProgress(applyProgress(t, ev("node-installed", 1, 1)), ev("checking-npm"));
    expect(t.percent).toBeNull();
    expect(stageText("verified", "claude", t.onNodeStep).message).toBe("Claude Code 安装完成，版本验证通过");
  });
});

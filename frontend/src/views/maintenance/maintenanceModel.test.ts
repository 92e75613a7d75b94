import { describe, expect, it } from "vitest";
import { detectionWarningText, evidenceLines, evidenceText, maintenanceCall, maintenanceStatus } from "./maintenanceModel";

describe("a detection in the user's words", () => {
  it.each([
    ["found /usr/bin/codex", "找到程序：/usr/bin/codex"],
    ["config /home/a/.codex/config.toml", "配置文件：/home/a/.codex/config.toml"],
    ["settings /home/a/.claude/settings.json", "设置文件：/home/a/.claude/settings.json"],
    ["App manifest: app/Codex.exe", "应用清单：app/Codex.exe"],
    // A path that merely holds the words is left alone; so is what is not known.
    ["OpenAI.Codex_2p2nqsd0c76g0", "OpenAI.Codex_2p2nqsd0c76g0"],
    ["/opt/found here", "/opt/found here"],
  ])("%s", (line, text) => expect(evidenceText(line)).toBe(text));

  it("says the program found once, beside its place", () => {
    const evidence = ["found /usr/bin/codex", "config /home/a/.codex/config.toml", "found /opt/other/codex"];
    expect(evidenceLines({ path: "/usr/bin/codex", evidence })).toEqual(["配置文件：/home/a/.codex/config.toml", "找到程序：/opt/other/codex"]);
    expect(evidenceLines({ path: null, evidence: ["found /usr/bin/codex"] })).toEqual(["找到程序：/usr/bin/codex"]);
  });

  it.each([
    ["/usr/bin/codex did not answer --version within 10 s", "/usr/bin/codex 未在 10 秒内回应版本查询。"],
    ["CODEX_VERSION_TOO_OLD:0.1.0", "Codex 版本 0.1.0 过旧，请升级。"],
    ["/usr/bin/claude 未通过版本检测", "/usr/bin/claude 未通过版本检测"],
  ])("%s", (warning, text) => expect(detectionWarningText(warning)).toBe(text));
});

describe("maintenance view", () => {
  it("words a detection", () => {
    const d = (installed: boolean, version: string | null) => ({ installed, version, path: null, evidence: [], warnings: [] });
    const cases: [ReturnType<typeof d> | null, boolean, string][] = [
      [d(true, "0.177.3"), false, "0.177.3"],
      [d(true, null), false, "已安装"],
      [d(false, null), false, "未检测到"],
      [null, true, "检测失败"],
      [null, false, "检测中"],
    ];
    for (const [detection, failed, word] of cases) expect(maintenanceStatus(detection, failed)).toBe(word);
  });

  it("restores Codex's originals and disconnects otherwise, the back end taking any connection mode back first", () => {
    expect(maintenanceCall("codex", "disconnect")).toEqual({ action: "disconnect", agent: "codex" });
    expect(maintenanceCall("codex", "restore")).toEqual({ action: "restore_original", agent: "codex" });
    expect(maintenanceCall("claude", "restore")).toEqual({ action: "disconnect", agent: "claude" });
  });
});

import { describe, expect, it } from "vitest";
import { detectionWarningText, evidenceText } from "./maintenanceModel";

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

  it.each([
    ["/usr/bin/codex did not answer --version within 10 s", "/usr/bin/codex 未在 10 秒内回应版本查询。"],
    ["CODEX_VERSION_TOO_OLD:0.1.0", "Codex 版本 0.1.0 过旧，请升级。"],
    ["/usr/bin/claude 未通过版本检测", "/usr/bin/claude 未通过版本检测"],
  ])("%s", (warning, text) => expect(detectionWarningText(warning)).toBe(text));
});

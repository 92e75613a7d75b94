import { describe, expect, it } from "vitest";
import { hasOfficialBalance, recoveryLine, themeChoice } from "./settingsModel";

describe("settings view", () => {
  it.each([
    ["codex config/auth restored to pre-connect originals", "已将 Codex 配置和认证文件恢复到接入前的原始版本。"],
    [
      "codex site provider removed from config.toml",
      "已从 Codex 的 config.toml 移除本站的服务商和密钥（它们由旧版本写入，没有接入前的记录）。",
    ],
    ["claude settings env reverted", "已撤销 Claude Code 的受管环境配置。"],
    ["codex connection mode restored", "已把 Codex 的接入模式恢复为进入前的配置。"],
    ["claude connection mode restored", "已把 Claude Code 的接入模式恢复为进入前的配置。"],
    ["claude_desktop config restored", "已恢复 Claude Code 桌面版 的原始配置。"],
    ["cursor config restored", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
    ["preserved user-modified binary /home/u/.local/bin/codex ", "已保留由用户修改的程序：/home/u/.local/bin/codex "],
    ["removed /usr/local/bin/claude", "已移除受管程序：/usr/local/bin/claude"],
    ["already absent  x", "程序已不存在： x"],
    ["something new", "原生恢复流程返回了额外记录；请在诊断中心检查受管文件状态。"],
  ])("recovery line %s", (line, want) => expect(recoveryLine(line)).toBe(want));

  it.each([
    ["https://api.deepseek.com", true],
    ["https://api.deepseek.com:443/v1", true],
    ["https://api.deepseek.com:8443/v1", false],
    ["http://api.deepseek.com", false],
    ["https://openrouter.ai/api/v1", true],
    ["https://relay.example.com/v1", false],
    ["not a url", false],
  ])("balance provider %s", (url, want) => expect(hasOfficialBalance(url)).toBe(want));

  it("an empty theme follows the system", () => {
    expect(themeChoice("")).toBe("system");
    expect(themeChoice("dark")).toBe("dark");
  });
});

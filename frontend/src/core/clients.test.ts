import { describe, expect, it } from "vitest";
import { claudeDesktopModels, isClaudeDesktopModel } from "./clients";

describe("the models Claude Desktop is offered", () => {
  it.each([
    ["claude-sonnet-4-5", true],
    ["claude-opus-4.1", true],
    ["claude-haiku-3-5-20241022", true],
    ["claude-fable-1", true],
    ["anthropic/claude-sonnet-4-5", true],
    ["Anthropic/Claude-Opus-4-1", true],
    ["CLAUDE-HAIKU-X", true],
    // A family word alone, or without anything after its hyphen.
    ["claude-opus", false],
    ["claude-opus-", false],
    ["claude-instant-1", false],
    ["claude-3-5-sonnet", false],
    ["openai/claude-sonnet-4", false],
    ["anthropic/", false],
    ["xclaude-sonnet-4", false],
    ["claude-sonnet-4[1m]", false],
    ["claude-sonnet-4 ", false],
    ["claude-sonnet-4_5", false],
    ["claude-sonnet-4/5", false],
    ["gpt-5.1", false],
    ["", false],
  ])("%j → %s", (id, offered) => {
    expect(isClaudeDesktopModel(id)).toBe(offered);
  });

  it("keeps only the usable ids of a key's list, in their order", () => {
    expect(
      claudeDesktopModels(["gpt-5.1", "claude-sonnet-4-5", "claude-opus", "anthropic/claude-opus-4-1", "gemini-2.5-pro"]),
    ).toEqual(["claude-sonnet-4-5", "anthropic/claude-opus-4-1"]);
    expect(claudeDesktopModels([])).toEqual([]);
  });
});

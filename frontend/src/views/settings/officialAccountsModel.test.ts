import { describe, expect, it } from "vitest";
import { accountHint, accountTitle, flowExpired, modelToSave, pollDelayMs } from "./officialAccountsModel";

describe("official accounts panel", () => {
  it.each([
    [0, 1000],
    [5, 5000],
    [Number.NaN, 1000],
  ])("a poll after interval %s waits %s ms", (interval, ms) => expect(pollDelayMs(interval)).toBe(ms));

  it("a flow runs out at its expiry second", () => {
    expect(flowExpired(100, 99_999)).toBe(false);
    expect(flowExpired(100, 100_000)).toBe(true);
  });

  it.each([
    [" gpt-5 ", "", "gpt-5"],
    ["gpt-5", "gpt-5", null],
    [" gpt-5 ", "gpt-5", null],
    ["   ", "gpt-5", null],
    [undefined, "", null],
  ])("model %j over saved %j saves %j", (edited, saved, want) => expect(modelToSave(edited, saved)).toBe(want));

  it("names and describes each kind", () => {
    expect(accountTitle({ kind: "codex", label: "me@example.com" })).toBe("ChatGPT · me@example.com");
    expect(accountTitle({ kind: "copilot", label: "octo" })).toBe("GitHub Copilot · octo");
    expect(accountHint({ kind: "copilot", imported: false })).toMatch(/^Copilot 使用 Chat 接口/);
    expect(accountHint({ kind: "codex", imported: true })).toMatch(/跨协议请选其他服务商。 此记录只跟随当前 Codex CLI 凭据/);
  });
});

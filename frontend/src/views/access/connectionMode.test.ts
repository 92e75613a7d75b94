import { describe, expect, it } from "vitest";
import { modeStatusLabel, needsConfirmation, officialMembers, routeMembers } from "./connectionMode";

describe("connection mode control", () => {
  it("puts the default first and keeps each member once", () => {
    expect(routeMembers("b", ["a", "b", "c", "a"])).toEqual(["b", "a", "c"]);
    expect(routeMembers("", ["a"])).toEqual(["a"]);
  });
  it("offers the official accounts each client's route may take", () => {
    const table = [
      { id: "cx1" },
      { id: "official-codex-1" },
      { id: "official-copilot-2" },
      { id: "official-taken" },
    ];
    const saved = new Set(["cx1", "official-taken"]);
    const ids = (client: string) => officialMembers(client, table, saved).map((p) => p.id);
    expect(ids("codex")).toEqual(["official-codex-1", "official-copilot-2"]);
    expect(ids("claude")).toEqual(["official-copilot-2"]);
    expect(officialMembers("codex", [], saved)).toEqual([]);
  });
  it("labels every status", () => {
    expect(["changed", "pending", "stopped", "active", "saved"].map(modeStatusLabel)).toEqual([
      "外部配置有变更",
      "修改待应用",
      "本地服务未运行",
      "使用中",
      "尚未接入",
    ]);
  });
  it("lets only the refusals that ask for a confirmation be confirmed", () => {
    const refusal = (message: string, code = "CONFIG_AMBIGUOUS") => ({ code, message });
    expect(needsConfirmation(refusal("环境变量可能覆盖接入配置，请确认后应用。"))).toBe(true);
    expect(needsConfirmation(refusal("外部配置或代理线路有变更，请确认后应用。"))).toBe(true);
    expect(needsConfirmation(refusal("配置或服务商已变化，请刷新后重新预览。"))).toBe(false);
    expect(needsConfirmation(refusal("请确认后应用。", "INTERNAL"))).toBe(false);
    expect(needsConfirmation(null)).toBe(false);
  });
});

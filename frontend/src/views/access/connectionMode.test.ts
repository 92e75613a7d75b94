import { describe, expect, it } from "vitest";
import { modeStatusLabel, routeMembers } from "./connectionMode";

describe("connection mode control", () => {
  it("puts the default first and keeps each member once", () => {
    expect(routeMembers("b", ["a", "b", "c", "a"])).toEqual(["b", "a", "c"]);
    expect(routeMembers("", ["a"])).toEqual(["a"]);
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
});

import { describe, expect, it } from "vitest";
import { afterChinese, cutName, formatBytes, formatClock, formatDuration, formatTime } from "./format";

describe("formatters", () => {
  it.each([
    [-1, "—"],
    [Number.NaN, "—"],
    [0, "0 B"],
    [1023.4, "1023 B"],
    [1536, "1.5 KB"],
    [100 * 1024, "100 KB"],
    [5 * 1024 * 1024, "5.0 MB"],
    [3 * 1024 ** 4, "3072 GB"],
  ])("bytes %s", (n, want) => expect(formatBytes(n)).toBe(want));

  it.each([
    [-5, "—"],
    [Infinity, "—"],
    [400, "不到 1 秒"],
    [500, "1 秒"],
    [59_000, "59 秒"],
    [60_000, "1 分"],
    [61_000, "1 分 1 秒"],
    [3_600_000, "1 小时"],
    [3_660_000, "1 小时 1 分"],
  ])("duration %s", (n, want) => expect(formatDuration(n)).toBe(want));

  // Cut by characters, never inside one (a CJK character or an emoji is one).
  it.each([
    ["服务商 cx1", 40, "服务商 cx1"],
    ["a".repeat(40), 40, "a".repeat(40)],
    ["a".repeat(41), 40, `${"a".repeat(39)}…`],
    ["团队网关".repeat(3), 5, "团队网关…"],
    ["🙂".repeat(6), 4, "🙂🙂🙂…"],
  ])("cut %s to %s", (name, max, want) => expect(cutName(name, max)).toBe(want));

  it.each([
    [0, "0:00"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
    [65, "1:05"],
    [3599, "59:59"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
  ])("clock %s", (n, want) => expect(formatClock(n)).toBe(want));

  it.each([
    ["Kavex", " Kavex"],
    ["9router", " 9router"],
    ["官方会员", "官方会员"],
    ["", ""],
  ])("a name after Chinese: %j", (name, spaced) => expect(afterChinese(name)).toBe(spaced));

  it("reads times or says they are unknown", () => {
    expect(formatTime(null)).toBe("时间未知");
    expect(formatTime("")).toBe("时间未知");
    expect(formatTime("not a time")).toBe("时间未知");
    expect(formatTime(0)).toMatch(/^19(70|69)/);
    expect(formatTime("2024-05-06T07:08:00Z")).toMatch(/2024/);
    // Nanoseconds as the back end writes them read as the same minute.
    expect(formatTime("2026-12-15T16:20:05.123456700+00:00")).toBe(formatTime("2026-12-15T16:20:05.123+00:00"));
    expect(formatTime("2026-12-15T16:20:05.123456700+00:00")).toMatch(/^2026\/12\/1[56] \d\d:\d\d$/);
  });
});

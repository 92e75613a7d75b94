import { describe, expect, it } from "vitest";
import {
  alertText,
  dialogAction,
  downloadProgress,
  initialUpdateStatus,
  phaseText,
  updateNotice,
  updateSize,
  type UpdateStatus,
} from "./appUpdate";

const status = (over: Partial<UpdateStatus>): UpdateStatus => ({ ...initialUpdateStatus("1.2.7"), ...over });

describe("update control", () => {
  it.each([
    [{ phase: "available", available_version: "1.3.0" }, "发现新版本"],
    [{ phase: "downloading", available_version: "1.3.0" }, "正在下载更新"],
    [{ phase: "ready", available_version: "1.3.0" }, "更新已就绪"],
    [{ phase: "installing", available_version: "1.3.0" }, "正在安装更新"],
    [{ phase: "error", available_version: "1.3.0" }, "更新未完成"],
    [{ phase: "error" }, "更新检查失败"],
    [{ phase: "current" }, null],
    [{ phase: "available" }, null],
  ] as const)("notice %j", (over, want) => expect(updateNotice(status(over))).toBe(want));

  it.each([
    [0, "0 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_400_000, "5.1 MB"],
  ])("size %d", (n, want) => expect(updateSize(n)).toBe(want));

  it("progress with and without a total", () => {
    expect(downloadProgress(status({ downloaded: 524_288, total: 2_097_152 })).line).toBe("25% · 512 KB / 2.0 MB");
    expect(downloadProgress(status({ downloaded: 3_000_000, total: 2_097_152 })).percent).toBe(100);
    expect(downloadProgress(status({ downloaded: 2048, total: null }))).toEqual({ line: "2 KB", percent: null });
    expect(downloadProgress(status({ downloaded: 2048, total: 0 })).percent).toBeNull();
  });

  it("texts and actions by phase", () => {
    expect(phaseText(status({ phase: "unavailable", error: "此版本尚未配置可用的在线更新。" }))).toBe(
      "此版本尚未配置可用的在线更新。",
    );
    expect(phaseText(status({ phase: "unavailable" }))).toBe("当前安装方式暂不支持在线更新。请先安装本站提供的正式版。");
    expect(alertText(status({ phase: "unavailable", error: "x" }))).toBeNull();
    expect(alertText(status({ phase: "error" }))).toBe("更新未完成，请重试。当前版本仍可正常使用。");
    expect(alertText(status({ phase: "ready", error: "请先关闭其他正在运行的助手再安装更新。" }))).toBe(
      "请先关闭其他正在运行的助手再安装更新。",
    );
    expect(dialogAction(status({ phase: "error", available_version: "1.3.0" }))).toEqual({
      kind: "download",
      label: "重新下载",
    });
    expect(dialogAction(status({ phase: "error" }))).toEqual({ kind: "check", label: "重试检查" });
    expect(dialogAction(status({ phase: "ready" }))?.label).toBe("安装并重启");
    expect(dialogAction(status({ phase: "downloading" }))).toBeNull();
  });
});

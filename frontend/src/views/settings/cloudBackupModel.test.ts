import { describe, expect, it } from "vitest";
import {
  actionChoices,
  defaultRemoteForm,
  inspectionSurvives,
  inspectionText,
  remoteDigestText,
  transferButtonText,
  transferredText,
} from "./cloudBackupModel";

describe("cloud backup panel", () => {
  it.each([
    ["download", "口令不正确，或备份已损坏。", true],
    ["download", "请将备份下载至应用数据目录以外。", true],
    ["download", "读取远端备份失败，请检查网络与访问权限。", true],
    ["download", "远端备份已变化，请重新检查。", false],
    ["download", "远端备份不存在。", false],
    ["upload", "口令不正确，或备份已损坏。", false],
    ["upload", "上传结果未确认。请先重新检查远端，勿直接重复上传。", false],
  ] as const)("after a failed %s (%s) the inspection stands: %s", (action, message, stands) => {
    expect(inspectionSurvives(action, { code: "CONFIG_AMBIGUOUS", message })).toBe(stands);
  });

  it("starts from WebDAV, the default object path and region, every credential empty", () => {
    const form = defaultRemoteForm();
    expect(form).toMatchObject({ kind: "webdav", object_key: "Kavex/resources.kavex-backup", region: "us-east-1" });
    expect([form.endpoint, form.username, form.password, form.secret_access_key, form.session_token]).toEqual([
      "",
      "",
      "",
      "",
      "",
    ]);
    // Each dialog gets a form of its own.
    expect(defaultRemoteForm()).not.toBe(form);
  });

  it.each([
    [{ exists: false, etag: null, sha256: null }, ["准备上传本机备份"], "该路径没有备份，可上传本机资源。", null],
    [
      { exists: true, etag: '"e"', sha256: "ab".repeat(32) },
      ["准备替换远端备份", "准备下载远端备份"],
      "远端已有备份。上传将以本机当前资源库替换这个备份文件；本机资源不会被远端自动覆盖。",
      `远端 SHA-256：${"ab".repeat(32)}`,
    ],
    [
      { exists: true, etag: '"e0"', sha256: "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
      ["准备上传本机备份"],
      "该路径是一个空文件（0 字节），不是备份：可能是中断的上传或 WebDAV 锁定留下的。可上传本机资源替换它。",
      "远端 SHA-256：e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    ],
  ])("an inspection of %j offers %j", (state, labels, text, digest) => {
    expect(actionChoices(state).map((c) => c.label)).toEqual(labels);
    expect(inspectionText(state)).toBe(text);
    expect(remoteDigestText(state)).toBe(digest);
  });

  it("reports a finished transfer", () => {
    const result = { bytes: 42, sha256: "cd".repeat(32) };
    expect(transferredText("upload", result)).toBe(`已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。42 字节 · SHA-256：${"cd".repeat(32)}`);
    expect(transferredText("download", result)).toBe(
      `已下载并验证解密。请使用“预览并恢复备份”检查内容后恢复。42 字节 · SHA-256：${"cd".repeat(32)}`,
    );
    expect([transferButtonText("upload", false), transferButtonText("download", false), transferButtonText("upload", true)]).toEqual(
      ["确认加密并上传", "选择位置并下载", "正在传输…"],
    );
  });
});

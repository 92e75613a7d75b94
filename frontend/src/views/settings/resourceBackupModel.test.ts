import { describe, expect, it } from "vitest";
import type { McpServerList, ProjectList, PromptListing, RestorePreview, SkillListing } from "../../api/generated/commands";
import { formatTime } from "../../core/format";
import {
  actionText,
  canExport,
  exportedText,
  kindLabel,
  librariesEmpty,
  mainButtonText,
  passphraseOk,
  previewRows,
  previewSummary,
  restoredText,
  settingsHoldResources,
} from "./resourceBackupModel";

function preview(add: number, skip: number): RestorePreview {
  const entries = [
    ...Array.from({ length: add }, (_, i) => ({ kind: "技能", name: `s${i}`, action: "add" })),
    ...Array.from({ length: skip }, (_, i) => ({ kind: "prompts", name: `p${i}`, action: "skip" })),
  ];
  return { token: "t", created_at: "2026-12-15T16:20:05+00:00", entries, warnings: [] };
}

describe("resource backup panel", () => {
  it.each([
    ["x".repeat(11), false],
    ["x".repeat(12), true],
    ["口令口令", true], // four characters of three bytes
    ["口令口", false],
    ["x".repeat(1024), true],
    ["x".repeat(1025), false],
  ])("the passphrase %j keeps the byte rule: %s", (text, ok) => expect(passphraseOk(text)).toBe(ok));

  it("exports only when the confirmation matches", () => {
    expect(canExport("a long passphrase", "a long passphrase")).toBe(true);
    expect(canExport("a long passphrase", "a long passphrasE")).toBe(false);
    expect(canExport("short", "short")).toBe(false);
  });

  it("a preview counts what it adds and keeps, and lists its first 200", () => {
    const big = preview(200, 50);
    expect(previewSummary(big)).toBe(`备份时间：${formatTime("2026-12-15T16:20:05+00:00")} · 新增 200 项 · 跳过 50 项`);
    expect(previewSummary(big)).not.toMatch(/T16|\+00:00/);
    expect(previewSummary({ ...big, created_at: "yesterday" })).toBe("备份时间：yesterday · 新增 200 项 · 跳过 50 项");
    expect(previewRows(big).rows).toHaveLength(200);
    expect(previewRows(big).note).toBe("共 250 项，预览显示前 200 项。");
    expect(previewRows(preview(1, 0)).note).toBeNull();
    // Each kind together in the backup's order of kinds, names as they read.
    const mixed: RestorePreview = {
      ...preview(0, 0),
      entries: ["提示词 10", "提示词 2", "提示词 100", "提示词 0"].map((name) => ({ kind: "prompts", name, action: "add" })),
    };
    mixed.entries.splice(1, 0, { kind: "服务商", name: "中转", action: "add" }, { kind: "prompts", name: "提示词 1", action: "skip" });
    expect(previewRows(mixed).rows.map((e) => e.name)).toEqual(["提示词 0", "提示词 1", "提示词 2", "提示词 10", "提示词 100", "中转"]);
    expect(actionText("add")).toBe("新增到库");
    expect(actionText("skip")).toBe("保留本机 / 跳过");
  });

  it.each([
    ["servers", "MCP 服务器"],
    ["prompts", "提示词"],
    ["projects", "项目"],
    ["服务商", "服务商"],
    ["技能", "技能"],
    ["constructor", "constructor"],
  ])("the kind %s reads %s", (kind, label) => expect(kindLabel(kind)).toBe(label));

  it("the main button follows the step", () => {
    expect(mainButtonText("export", false, null)).toBe("加密并保存");
    expect(mainButtonText("restore", false, null)).toBe("解密并预览");
    expect(mainButtonText("restore", false, preview(0, 3))).toBe("确认恢复 0 项");
    expect(mainButtonText("restore", true, preview(2, 3))).toBe("正在处理…");
  });

  it("reports what was written and restored", () => {
    expect(exportedText({ resources: 15, path: "/b.kavex-backup", sha256: "ab" })).toBe(
      "已保存 15 项资源至 /b.kavex-backup。SHA-256：ab",
    );
    expect(restoredText({ added: 3, skipped: 2 })).toMatch(/^已恢复 3 项资源，保留本机已有或不兼容资源 2 项。/);
  });

  it("finds nothing to export only where every source is certainly empty", () => {
    expect(settingsHoldResources({ local_providers: {}, provider_gateways: {} })).toBe(false);
    expect(settingsHoldResources({ local_providers: { p: {} }, provider_gateways: {} } as never)).toBe(true);
    expect(settingsHoldResources({ local_providers: {}, provider_gateways: { g: {} } } as never)).toBe(true);
    const none = {
      mcp: { servers: [], warnings: [] } as McpServerList,
      prompts: { prompts: [], files: [], warnings: [] } as PromptListing,
      projects: { projects: [], warnings: [] } as ProjectList,
      skills: { managed: [], unmanaged: [], backups: [], warnings: [] } as SkillListing,
    };
    const empty = (patch: Partial<typeof none>) => {
      const l = { ...none, ...patch };
      return librariesEmpty(l.mcp, l.prompts, l.projects, l.skills);
    };
    expect(empty({})).toBe(true);
    // A client's own server, a client's own skill folder and a skill backup are not backed up.
    expect(empty({ mcp: { servers: [{ managed: false }], warnings: [] } as unknown as McpServerList })).toBe(true);
    expect(empty({ skills: { managed: [], unmanaged: [{}], backups: [{}], warnings: [] } as unknown as SkillListing })).toBe(true);
    expect(empty({ mcp: { servers: [{ managed: true }], warnings: [] } as unknown as McpServerList })).toBe(false);
    expect(empty({ prompts: { prompts: [{}], files: [], warnings: [] } as unknown as PromptListing })).toBe(false);
    expect(empty({ projects: { projects: [{}], warnings: [] } as unknown as ProjectList })).toBe(false);
    expect(empty({ skills: { managed: [{}], unmanaged: [], backups: [], warnings: [] } as unknown as SkillListing })).toBe(false);
    expect(empty({ skills: { managed: [], unmanaged: [], backups: [], warnings: ["x：无法读取"] } as unknown as SkillListing })).toBe(false);
  });
});

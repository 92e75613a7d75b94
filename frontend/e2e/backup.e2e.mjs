// The settings view's resource backup card in Debian's Chromium, at the
// window's minimum size (768x600), through the loopback host over the real
// back end: an export of a machine with nothing to back up refused before it
// asks for a file or a passphrase, then another machine's encrypted backup (a provider, a gateway, a
// skill, 210 prompts) chosen in the open dialog, refused with a wrong
// passphrase, previewed (the first 200 rows), restored with the preview's
// token (its note leading to the resource library, which lists the 210
// prompts and the skill), previewed again with nothing left to add; then
// this machine exported with a confirmed passphrase under the proposed name.
// KAVEX_SCREENSHOT_BACKUP_EMPTY=<file>, KAVEX_SCREENSHOT_BACKUP_PREVIEW=<file> and
// KAVEX_SCREENSHOT_BACKUP=<file> save pictures.
// Usage: node e2e/backup.e2e.mjs <e2e server executable>
import { existsSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, runPageTest } from "./server.mjs";

const PASSPHRASE = "口令口令 correct horse";

await runPageTest(
  {
    script: "backup.e2e.mjs",
    env: { KAVEX_E2E_BACKUP: PASSPHRASE },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "资源备份与恢复" }).waitFor();
    await page.getByText("口令不保存，遗失后无法解密；请与备份文件分开保管。").waitFor();

    // Nothing on this machine yet: an export says so at once, before it asks for a file or a passphrase.
    await page.getByRole("button", { name: "导出加密备份" }).click();
    await page
      .getByRole("status")
      .getByText("本机还没有可备份的资源：服务商、网关、MCP 服务器、提示词、项目和技能都为空。添加后再导出加密备份。")
      .waitFor();
    check((await page.getByRole("dialog").count()) === 0, "a passphrase is asked for a backup of nothing");
    check(!server.lines.some((l) => l.startsWith("SAVE_DIALOG ")), "a file is asked for a backup of nothing");
    check(!server.lines.some((l) => l.startsWith("CALL export_resource_backup")), "an export of nothing ran");
    check((await page.getByText(/^已保存 0 项资源/).count()) === 0, "no success is reported");
    await checkAtMinimumSize(page, "backup of nothing");
    const emptyShot = process.env.KAVEX_SCREENSHOT_BACKUP_EMPTY;
    if (emptyShot) {
      await page.screenshot({ path: emptyShot });
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: emptyShot.replace(/(\.png)?$/, "-wide.png") });
      await page.setViewportSize({ width: 768, height: 600 });
    }

    // The open dialog chooses the other machine's file.
    await page.getByRole("button", { name: "预览并恢复备份" }).click();
    await waitForLine("OPEN_DIALOG 选择加密资源备份");
    const dialog = page.getByRole("dialog", { name: "恢复资源备份" });
    await dialog.getByText("other.kavex-backup").waitFor();
    await dialog.getByText("先解密预览资源和冲突，再确认合并。").waitFor();
    const passphrase = dialog.getByLabel("备份口令");
    const previewButton = dialog.getByRole("button", { name: "解密并预览" });
    await passphrase.fill("口令口"); // 9 bytes
    check(await previewButton.isDisabled(), "under 12 bytes cannot preview");
    await passphrase.fill("口令口令"); // four characters of three bytes
    check(!(await previewButton.isDisabled()), "12 bytes may preview");
    await passphrase.fill("wrong passphrase");
    await previewButton.click();
    await dialog.getByText("口令不正确，或备份已损坏。").waitFor();
    await passphrase.fill(PASSPHRASE);
    await previewButton.click();

    const preview = dialog.getByRole("region", { name: "备份预览" });
    await preview.getByText(/^备份时间：.+ · 新增 213 项 · 跳过 0 项$/).waitFor();
    await preview.getByText("仅合并缺失资源；同标识资源保留本机版本。导入后请按需切换服务商或启用资源。").waitFor();
    await preview.getByText("共 213 项，预览显示前 200 项。").waitFor();
    check((await preview.getByRole("row").count()) === 201, "the table lists 200 entries and its header");
    await preview.getByRole("cell", { name: "中转 Codex" }).waitFor();
    // The prompts by their names as they read: 0, 1, 2 … not 0, 1, 10, 100.
    const rows = await preview.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));
    const prompts = rows.filter(([kind]) => kind === "提示词").map(([, name]) => name);
    check(
      JSON.stringify(prompts.slice(0, 4)) === JSON.stringify(["提示词 0", "提示词 1", "提示词 2", "提示词 3"]),
      `the prompts in the order their names read: ${prompts.slice(0, 12)}`,
    );
    check(await passphrase.isDisabled(), "the passphrase is locked with the preview shown");
    await checkAtMinimumSize(page, "backup preview");
    if (process.env.KAVEX_SCREENSHOT_BACKUP_PREVIEW) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_BACKUP_PREVIEW });

    // Restored with the preview's token, which the back end checks against its own plan.
    await dialog.getByRole("button", { name: "确认恢复 213 项" }).click();
    await page
      .getByText("已恢复 213 项资源，保留本机已有或不兼容资源 0 项。服务商请到接入配置中按需启用；旧版资源仅保留备份兼容。")
      .waitFor();
    const restore = await waitForLine("CALL restore_resource_backup");
    check(/"expectedToken":"[0-9a-f]{64}"/.test(restore), `the restore confirms the preview: ${restore}`);
    check(!(await dialog.isVisible()), "the dialog closed");

    // What was restored is disabled; the note leads to the resource library, which lists it.
    await page.getByText("恢复的 MCP 服务器、提示词和技能未启用，可在资源库中按客户端启用。").waitFor();
    await page.getByRole("button", { name: "打开资源库" }).click();
    await page.getByRole("heading", { name: "资源库", level: 1 }).waitFor();
    await page.getByRole("tab", { name: "提示词" }).click();
    await page.getByText("共 210 个").waitFor();
    await page.getByRole("tab", { name: "技能" }).click();
    await page.getByRole("list", { name: "技能列表" }).getByRole("listitem", { name: "Deploy" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "资源备份与恢复" }).waitFor();

    // The same file again: everything is kept, nothing to confirm.
    await page.getByRole("button", { name: "预览并恢复备份" }).click();
    await dialog.getByLabel("备份口令").fill(PASSPHRASE);
    await dialog.getByRole("button", { name: "解密并预览" }).click();
    await preview.getByText(/新增 0 项 · 跳过 213 项$/).waitFor();
    check(await dialog.getByRole("button", { name: "确认恢复 0 项" }).isDisabled(), "nothing to restore");
    await preview.getByRole("button", { name: "重新输入口令" }).click();
    check((await dialog.getByLabel("备份口令").inputValue()) === "", "the passphrase is forgotten");
    await dialog.getByRole("button", { name: "取消" }).click();

    // This machine exported under the proposed name, with a confirmed passphrase.
    await page.getByRole("button", { name: "导出加密备份" }).click();
    const name = (await waitForLine("SAVE_DIALOG 保存加密资源备份 ")).slice("SAVE_DIALOG 保存加密资源备份 ".length);
    check(/^Kavex-resources-\d{8}-\d{6}\.kavex-backup$/.test(name), `proposed name ${name}`);
    const exporting = page.getByRole("dialog", { name: "导出加密资源备份" });
    await exporting.getByText("使用 PBKDF2-SHA256 与 AES-256-GCM 加密").waitFor();
    const save = exporting.getByRole("button", { name: "加密并保存" });
    await exporting.getByLabel("设置备份口令").fill(PASSPHRASE);
    await exporting.getByLabel("再次输入口令").fill(PASSPHRASE + "!");
    check(await save.isDisabled(), "a confirmation that differs cannot save");
    await exporting.getByLabel("再次输入口令").fill(PASSPHRASE);
    await save.click();
    await page.getByText(/^已保存 213 项资源至 .+Kavex-resources-\d{8}-\d{6}\.kavex-backup。SHA-256：[0-9a-f]{64}$/).waitFor();
    check(existsSync(join(server.dataDir, "..", "exports", name)), "the backup file was written");
    await checkAtMinimumSize(page, "backup exported");
    if (process.env.KAVEX_SCREENSHOT_BACKUP) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_BACKUP, fullPage: true });
    return "resource backup: a wrong passphrase refused, preview of 213 resources, restore with its token, nothing left to add, export under the proposed name";
  },
);


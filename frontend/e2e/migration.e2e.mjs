// The migration view in Debian's Chromium, through the loopback host over the
// real back end, on a Codex home whose conversations a migration moved to the
// managed provider: the inventory, a preview, the backups, and the restore
// that brings the old provider back, after which the preview has work to show;
// then an index that cannot be read, which the view names.
// KAVEX_SCREENSHOT=<file> also saves a picture of the view; KAVEX_HEADED=1
// runs the browser with a window (under Xvfb, for that picture).
// Usage: node e2e/migration.e2e.mjs <e2e server executable>
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest } from "./server.mjs";

const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;

await runPageTest(
  {
    script: "migration.e2e.mjs",
    env: { KAVEX_E2E_MIGRATION: "1" },
    browserOptions: {
      viewport: { width: 1200, height: 800 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    await page.goto(server.entryUrl + "#/migration");
    await page.getByRole("heading", { name: "聊天记录迁移" }).waitFor();
    await page.getByText("会话文件 2 个，其中 0 个记录了其他服务商；本地索引中有 0 行需要更新。").waitFor();
    const providers = page.getByRole("table", { name: "服务商清点" });
    await providers.getByRole("row", { name: /morvane 目标 2 2/ }).waitFor();
    const backups = page.getByRole("list", { name: "迁移备份" });
    await backups.getByRole("listitem", { name: /^migration-/ }).getByText("已完成").waitFor();
    await backups.getByRole("listitem", { name: "report-2025" }).getByText("旧版备份不会自动恢复").waitFor();
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT, fullPage: true });
    await checkAtMinimumSize(page, "migration-view");

    // A preview of a home already on the target: nothing to do, nothing written.
    await page.getByRole("button", { name: "生成预览" }).click();
    await page.getByText("所有对话记录已在目标服务商下，无需迁移。").waitFor();
    check(
      (await waitForLine("CALL migrate_run")).includes('"rewriteJsonl":true,"dryRun":true'),
      "the preview is a dry run",
    );

    // Restore the migration: the old provider comes back.
    await backups.getByRole("listitem", { name: /^migration-/ }).getByRole("button", { name: "恢复" }).click();
    await page.getByRole("dialog", { name: "恢复迁移备份" }).waitFor();
    await checkAtMinimumSize(page, "migration-restore");
    await page.getByRole("button", { name: "确认恢复" }).click();
    await page.getByText("已恢复 2 个会话文件和对应的本地索引。").waitFor();
    const restore = await waitForLine("CALL migrate_restore");
    check(/provider_migration_backups\/morvane\/migration-/.test(restore), `restore names the folder: ${restore}`);
    await page.getByText("会话文件 2 个，其中 2 个记录了其他服务商；本地索引中有 2 行需要更新。").waitFor();
    await providers.getByRole("row", { name: /old 2 2/ }).waitFor();
    const codex = join(server.dataDir, "..", "home", ".codex");
    for (const file of filesUnder(join(codex, "sessions")))
      check(readFileSync(file, "utf8").includes('"model_provider":"old"'), `${file} holds the old provider again`);

    // Now the preview shows the work, still without writing.
    await page.getByRole("button", { name: "生成预览" }).click();
    await page.getByText("将改写会话文件首行 2 个").waitFor();
    await page.getByText("将更新本地索引中的服务商 2 行").waitFor();
    check(lines.filter((l) => l.startsWith("CALL migrate_scan")).length >= 2, "the view scans again after a restore");

    // An index that cannot be read is named, not counted as one with nothing to move.
    writeFileSync(join(codex, "state_9.sqlite"), "this is no database\n".repeat(300));
    // The page's own rescan (the legacy repair below has one of its own).
    await page.getByRole("button", { name: "重新扫描" }).first().click();
    await page
      .getByText("无法读取本地索引 state_9.sqlite，其中的会话未计入上面的数量。", { exact: false })
      .waitFor();
    if (process.env.KAVEX_SCREENSHOT)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT.replace(/(\.png)?$/, "-unreadable.png"), fullPage: true });
    await checkAtMinimumSize(page, "migration-unreadable-index");
    return "migration page test: inventory, preview, backups, restore and an unreadable index through the back end";
  },
);

// The legacy connection repair (in the migration view) in Debian's Chromium,
// through the loopback host over the real back end, on a Codex connected to
// the site's relay with two conversations an older release left on "openai"
// and "OpenAI": the scan, the repair with its backup (the threads end on the
// site's provider), and the restore that gives every byte back.
// KAVEX_SCREENSHOT=<file> also saves a picture of the section; KAVEX_HEADED=1
// runs the browser with a window (under Xvfb, for that picture).
// Usage: node e2e/legacy_repair.e2e.mjs <e2e server executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest } from "./server.mjs";

const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;

await runPageTest(
  {
    script: "legacy_repair.e2e.mjs",
    env: { KAVEX_E2E_LEGACY: "1" },
    browserOptions: {
      viewport: { width: 1200, height: 900 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    const codex = join(server.dataDir, "..", "home", ".codex");
    const rollouts = () => filesUnder(join(codex, "sessions")).concat(filesUnder(join(codex, "archived_sessions")));
    const before = new Map(rollouts().map((f) => [f, readFileSync(f)]));

    await page.goto(server.entryUrl + "#/migration");
    const section = page.locator("section.card").filter({ has: page.getByRole("heading", { name: "旧连接（本站 API）" }) });
    await section.getByText("2 个会话文件 · 3 行索引 · 同步旧对话路由").waitFor();
    await section.getByText("修复前自动备份配置和索引，保留聊天内容。此次检查不会发送模型请求。").waitFor();
    await section.getByText("https://www.morvane.example", { exact: true }).waitFor();
    await section.scrollIntoViewIfNeeded();
    if (process.env.KAVEX_SCREENSHOT) await section.screenshot({ path: process.env.KAVEX_SCREENSHOT });
    await checkAtMinimumSize(page, "legacy-repair");

    // The repair: the provider of each first line, a backup first; the
    // threads end on the provider Codex runs with, which it resumes them under.
    await section.getByRole("button", { name: "修复旧连接" }).click();
    await section.getByText("旧对话路由已修复").waitFor();
    await section.getByText("已处理 2 个会话文件、3 行索引。请重新打开 Codex，进入旧对话发送一条消息验证。").waitFor();
    const run = await waitForLine("CALL codex_legacy_repair_run");
    check(/"scanToken":"[0-9a-f]{64}"/.test(run), `the run sends the scan's token: ${run}`);
    await section.getByText("0 个会话文件 · 0 行索引").waitFor();
    for (const [file, bytes] of before) {
      const now = readFileSync(file).toString("utf8");
      const was = bytes.toString("utf8");
      check(now === was.replace(/"model_provider":"(openai|OpenAI)"/, '"model_provider":"morvane"'), `${file} moved to the site's provider`);
    }
    check(readFileSync(join(codex, "config.toml"), "utf8").includes("[model_providers.custom]"), "config.toml has the entry");

    // The restore of that backup.
    await section.getByText("恢复备份（1）").click();
    await section.getByRole("combobox", { name: "选择恢复备份" }).getByRole("option", { name: /修复完成$/ }).waitFor({ state: "attached" });
    await section.getByRole("button", { name: "恢复备份", exact: true }).click();
    await section.getByText(/^确认恢复 .* 的备份？这会恢复其中记录的配置和索引，请先退出 Codex。$/).waitFor();
    await page.setViewportSize({ width: 768, height: 600 });
    await section.getByRole("button", { name: "确认恢复" }).scrollIntoViewIfNeeded();
    await checkAtMinimumSize(page, "legacy-restore");
    await section.getByRole("button", { name: "确认恢复" }).click();
    await section.getByText("已恢复所选备份记录的配置与会话索引。").waitFor();
    await waitForLine("CALL codex_legacy_repair_restore");
    for (const [file, bytes] of before) check(readFileSync(file).equals(bytes), `${file} holds its bytes again`);
    await section.getByText("2 个会话文件 · 3 行索引 · 同步旧对话路由").waitFor();
    await section.getByRole("option", { name: "暂无可恢复的备份" }).waitFor({ state: "attached" });
    return "legacy repair test: scan, repair with its backup, and restore through the back end";
  },
);

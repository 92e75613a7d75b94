// What the window says on a Linux machine, where no Codex App can exist (no
// Windows package manager), in Debian's Chromium at the window's minimum
// size (768x600), through the loopback host over the real back end, on a
// Codex connected to the site's relay with a ChatGPT member login: the
// diagnostics count the Codex CLI, not an app nobody can install; the
// maintenance view opens on the Codex CLI and calls the app unavailable; the
// conversation migration's official direction says nothing of Windows; and
// no code or library member stands where a sentence should (the repair's
// findings, the backup preview's kinds and time, the name after "迁移到").
// KAVEX_SCREENSHOT_LINUX_TEXTS=<file> saves pictures ("-diagnostics",
// "-maintenance", "-migration", "-preview").
// Usage: node e2e/linux_texts.e2e.mjs <e2e server executable>
import { check, checkAtMinimumSize, runPageTest } from "./server.mjs";

const PASSPHRASE = "口令口令 correct horse";
const shot = (suffix) => process.env.KAVEX_SCREENSHOT_LINUX_TEXTS?.replace(/(\.png)?$/, `${suffix}.png`);

await runPageTest(
  {
    script: "linux_texts.e2e.mjs",
    env: { KAVEX_E2E_TRANSITION: "1", KAVEX_E2E_BACKUP: PASSPHRASE },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const base = server.entryUrl.replace(/#.*$/, "");
    const main = page.locator("main");

    // Diagnostics: the CLI is the row; nothing asks for the app.
    await page.goto(`${base}#/diagnostics`);
    const environment = page.getByRole("list", { name: "运行环境" });
    await environment.getByText("Codex CLI", { exact: true }).waitFor({ timeout: 30_000 });
    check((await environment.getByText("Codex App", { exact: true }).count()) === 0, "the app is a row where it cannot exist");
    await environment.getByText("Codex App 没有适用于此系统的版本，Codex CLI 与它共用配置。").waitFor();
    await main.getByText(/项正常。$/).waitFor();
    const diagnostics = await main.innerText();
    check(!diagnostics.includes("安装 Codex App"), "the page asks to install an app that cannot exist");
    check(!/provider 专属|provider 配置/.test(diagnostics), "an English word stands in a Chinese finding");
    await checkAtMinimumSize(page, "linux-diagnostics");
    if (shot("-diagnostics")) await page.screenshot({ path: shot("-diagnostics"), fullPage: true });

    // The maintenance view opens on the CLI.
    await page.goto(`${base}#/maintenance`);
    const tools = page.getByRole("navigation", { name: "维护工具列表" });
    await page.getByRole("region", { name: "Codex CLI 维护详情" }).waitFor();
    check((await tools.getByRole("button", { name: "Codex CLI", exact: true }).getAttribute("aria-current")) === "page", "the CLI is selected");
    await tools.getByRole("button", { name: "Codex App", exact: true }).getByText("此系统不可用").waitFor();
    await checkAtMinimumSize(page, "linux-maintenance");
    if (shot("-maintenance")) await page.screenshot({ path: shot("-maintenance") });

    // The migration dialog: a space before the site's name, no Windows in the official direction.
    await page.getByRole("list", { name: "辅助工具" }).getByRole("button", { name: "迁移对话" }).click();
    const migration = page.getByRole("dialog", { name: "Codex 对话迁移" });
    await migration.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到 Kavex。").waitFor();
    await migration.getByRole("radio", { name: /→ 官方会员/ }).check();
    const proxy = migration.getByText(
      "切回官方时会开启 Codex 的系统代理支持，使用本机现有的代理设置。完成后请重新打开 Codex；若仍提示 request timed out，请检查代理设置和网络连接。",
    );
    await proxy.waitFor();
    await proxy.scrollIntoViewIfNeeded();
    check(!(await migration.innerText()).includes("Windows"), "the dialog speaks of Windows");
    await checkAtMinimumSize(page, "linux-migration");
    if (shot("-migration")) await page.screenshot({ path: shot("-migration") });
    await migration.getByRole("button", { name: "关闭" }).last().click();
    await migration.waitFor({ state: "detached" });

    // The backup preview: the libraries' kinds in words, the time as this machine reads it.
    await page.goto(`${base}#/settings`);
    await page.getByRole("button", { name: "预览并恢复备份" }).click();
    const restore = page.getByRole("dialog", { name: "恢复资源备份" });
    await restore.getByLabel("备份口令").fill(PASSPHRASE);
    await restore.getByRole("button", { name: "解密并预览" }).click();
    const preview = restore.getByRole("region", { name: "备份预览" });
    const summary = preview.getByText(/^备份时间：/);
    await summary.waitFor();
    const when = (await summary.innerText()).match(/^备份时间：(.+?) · /)[1];
    check(/^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}$/.test(when), `the backup's time as written: ${when}`);
    await preview.getByRole("cell", { name: "提示词" }).first().waitFor();
    const kinds = await preview.locator("tbody tr td:first-child").allInnerTexts();
    check(!kinds.some((k) => ["prompts", "servers", "projects"].includes(k)), `a library member as a kind: ${[...new Set(kinds)]}`);
    await summary.scrollIntoViewIfNeeded();
    await checkAtMinimumSize(page, "linux-preview");
    if (shot("-preview")) await page.screenshot({ path: shot("-preview") });
    return "Linux texts: the CLI in diagnostics and maintenance, no Windows in the official migration, words instead of codes";
  },
);

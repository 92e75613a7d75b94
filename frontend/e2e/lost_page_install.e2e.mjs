// An install whose page is lost while it runs, in Debian's Chromium given the
// desktop window's channel (e2e/window.mjs), through the loopback host over
// the real back end, with the installers' fakes on a Linux machine: the page
// loaded in its place follows the install as its setup workflow's task from
// where the lost page had it (the stage it showed, the same log, a clock that
// does not start again), and once the install ends says so once, as the task
// it followed: no note beside it says it again.
// KAVEX_SCREENSHOT=<file> saves the setup view before the loss and after it
// ("-before", "-after", each also "-min" at 768x600).
// Usage: node e2e/lost_page_install.e2e.mjs <e2e server> <fake_platform> <fake_install_sites> <fake_tool>
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, runPageTest, startLinuxInstallWorld } from "./server.mjs";
import { asWindow } from "./window.mjs";

const VIEWPORT = { width: 960, height: 640 };
const { env } = await startLinuxInstallWorld("lost_page_install.e2e.mjs");

const shoot = async (page, suffix) => {
  const file = process.env.KAVEX_SCREENSHOT;
  if (!file) return;
  await page.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}.png`) });
  await page.setViewportSize(MINIMUM_VIEWPORT);
  await page.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}-min.png`) });
  await page.setViewportSize(VIEWPORT);
};

// The install log's stages, and the clock's seconds ("已用时 0:13").
const logOf = (page) => page.locator(".install-log-entries li").evaluateAll((items) => items.map((li) => li.dataset.stage));
const secondsOf = async (page) => {
  const text = (await page.locator(".install-elapsed").textContent()) ?? "";
  return text
    .replace("已用时", "")
    .trim()
    .split(":")
    .reduce((total, part) => total * 60 + Number(part), 0);
};

await runPageTest(
  { script: "lost_page_install.e2e.mjs", env, browserOptions: { viewport: VIEWPORT } },
  async ({ page, server }) => {
    const window = await asWindow(page, server.entryUrl);
    window.hold("install_codex");
    await page.goto(server.entryUrl);
    const row = page.getByRole("table", { name: "编程工具" }).getByRole("row", { name: "Codex CLI" });
    await row.getByText("未安装", { exact: true }).waitFor();
    await row.getByRole("button", { name: "安装并连接" }).click();
    await page.getByText("将自动安装", { exact: true }).waitFor();
    const installOnly = page.getByLabel("仅安装工具，稍后配置");
    if (!(await installOnly.isVisible())) await page.locator("details.setup-more > summary").click();
    await installOnly.check();
    await page.getByRole("button", { name: "开始安装" }).click();
    // The back end installed it, its progress on the page; the page is lost
    // before it learns the outcome, a few seconds in.
    await window.answered();
    await page.waitForFunction(() => document.querySelectorAll(".install-log-entries li").length >= 3);
    await page.waitForTimeout(2_500);
    const log = await logOf(page);
    const headline = await page.locator(".install-headline-message").textContent();
    const before = await secondsOf(page);
    check(before >= 2, `the clock ran before the loss: ${before}`);
    const noted = window.runningNotes().find((r) => r.command === "install_codex")?.note?.trail;
    check(JSON.stringify(noted?.activity.map((a) => a.stage)) === JSON.stringify(log), `the window keeps the trail: ${JSON.stringify(noted)}`);
    await shoot(page, "before");
    await window.lose();

    // The same view, named for this system once it reads it, at the same stage, with the same log and clock.
    await page.getByRole("heading", { name: "正在准备 Codex CLI" }).waitFor();
    await page.locator(".install-headline-message", { hasText: headline }).waitFor();
    check(JSON.stringify(await logOf(page)) === JSON.stringify(log), `the log goes on: ${JSON.stringify(await logOf(page))} after ${JSON.stringify(log)}`);
    const after = await secondsOf(page);
    check(after >= before, `the clock goes on: ${after} s after ${before} s`);
    check((await page.locator(".page-note").count()) === 0, "the install is the task's, not a note's");
    await checkAtMinimumSize(page, "lost-page-install");
    await shoot(page, "after");

    // It ends: said once, by the task.
    await window.release();
    await page.getByRole("heading", { name: "安装完成" }).waitFor({ timeout: 60_000 });
    check((await page.locator(".page-note").count()) === 0, "nothing says it a second time");
    check(server.lines.filter((l) => l.startsWith("CALL install_codex")).length === 1, "installed once");
    return "lost page install test: followed from its trail, ended once";
  },
);

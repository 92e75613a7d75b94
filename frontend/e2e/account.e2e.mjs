// The account page in Debian's Chromium, through the loopback host over the
// real back end and the standalone fake platform: the overview's account
// strip with its sync status, the balance and its band,
// the analytics with their chart, an unread announcement that opens by
// itself and is acknowledged, and the threshold field. Reports the time from
// the fetch_account answer to the first paint that shows it.
// KAVEX_SCREENSHOT=<file> also saves a picture of the page; KAVEX_HEADED=1
// runs the browser with a window (under Xvfb, for that picture).
// Usage: node e2e/account.e2e.mjs <e2e server executable> <fake platform executable>
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [serverPath, platformPath] = process.argv.slice(2);
if (!serverPath || !platformPath) {
  console.error("usage: account.e2e.mjs <server> <fake platform>");
  process.exit(2);
}

// Markup in the announcement must come out as text.
const ANNOUNCEMENTS = JSON.stringify([
  {
    id: "welcome",
    title: "新线路开放",
    content: '香港线路已开放 <img src=x onerror="window.__injected=1">',
    published_at: "2026-01-01T08:00:00+08:00",
  },
]);

const { info: endpoints } = await startFake(platformPath, ["--announcements", ANNOUNCEMENTS]);
const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;

await runPageTest(
  {
    script: "account.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: endpoints.platform,
      KAVEX_E2E_TOKEN: endpoints.token,
      KAVEX_E2E_UNREAD_ANNOUNCEMENTS: "1",
    },
    browserOptions: {
      viewport: { width: 1200, height: 900 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    // The unread announcement opens by itself (or from the header button), as text.
    const dialog = page.getByRole("dialog", { name: "平台公告" });
    try {
      await dialog.waitFor({ timeout: 4000 });
    } catch {
      // On a slow machine it may open by itself just as the button is clicked;
      // the click is then caught by its backdrop and the dialog is there anyway.
      if (!(await dialog.isVisible())) await page.getByRole("button", { name: "公告" }).click({ timeout: 5000 }).catch(() => {});
      await dialog.waitFor();
    }
    await dialog.getByRole("heading", { name: "新线路开放" }).waitFor();
    await dialog.getByText('香港线路已开放 <img src=x onerror="window.__injected=1">').waitFor();
    check((await dialog.locator("img").count()) === 0, "announcement markup is not rendered");
    if (process.env.KAVEX_SCREENSHOT_DIALOG) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_DIALOG });
    await dialog.getByRole("button", { name: "知道了" }).click();
    const ack = await waitForLine("CALL acknowledge_announcements");
    check(ack.includes('"ids":["welcome"]'), `acknowledged: ${ack}`);
    await page.locator('button[aria-label="公告"][title="查看平台公告"]').waitFor();
    check((await page.evaluate(() => window.__injected)) === undefined, "no script ran from the announcement");

    // The overview's account strip: the balance, the usage's note and the sync status.
    const strip = page.locator("section.card", { has: page.getByRole("heading", { name: "账户概况" }) });
    await strip.getByText("$1.00").waitFor();
    await strip.getByText("当前 1 个可见密钥累计，不含已删除的密钥").waitFor();
    const overviewSync = strip.getByRole("status", { name: "账户同步状态" });
    await overviewSync.getByText("自动同步已开启").waitFor();
    await overviewSync.getByText(/^上次同步 /).waitFor();
    await overviewSync.getByText("前台每 30 秒更新 · 返回窗口立即刷新").waitFor();

    await page.getByRole("button", { name: "账户", exact: true }).click();
    await page.getByRole("heading", { name: "余额与用量" }).waitFor();
    const pageSync = page.getByRole("status", { name: "账户同步状态" });
    await pageSync.getByText("自动同步已开启").waitFor();
    await pageSync.getByText("前台每 30 秒更新 · 返回窗口立即刷新").waitFor();

    // Balance: 500000 raw units at 500000 a dollar, below the 2500000 threshold.
    await page.getByTestId("balance").filter({ hasText: "$1.00" }).waitFor();
    await page.locator(".band-line", { hasText: "余额偏低 · 额度以平台实时结算为准" }).waitFor();
    await page.getByText("当前 1 个可见密钥累计，不含已删除的密钥").waitFor();
    await checkAtMinimumSize(page, "account");
    const timing = await page.evaluate(() => {
      // From the later of the answer and the page's mount (the sync may have answered before the page opened).
      const fetched = performance.getEntriesByName("kavex:account-fetched")[0];
      const mounted = performance.getEntriesByName("kavex:account-page-mounted")[0];
      const painted = performance.getEntriesByName("kavex:account-painted")[0];
      if (!fetched || !mounted || !painted) return null;
      return painted.startTime - Math.max(fetched.startTime, mounted.startTime);
    });
    check(timing !== null, "the page marks the account fetch and its first paint");
    console.log(`account page: first paint ${timing.toFixed(1)} ms after fetch_account answered (or the page opened)`);

    // Analytics for the local time zone, with the chart.
    const chart = page.getByRole("img", { name: /用量统计图/ });
    await chart.waitFor();
    check((await chart.getAttribute("aria-label")).includes("输入 120"), "chart holds the input tokens");
    await page.getByText("66.67%").waitFor();
    const offset = await page.evaluate(() => -new Date().getTimezoneOffset());
    const analyticsCall = await waitForLine("CALL fetch_account_analytics");
    check(analyticsCall.includes(`"timezoneOffsetMinutes":${offset}`), `analytics offset: ${analyticsCall}`);
    await page.getByLabel("统计时间范围").selectOption("30d");
    await page.getByText(/近 30 天 · 当前账户全部密钥/).waitFor();
    await page.getByText("66.67%").waitFor();

    // The threshold: refused when negative, saved when valid.
    const field = page.getByLabel("余额低于此值时通知");
    await field.fill("-1");
    await page.getByRole("button", { name: "保存" }).click();
    await page.getByText("请输入大于或等于 0 的有效金额。").waitFor();
    await field.fill("3");
    await page.getByRole("button", { name: "保存" }).click();
    await page.getByText("提醒金额已保存。").waitFor();
    check(lines.some((l) => l.startsWith("CALL update_settings") && l.includes('"threshold_usd":3')), "threshold saved");
    await page.locator(".band-line", { hasText: "余额偏低 · 额度以平台实时结算为准" }).waitFor();

    if (process.env.KAVEX_SCREENSHOT) {
      await page.getByRole("heading", { name: "余额与用量" }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT, fullPage: true });
    }
    return "account page test passed";
  },
);

// What a new user meets before anything is set up, in Debian's Chromium at
// 1200x800 and at the window's minimum size (768x600), through the loopback
// host over the real back end, with the site out of reach (its sign-in
// server a closed port on loopback) and Codex and Claude Code on PATH as
// installed stand-ins. Each road reads what the window says, and none of it
// is system English outside technical details that stay closed:
// - the header's sign-in names the host that refused it, and what to check;
// - the setup view says in a sentence why the platform's configuration is
//   missing (the code in closed details), refuses a connection while signed
//   out and offers the sign-in, each part at a distance from the next;
// - the logo leads to the start page;
// - the repair dialog on a Codex whose provider is plain http:// on this
//   machine does not fail a TLS check that does not apply, and with nothing
//   to do says no problem remains.
// KAVEX_SCREENSHOT_FIRST_USE=<folder> saves a picture of each road there.
// Usage: node e2e/first_use.e2e.mjs <e2e server executable>
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, checkNoEnglish, closedLoopbackPort, englishRuns, runPageTest } from "./server.mjs";
import { homeFile } from "./resources.mjs";

const closedPort = await closedLoopbackPort();
const SITE_HOST = `127.0.0.1:${closedPort}`;
const VIEWPORT = { width: 1200, height: 800 };

// A picture of the window, and one at its minimum size.
const shoot = async (page, name) => {
  const folder = process.env.KAVEX_SCREENSHOT_FIRST_USE;
  if (!folder) return;
  await page.screenshot({ path: join(folder, `${name}.png`) });
  const before = page.viewportSize();
  await page.setViewportSize(MINIMUM_VIEWPORT);
  await page.screenshot({ path: join(folder, `${name}-min.png`) });
  await page.setViewportSize(before);
};

// The space between the bottom of one box and the top of the next, in px.
const gapBetween = async (above, below) => {
  const [a, b] = [await above.boundingBox(), await below.boundingBox()];
  return b.y - (a.y + a.height);
};

await runPageTest(
  {
    script: "first_use.e2e.mjs",
    env: {
      KAVEX_E2E_ISSUER: `https://${SITE_HOST}`,
      KAVEX_E2E_CLIENT_ID: "kvx_e2e_desktop",
      KAVEX_E2E_RELAY: "https://relay.e2e.test:9",
    },
    browserOptions: { viewport: VIEWPORT },
  },
  async ({ page, server }) => {
    await page.goto(server.entryUrl);
    const nav = page.getByRole("navigation", { name: "主导航" });
    await nav.waitFor();

    // The header's sign-in with the site out of reach: the notice names the host and what to check.
    await page.locator(".frame-header").getByRole("button", { name: "使用浏览器登录" }).click();
    // A notice closes by itself after a few seconds: its words are read as it comes.
    const notice = page
      .locator(".toast")
      .getByText(`登录未开始：${SITE_HOST} 拒绝了连接。请检查网络连接、防火墙或代理设置后重试。也可以换一个登录入口。`, { exact: true });
    await notice.waitFor();
    const runs = englishRuns(await notice.textContent());
    check(runs.length === 0, `the sign-in notice: system English: ${runs}`);
    await checkAtMinimumSize(page, "first-use-sign-in");
    await shoot(page, "sign-in");

    // The setup view: why the platform's configuration is missing, in a
    // sentence; the platform's own words stay in closed details.
    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/tools/codex/setup");
    const card = page.locator(".setup-view .card");
    const platform = card.locator(".setup-platform");
    await platform.getByText("平台配置尚未就绪", { exact: true }).waitFor();
    await platform.getByText("暂时无法从平台获取配置。请检查网络连接或代理设置后再刷新。", { exact: true }).waitFor();
    const details = platform.locator("details");
    check(!(await details.evaluate((d) => d.open)), "the configuration's details are closed");
    check((await details.locator("summary").innerText()) === "配置检查详情", "the details are named");
    check(
      (await details.locator("code").textContent()) === "DESKTOP_CONFIG_UNAVAILABLE · could not fetch desktop configuration",
      "the details keep the code and the platform's words",
    );
    await checkNoEnglish(card, "the setup view");

    // Connecting while signed out is refused and the sign-in offered, each
    // part clear of the next: the banner above the tool's heading, the
    // sign-in button above the key box.
    await card.getByRole("button", { name: /^(保存配置|安装并配置)$/ }).click();
    const banner = card.locator(":scope > .error-banner");
    await banner.getByText("尚未登录账户，请先登录后再连接。", { exact: true }).waitFor();
    const signIn = card.locator(".setup-form > .setup-actions").filter({ has: page.getByRole("button", { name: "使用浏览器登录" }) });
    await signIn.waitFor();
    for (const viewport of [VIEWPORT, MINIMUM_VIEWPORT]) {
      await page.setViewportSize(viewport);
      const aboveHeading = await gapBetween(banner, card.locator(".setup-head"));
      const aboveKey = await gapBetween(signIn, card.locator(".setup-key"));
      check(aboveHeading >= 8, `at ${viewport.width}: the banner is ${aboveHeading} px above the tool's heading`);
      check(aboveKey >= 8, `at ${viewport.width}: the sign-in is ${aboveKey} px above the key box`);
    }
    await page.setViewportSize(VIEWPORT);
    await checkNoEnglish(card, "the refused connection");
    await checkAtMinimumSize(page, "first-use-setup");
    await shoot(page, "setup");

    // The logo leads to the start page.
    await page.getByRole("button", { name: "Kavex 助手首页" }).click();
    await page.getByRole("table", { name: "编程工具" }).waitFor();
    check(new URL(page.url()).hash === "#/overview", `the logo leads to ${page.url()}`);

    // A Codex whose provider is plain http:// on this machine (a local
    // proxy): TLS does not apply, and with nothing to repair no problem is
    // said to remain.
    mkdirSync(homeFile(server, ".codex"), { recursive: true });
    writeFileSync(
      homeFile(server, ".codex", "config.toml"),
      'model_provider = "proxy"\n\n[model_providers.proxy]\nname = "proxy"\nbase_url = "http://127.0.0.1:15721/codex/v1"\n',
    );
    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/diagnostics");
    await page.getByRole("heading", { name: "诊断与恢复" }).waitFor();
    await page.getByRole("button", { name: "检查并修复" }).click();
    const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
    const checks = dialog.getByRole("list", { name: "验证结果" });
    const tls = checks.getByRole("listitem").filter({ hasText: "严格 TLS" });
    await tls.getByText("本机 http:// 地址不使用 TLS，连接检查未执行。", { exact: true }).waitFor();
    await tls.getByText("未验证", { exact: true }).waitFor();
    const said = await dialog.innerText();
    check(!said.includes("仍有问题待处理") && !said.includes("未取得可确认的连接检查结果"), `the dialog: ${said}`);
    await dialog.getByText("检测完成", { exact: true }).waitFor();
    await dialog
      .getByRole("list", { name: "检测结果" })
      .getByText("服务商地址是本机的 http:// 地址（例如本地代理），不经过 TLS，连接检查不适用。", { exact: true })
      .waitFor();
    // The provider is still named, by its address.
    await dialog.getByLabel("检测概况").getByText("http://127.0.0.1:15721", { exact: true }).waitFor();
    await checkNoEnglish(dialog, "the repair dialog");
    await checkAtMinimumSize(page, "first-use-repair");
    await shoot(page, "repair");
    return "first use: the sign-in names the host out of reach, the setup view says why the configuration is missing and spaces its parts, the logo leads to the start page, a local http provider needs no TLS repair";
  },
);

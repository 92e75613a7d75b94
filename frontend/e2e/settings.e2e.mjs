// The settings view and the status bar's update control in Debian's Chromium,
// at the window's minimum size (768x600), through the loopback host over the
// real back end and the standalone fake update site (HTTPS, its own CA and
// signing key): the program named as the status bar names it, a tray the
// host does not have said as such, preferences saved through update_settings, the advanced
// section, then an update found, downloaded with progress, verified and
// installed (the stand-in installed program is replaced, the restart printed).
// KAVEX_SCREENSHOT_SETTINGS=<file> and KAVEX_SCREENSHOT_UPDATE=<file> save pictures.
// Usage: node e2e/settings.e2e.mjs <e2e server executable> <fake update feed executable>
import { check, checkAtMinimumSize, checkNoEnglish, runPageTest, startFake } from "./server.mjs";

const [serverPath, feedPath] = process.argv.slice(2);
if (!serverPath || !feedPath) {
  console.error("usage: settings.e2e.mjs <server> <fake update feed>");
  process.exit(2);
}

const { info: feed } = await startFake(feedPath, ["--chunk-delay-ms", "40"]);

await runPageTest(
  {
    script: "settings.e2e.mjs",
    env: {
      KAVEX_E2E_UPDATE_ENDPOINT: feed.endpoint,
      KAVEX_E2E_UPDATE_CA: feed.ca,
      KAVEX_E2E_UPDATE_PUBKEY: feed.pubkey,
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();

    // The settings view.
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "设置", exact: true }).waitFor();
    // The program's one name, as the status bar says it.
    await page.locator(".settings-view").getByText("Kavex 助手 1.2.7", { exact: true }).waitFor();
    check((await page.getByText("Kavex Desktop", { exact: false }).count()) === 0, "no second product name");
    await page.getByRole("button", { name: "浅色" }).and(page.locator('[aria-pressed="true"]')).waitFor();
    await page.getByRole("button", { name: "深色" }).click();
    await page.getByText("设置已保存。").waitFor();
    await page.getByRole("button", { name: "深色" }).and(page.locator('[aria-pressed="true"]')).waitFor();
    check(lines.some((l) => l.startsWith('CALL update_settings {"patch":{"theme":"dark"}}')), "theme saved");
    // This host draws no tray: the setting says what closing does here.
    const tray = page.getByRole("switch", { name: "关闭窗口后保留在托盘" });
    const noTray = page.getByText("此桌面没有托盘区域，关闭窗口会直接退出助手；桌面提供托盘后此设置生效。");
    await noTray.waitFor();
    check((await tray.getAttribute("aria-describedby")) === (await noTray.getAttribute("id")), "the switch is described by it");
    await checkNoEnglish(page.locator(".settings-rows"), "the preferences");
    await tray.click();
    await waitForLine('CALL update_settings {"patch":{"close_to_tray":');
    await page.getByText("本地代理与路由").waitFor();
    await page.getByText("高级设置").click();
    await page.getByText("专用密钥签发").waitFor();
    await waitForLine("CALL agents_view");
    await checkAtMinimumSize(page, "settings");
    if (process.env.KAVEX_SCREENSHOT_SETTINGS) {
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_SETTINGS, fullPage: true });
    }

    // The update control: the check at start finds 1.3.0.
    await waitForLine('CALL check_app_update {"force":false}');
    const notice = page.getByRole("button", { name: "发现新版本" });
    await notice.waitFor({ timeout: 30_000 });
    await notice.click();
    const dialog = page.getByRole("dialog", { name: "软件更新" });
    await dialog.getByText("1.3.0").waitFor();
    await dialog.getByText("发现新版本，可先下载，稍后安装。").waitFor();
    await dialog.getByRole("button", { name: "下载更新" }).click();
    await dialog.getByText("正在下载更新").first().waitFor();
    await dialog.getByText("更新已下载并校验。点击“安装并重启”后，助手将关闭并完成更新。").waitFor({ timeout: 60_000 });
    await page.getByRole("button", { name: "更新已就绪" }).waitFor();
    await checkAtMinimumSize(page, "update dialog");
    if (process.env.KAVEX_SCREENSHOT_UPDATE) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_UPDATE });
    // The install button arms a moment after the package is ready.
    await page.waitForTimeout(800);
    await dialog.getByRole("button", { name: "安装并重启" }).click();
    const restart = await waitForLine("RESTART ", 30_000);
    check(restart === "RESTART kavex-e2e-installed installed 1.3.0", `restart: ${restart}`);
    await dialog.getByText("正在启动安装程序，助手即将重启…").waitFor();
    return "settings view and update control: preferences saved, update checked, downloaded, verified and installed";
  },
);

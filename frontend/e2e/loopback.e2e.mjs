// The front end in Debian's Chromium, served by the loopback host over the
// real back end: the frame shows the snapshot, navigation works, a settings
// change is saved and an event crosses the channel.
// Usage: node e2e/loopback.e2e.mjs <e2e server executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, runPageTest } from "./server.mjs";

await runPageTest({ script: "loopback.e2e.mjs" }, async ({ page, server }) => {
  // The calls of the page, as the server prints them ("CALL <name> <args>").
  const waitForCall = async (prefix, timeoutMs) => (await server.waitForLine(`CALL ${prefix}`, timeoutMs)).slice(5);

  await page.goto(server.entryUrl);
  check(!page.url().includes("token="), "the token stays out of the address");
  await page.getByRole("navigation", { name: "主导航" }).waitFor();
  const toolsItem = page.getByRole("button", { name: "工具", exact: true });
  check((await toolsItem.getAttribute("aria-current")) === "page", "tools is current on the overview");
  const status = await page.locator(".status-bar").innerText();
  check(status.includes("已连接 · 测试用户"), `status bar shows the account: ${status}`);
  check(status.includes("大陆优化线路"), `status bar shows the line: ${status}`);
  check(status.includes("Kavex 助手 1.2.7"), `status bar shows title and version: ${status}`);
  check((await page.title()) === "Kavex 助手", "document title");
  await waitForCall("get_snapshot");
  await waitForCall('refresh_desktop_config {"force":false}');

  await page.getByRole("button", { name: "线路", exact: true }).click();
  await page.waitForFunction(() => location.hash === "#/lines");
  check(
    (await page.getByRole("button", { name: "线路", exact: true }).getAttribute("aria-current")) === "page",
    "lines is current after navigating",
  );

  // A command through the channel, and the event it answers with.
  await page.getByRole("button", { name: "切换外观" }).click();
  const call = await waitForCall("update_settings");
  check(call === 'update_settings {"patch":{"theme":"dark"}}', `update_settings arguments: ${call}`);
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  await page.getByText("线路配置已更新，请在工具中启动新会话。").waitFor();
  // The change was saved by the back end, not only shown.
  const saved = JSON.parse(readFileSync(join(server.dataDir, "settings.json"), "utf8"));
  check(saved.theme === "dark", `settings.json holds the theme: ${saved.theme}`);
  check(
    (await page.evaluate(() => localStorage.getItem("kavex.appearance"))) === "dark",
    "the theme is remembered for the start page",
  );
  return "loopback page test: frame shown, navigation, command and event crossed the channel";
});

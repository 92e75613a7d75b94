// The front end in Debian's Chromium, served by the loopback host over the
// real back end: the frame shows the snapshot, navigation works, a settings
// change is saved and an event crosses the channel.
// Usage: node e2e/loopback.e2e.mjs <e2e server executable>
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { CHROMIUM_PATH, launchChromium } from "./chromium.mjs";
import { check, startE2eServer } from "./server.mjs";

const SKIP = 77;
const serverPath = process.argv[2];
if (!serverPath) {
  console.error("usage: loopback.e2e.mjs <server>");
  process.exit(2);
}
if (!existsSync(CHROMIUM_PATH)) {
  console.log(`skipped: no browser at ${CHROMIUM_PATH}`);
  process.exit(SKIP);
}

const server = startE2eServer(serverPath);
// The calls of the page, as the server prints them ("CALL <name> <args>").
const waitForCall = async (prefix, timeoutMs) => (await server.waitForLine(`CALL ${prefix}`, timeoutMs)).slice(5);

let browser;
let failed = false;
try {
  await server.ready;
  browser = await launchChromium();
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(15_000);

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
  check(problems.length === 0, problems.join("\n"));
  console.log("loopback page test: frame shown, navigation, command and event crossed the channel");
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser?.close();
  await server.stop();
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);

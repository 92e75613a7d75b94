// The front end in Debian's Chromium, served by the loopback host over the
// real back end, in a window of the minimum size (768x600): the frame shows
// the snapshot, every control of the header leads to a built page, a
// settings change is saved and an event crosses the channel.
// Usage: node e2e/loopback.e2e.mjs <e2e server executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { MINIMUM_VIEWPORT, callsAnswered, check, checkAtMinimumSize, runPageTest } from "./server.mjs";

await runPageTest({ script: "loopback.e2e.mjs", browserOptions: { viewport: MINIMUM_VIEWPORT } }, async ({ page, server }) => {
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

  await checkAtMinimumSize(page, "frame");

  // Every control of the header: where it leads, and what that page is.
  const main = page.locator("main");
  const header = page.locator("header");
  const controls = [
    ["工具", "#/tools", () => main.getByRole("heading", { name: "工具中心", exact: true }).waitFor()],
    ["线路", "#/lines", () => main.getByRole("heading", { name: "中转线路", exact: true }).waitFor()],
    ["接入配置", "#/keys", () => main.getByRole("heading", { name: "接入配置", exact: true }).waitFor()],
    ["会话", "#/sessions", () => main.getByRole("heading", { name: "会话", exact: true }).waitFor()],
    ["账户", "#/account", () => main.getByRole("heading", { name: "余额与用量", exact: true }).waitFor()],
    ["诊断与维护", "#/maintenance", () => main.getByRole("heading", { name: "诊断与维护", exact: true }).waitFor()],
    ["设置", "#/settings", () => main.getByRole("heading", { name: "设置", exact: true }).waitFor()],
    // The logo leads to the start page: the overview of the tools.
    ["Kavex 助手首页", "#/overview", () => main.getByRole("table", { name: "编程工具" }).waitFor()],
  ];
  for (const [name, hash, shows] of controls) {
    await header.getByRole("button", { name, exact: true }).click();
    await page.waitForFunction((h) => location.hash === h, hash);
    await shows();
  }
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.waitForFunction(() => location.hash === "#/settings");
  check(
    (await page.getByRole("button", { name: "设置", exact: true }).getAttribute("aria-current")) === "page",
    "settings is current after navigating",
  );
  await page.getByRole("button", { name: "诊断与维护", exact: true }).click();
  await page.waitForFunction(() => location.hash === "#/maintenance");
  await checkAtMinimumSize(page, "maintenance");

  // The key page is one step from the account page.
  await page.getByRole("button", { name: "账户", exact: true }).click();
  await main.getByRole("button", { name: "管理密钥" }).click();
  await page.waitForFunction(() => location.hash === "#/keys/legacy");
  await main.getByRole("heading", { name: "平台密钥", exact: true }).waitFor();
  check(
    (await page.getByRole("button", { name: "接入配置", exact: true }).getAttribute("aria-current")) === "page",
    "接入配置 is current on the key page",
  );

  // A command through the channel, and the event it answers with. The pages
  // passed on the way may still be loading: their calls are answered first,
  // so that this one has a connection to go out on. The event's notice shows
  // for a few seconds only, from whenever the event comes: it is looked for
  // from before the click.
  await callsAnswered(page);
  const notice = page.getByText("线路配置已更新，请在工具中启动新会话。").waitFor();
  notice.catch(() => {});
  await page.getByRole("button", { name: "切换外观" }).click();
  const call = await waitForCall("update_settings");
  check(call === 'update_settings {"patch":{"theme":"dark"}}', `update_settings arguments: ${call}`);
  await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
  await notice;
  // The change was saved by the back end, not only shown.
  const saved = JSON.parse(readFileSync(join(server.dataDir, "settings.json"), "utf8"));
  check(saved.theme === "dark", `settings.json holds the theme: ${saved.theme}`);
  check(
    (await page.evaluate(() => localStorage.getItem("kavex.appearance"))) === "dark",
    "the theme is remembered for the start page",
  );
  // The chat repair's commands have no page until the Codex repair dialog;
  // their road through the host: this server's user has no Codex home, and
  // the scan says so in its own words.
  const scan = await page.evaluate(async () => {
    const reply = await fetch("/ipc/codex_chat_repair_scan", {
      method: "POST",
      credentials: "same-origin",
      headers: { "content-type": "application/json" },
      body: "{}",
    });
    return reply.json();
  });
  check(
    scan.ok === false && scan.value?.code === "CONFIG_AMBIGUOUS" && scan.value?.message === "找不到当前 Codex 聊天目录，未修改。",
    `the chat scan answers through the host: ${JSON.stringify(scan)}`,
  );
  return "loopback page test: frame shown, navigation, command and event crossed the channel";
});

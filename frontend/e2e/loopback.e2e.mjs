// The front end in Debian's Chromium, served by the loopback host over the
// real back end: the frame shows the snapshot, navigation works, a settings
// change is saved and an event crosses the channel.
// Usage: node e2e/loopback.e2e.mjs <e2e server executable>
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { CHROMIUM_PATH, launchChromium } from "./chromium.mjs";

const SKIP = 77;
const server = process.argv[2];
if (!server) {
  console.error("usage: loopback.e2e.mjs <server>");
  process.exit(2);
}
if (!existsSync(CHROMIUM_PATH)) {
  console.log(`skipped: no browser at ${CHROMIUM_PATH}`);
  process.exit(SKIP);
}

const child = spawn(server, [], { stdio: ["pipe", "pipe", "inherit"] });
const calls = [];
const waiters = [];
let entryUrl;
let dataDir;
const urlReady = new Promise((resolve, reject) => {
  child.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
  createInterface({ input: child.stdout }).on("line", (line) => {
    if (line.startsWith("KAVEX_DATA ")) {
      dataDir = line.slice("KAVEX_DATA ".length);
    } else if (line.startsWith("KAVEX_URL ")) {
      entryUrl = line.slice("KAVEX_URL ".length);
      resolve();
    } else if (line.startsWith("CALL ")) {
      calls.push(line.slice(5));
      for (const w of waiters.splice(0)) w();
    }
  });
});

async function waitForCall(prefix, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs;
  while (!calls.some((c) => c.startsWith(prefix))) {
    if (Date.now() > deadline) throw new Error(`no call ${prefix}; seen: ${calls.join(" | ")}`);
    await new Promise((r) => {
      waiters.push(r);
      setTimeout(r, 200);
    });
  }
  return calls.find((c) => c.startsWith(prefix));
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

let browser;
let failed = false;
try {
  await urlReady;
  browser = await launchChromium();
  const page = await browser.context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.setDefaultTimeout(15_000);

  await page.goto(entryUrl);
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
  const saved = JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8"));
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
  // A closed input ends the server, which then removes its temp folders.
  const ended =
    child.exitCode !== null || child.signalCode !== null
      ? Promise.resolve([child.exitCode, child.signalCode])
      : new Promise((resolve) => child.once("exit", (code, signal) => resolve([code, signal])));
  child.stdin.end();
  const timer = setTimeout(() => child.kill(), 5_000);
  const [code, signal] = await ended;
  clearTimeout(timer);
  // Its teardown is part of the test: a crash or a sanitizer report on the way out fails it.
  if (code !== 0) {
    failed = true;
    console.error(`the server ended with ${signal ? `signal ${signal}` : `status ${code}`}`);
  }
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);

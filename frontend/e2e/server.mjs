// The e2e server as the page tests drive it: started with extra environment,
// its "KAVEX_DATA" and "KAVEX_URL" lines read, every other line kept (calls,
// dialogs, clipboard), and stopped by closing its input.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { createInterface } from "node:readline";
import { CHROMIUM_PATH, launchChromium } from "./chromium.mjs";

const SKIP = 77;

// How long a page test waits for what it expects (a line of the server, an
// element of the page) before it fails. Every wait is for the thing itself,
// so on a quiet machine this bound never comes into play; it is long because
// CI may run the whole suite, sanitized, on two cores.
export const PATIENCE_MS = 30_000;

// Playwright looks again for what a locator waits for (and for the target of
// a click or a fill) after 0, 20, 50, 100 and 100 ms, then only every 500 ms:
// a page that answers after 300 ms is seen up to half a second late, and a
// script waits for hundreds of such answers. Here each look after the first
// waits instead for the page's next change of its document (what a locator
// can find only changes with it), at most LOOK_AGAIN_MS, so a look comes as
// soon as there is something new to see and costs nothing while the page is
// still. Playwright is pinned (package.json); a release without this method
// fails every page test here rather than slowing them unseen.
const LOOK_AGAIN_MS = 500;
const NEXT_CHANGE = `(ms) => new Promise((resolve) => {
  const done = () => { observer.disconnect(); clearTimeout(timer); resolve(); };
  const observer = new MutationObserver(done);
  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const timer = setTimeout(done, ms);
})`;
{
  const require = createRequire(import.meta.url);
  const framesModule = require.resolve("playwright-core").replace(/index\.js$/, "lib/server/frames.js");
  const { Frame } = require(framesModule);
  const retry = Frame?.prototype?.retryWithProgressAndTimeouts;
  if (typeof retry !== "function") throw new Error(`playwright-core has no Frame.retryWithProgressAndTimeouts in ${framesModule}`);
  Frame.prototype.retryWithProgressAndTimeouts = function (progress, timeouts, action) {
    let first = true;
    const nextChange = () =>
      this.evaluateExpression(NEXT_CHANGE, { world: "utility", isFunction: true }, LOOK_AGAIN_MS)
        // A document being replaced has no change to wait for: look again soon.
        .catch(() => new Promise((r) => setTimeout(r, 20)));
    return retry.call(this, progress, timeouts.map(() => 0), async (continuePolling) => {
      if (!first) await progress.race(nextChange());
      first = false;
      return action(continuePolling);
    });
  };
}

// `asUser`: the server runs as a user's process does, held by permission
// checks (run by root, it gives up root's power to pass them).
export function startE2eServer(server, env = {}, { asUser = false } = {}) {
  const [program, args] =
    asUser && process.getuid?.() === 0
      ? ["setpriv", ["--bounding-set=-dac_override,-dac_read_search,-fowner", "--inh-caps=-all", server]]
      : [server, []];
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const lines = [];
  const waiters = [];
  const state = { child, lines, entryUrl: undefined, dataDir: undefined };
  state.ready = new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith("KAVEX_DATA ")) {
        state.dataDir = line.slice("KAVEX_DATA ".length);
      } else if (line.startsWith("KAVEX_URL ")) {
        state.entryUrl = line.slice("KAVEX_URL ".length);
        resolve();
      } else {
        lines.push(line);
        for (const w of waiters.splice(0)) w();
      }
    });
  });
  // The first kept line that starts with `prefix`, waiting for it.
  state.waitForLine = async (prefix, timeoutMs = PATIENCE_MS) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = lines.find((l) => l.startsWith(prefix));
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no line ${prefix}; seen: ${lines.join(" | ")}`);
      await new Promise((r) => {
        waiters.push(r);
        setTimeout(r, 200);
      });
    }
  };
  // A closed input ends the server, which then removes its temp folders.
  state.stop = () => stopChild(child);
  return state;
}

// Closes a child's input, which ends the server and the fakes, and waits for it
// (killing it when it has not ended within PATIENCE_MS: a sanitized server's
// exit, with its leak check, takes seconds on a loaded machine). Gives how it
// ended: its exit status, or the name of the signal.
async function stopChild(child) {
  const ended =
    child.exitCode !== null || child.signalCode !== null
      ? Promise.resolve()
      : new Promise((resolve) => child.once("exit", resolve));
  child.stdin.end();
  const timer = setTimeout(() => child.kill(), PATIENCE_MS);
  await ended;
  clearTimeout(timer);
  return child.exitCode ?? child.signalCode;
}

// The fakes this script started, stopped after the server by runPageTest.
const startedFakes = [];

// A standalone fake from tests/fakes: it prints its endpoints as one JSON line
// and stops when its input closes. A page test stops it after the server and
// fails when it does not end with status 0 (as after a sanitizer's report).
export async function startFake(path, args = []) {
  const child = spawn(path, [...args, "--stop-on-stdin-eof"], { stdio: ["pipe", "pipe", "inherit"] });
  startedFakes.push({ name: basename(path), child });
  const info = await new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`${basename(path)} exited with ${code}`)));
    createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  });
  return { child, info };
}

// The standalone fake download sites (Node.js mirror, npm registry) with
// their CA in a folder of their own, serving Codex CLI 0.153.4 and Claude Code
// 2.1.3; their addresses and CA file are in `info`.
export async function startInstallSites(path, extra = []) {
  const caDir = mkdtempSync(join(tmpdir(), "kavex-sites-ca-"));
  process.on("exit", () => rmSync(caDir, { recursive: true, force: true }));
  return startFake(path, [
    "--ca-file",
    join(caDir, "ca.pem"),
    "--package",
    "@openai/codex=0.153.4",
    "--package",
    "@anthropic-ai/claude-code=2.1.3",
    ...extra,
  ]);
}

// A Linux install page test's world, from its arguments (<e2e server>
// <fake_platform> <fake_install_sites> <fake_tool>): the fake download sites,
// the fake platform with its relay and key, and the server's environment
// without any of the Windows programs; `extraEnv` adds to it.
export const LINUX_INSTALL_TOKEN = "e2e-access-token-3e81f0";
export async function startLinuxInstallWorld(script, extraEnv = {}, sitesArgs = []) {
  const [serverPath, fakePath, sitesPath, fakeTool] = process.argv.slice(2);
  if (!serverPath || !fakePath || !sitesPath || !fakeTool) {
    console.error(`usage: ${script} <server> <fake_platform> <fake_install_sites> <fake_tool>`);
    process.exit(2);
  }
  const { info: sites } = await startInstallSites(sitesPath, sitesArgs);
  const { info, relay, key } = await startRelayPlatform(fakePath, LINUX_INSTALL_TOKEN);
  const env = {
    KAVEX_E2E_PLATFORM: info.platform,
    KAVEX_E2E_TOKEN: LINUX_INSTALL_TOKEN,
    KAVEX_E2E_RELAY: relay,
    KAVEX_E2E_RELAY_CA: info.relay_ca,
    KAVEX_E2E_FAKE_TOOL: fakeTool,
    KAVEX_E2E_WITHOUT_WINDOWS: "1",
    ...extraEnv,
    KAVEX_TEST_MIRROR: sites.mirror,
    KAVEX_TEST_REGISTRY: sites.registry,
    KAVEX_TEST_CA_FILE: sites.ca_file,
  };
  return { sites, info, relay, key, env };
}

// From the tools table to the Codex CLI's setup, not installed yet, with a
// key picked and the model "gpt-5.1": "安装并配置" is next.
export async function prepareCodexCliSetup(page, entryUrl) {
  await page.goto(entryUrl);
  const codexRow = page.getByRole("table", { name: "编程工具" }).getByRole("row", { name: "Codex CLI" });
  await codexRow.getByText("未安装", { exact: true }).waitFor({ timeout: 30_000 });
  await codexRow.getByRole("button", { name: "安装并连接" }).click();
  await page.getByRole("heading", { name: "Codex CLI", exact: true }).waitFor();
  await page.getByText("将自动安装", { exact: true }).waitFor({ timeout: 30_000 });
  await pickKey(page);
  await page.getByLabel("自动选择可用模型").uncheck();
  await page.getByLabel("模型 ID").fill("gpt-5.1");
}

// From now on notes every install stage the page logs ("<stage> <message>"),
// every install headline ("headline <text>") and step ("step <text>"),
// however briefly each shows; installTextsSeen gives them.
export async function watchInstallTexts(page) {
  await page.evaluate(() => {
    window.kavexInstallTexts = new Set();
    const note = () => {
      for (const li of document.querySelectorAll(".install-log-entries [data-stage]"))
        window.kavexInstallTexts.add(`${li.dataset.stage} ${li.textContent}`);
      for (const h of document.querySelectorAll(".install-headline")) window.kavexInstallTexts.add(`headline ${h.textContent}`);
      for (const s of document.querySelectorAll("[aria-label='安装步骤'] li")) window.kavexInstallTexts.add(`step ${s.textContent}`);
    };
    new MutationObserver(note).observe(document, { subtree: true, childList: true, characterData: true });
  });
}
export const installTextsSeen = (page) => page.evaluate(() => [...window.kavexInstallTexts]);
// The stages among them, in the order they were first logged.
export const stagesOf = (seen) => seen.filter((t) => !t.startsWith("headline ") && !t.startsWith("step ")).map((t) => t.split(" ")[0]);

// The standalone fake platform with a TLS relay under RELAY_HOST, and the
// secret of its first key (what a page test looks for where no key may show);
// `extra` are more options of the fake.
export const RELAY_HOST = "relay.e2e.test";
export async function startRelayPlatform(path, token, extra = []) {
  const { info } = await startFake(path, ["--token", token, "--relay-tls-host", RELAY_HOST, ...extra]);
  const relay = `https://${RELAY_HOST}:${new URL(info.relay).port}`;
  const revealed = await fetch(`${info.platform}/api/app-account/keys/1/key`, {
    method: "POST",
    headers: { authorization: `Bearer ${token}` },
  }).then((r) => r.json());
  const key = revealed.data.key;
  check(typeof key === "string" && key.length > 10, "the platform reveals the key");
  return { info, relay, key };
}

// The standalone fake platform's API as the account with `token` calls it:
// (method, path, body) gives the answer's data.
export function platformApi(origin, token) {
  return async (method, path, body) => {
    const res = await fetch(origin + path, {
      method,
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: body ? JSON.stringify(body) : undefined,
    });
    return (await res.json()).data;
  };
}

// Every file below a folder, at any depth.
export function filesUnder(folder) {
  const out = [];
  for (const name of readdirSync(folder)) {
    const p = join(folder, name);
    const s = statSync(p);
    if (s.isDirectory()) out.push(...filesUnder(p));
    else if (s.isFile()) out.push(p);
  }
  return out;
}

// Picks the fake platform's key "Kavex desktop" in the key picker that the
// button `opener` opens.
export async function pickKey(page, opener = "选择或创建密钥") {
  await page.getByRole("button", { name: opener }).click();
  const picker = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
  await picker.getByRole("radio", { name: /Kavex desktop/ }).check();
  await picker.getByRole("button", { name: "使用此密钥" }).click();
}

// The value of a top-level `key = "..."` line of a TOML text, or null.
export function tomlString(text, key) {
  const m = text.match(new RegExp(`^${key} = "([^"]*)"`, "m"));
  return m ? m[1] : null;
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Page errors and console errors of a page, for a check at the end.
export function collectProblems(page) {
  const problems = [];
  const note = (text) => {
    if (!expectingErrors.has(page)) problems.push(text);
  };
  page.on("pageerror", (e) => note(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") note(`console: ${m.text()}`);
  });
  return problems;
}

// The pages whose errors a test causes on purpose, while it looks at what the page makes of them.
const expectingErrors = new WeakSet();
export async function withPageErrorsExpected(page, body) {
  expectingErrors.add(page);
  try {
    return await body();
  } finally {
    expectingErrors.delete(page);
  }
}

// The calls of each page to the host still waiting for their answers.
const callsOut = new WeakMap();

function trackCalls(page) {
  const state = { out: new Set(), waiters: [] };
  const isCall = (r) => new URL(r.url()).pathname.startsWith("/ipc/");
  page.on("request", (r) => {
    if (isCall(r)) state.out.add(r);
  });
  const ended = (r) => {
    if (state.out.delete(r) && state.out.size === 0) for (const w of state.waiters.splice(0)) w();
  };
  page.on("requestfinished", ended);
  page.on("requestfailed", ended);
  callsOut.set(page, state);
}

// Waits until the page has its answer to every call it made. The browser
// keeps at most six connections to the host and the event stream holds one,
// so while five slow calls of pages left behind are out (the client views,
// seconds each on a loaded machine), the call of a click waits for a
// connection; the desktop window's channel has no such limit.
export async function callsAnswered(page, timeoutMs = PATIENCE_MS) {
  const state = callsOut.get(page);
  if (state.out.size === 0) return;
  let timer;
  const answered = new Promise((resolve) => state.waiters.push(resolve));
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const names = [...state.out].map((r) => new URL(r.url()).pathname.slice("/ipc/".length));
      reject(new Error(`calls still unanswered after ${timeoutMs} ms: ${names.join(", ")}`));
    }, timeoutMs);
  });
  try {
    await Promise.race([answered, late]);
  } finally {
    clearTimeout(timer);
  }
}

// A new page whose script errors and console errors are collected in `problems`.
export async function watchedPage(browser) {
  const page = await browser.context.newPage();
  trackCalls(page);
  const problems = collectProblems(page);
  page.setDefaultTimeout(PATIENCE_MS);
  return { page, problems };
}

// A loopback port nothing listens on: taken from the system, then let go.
export function closedLoopbackPort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Names the window writes in Latin letters that run to three words or more:
// they are names, not system English.
const LATIN_NAMES = ["Claude Code CLI", "Google Cloud CDN", "Access Key ID", "Secret Access Key"];

// The runs of three or more English words in a text, names aside; a path, an
// address or an identifier (letters joined by "/", ".", "_", ":" or "-") is
// no word.
export function englishRuns(text) {
  let rest = text;
  for (const name of LATIN_NAMES) rest = rest.split(name).join(" · ");
  const word = "(?<![\\w./:@-])[A-Za-z][a-z]*(?:'[a-z]+)?(?![\\w./:@-])";
  return rest.match(new RegExp(`${word}(?:[ \\t]+${word}){2,}`, "g")) ?? [];
}

// The window says what the locator shows in the user's words: no run of
// three or more English words outside technical details that stay closed
// (innerText leaves out what a closed disclosure holds).
export async function checkNoEnglish(locator, label) {
  const runs = englishRuns(await locator.innerText());
  check(runs.length === 0, `${label}: system English in the window: ${runs.map((r) => JSON.stringify(r)).join(", ")}`);
}

// The window's minimum inner size: every page must work in it.
export const MINIMUM_VIEWPORT = { width: 768, height: 600 };

// Looks at the page as the window shows it at its minimum size: the header
// keeps one row and fits, and nothing is wider than the window. The viewport
// is put back afterwards. With KAVEX_MINIMUM_SHOTS=<folder> it also saves a
// picture there, named by `label`.
export async function checkAtMinimumSize(page, label) {
  const before = page.viewportSize();
  await page.setViewportSize(MINIMUM_VIEWPORT);
  try {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const problems = await page.evaluate((width) => {
      const found = [];
      const header = document.querySelector(".frame-header");
      if (header) {
        const height = header.getBoundingClientRect().height;
        // One row of controls is about 50 px; a wrapped label makes it taller.
        if (height > 64) found.push(`the header is ${Math.round(height)} px tall`);
        if (header.scrollWidth > header.clientWidth) found.push(`the header is ${header.scrollWidth} px wide`);
      }
      const page = document.documentElement.scrollWidth;
      if (page > width) found.push(`the page is ${page} px wide`);
      return found;
    }, MINIMUM_VIEWPORT.width);
    if (process.env.KAVEX_MINIMUM_SHOTS) {
      await page.screenshot({ path: join(process.env.KAVEX_MINIMUM_SHOTS, `${label}.png`) });
    }
    check(problems.length === 0, `at 768x600 (${label}): ${problems.join("; ")}`);
  } finally {
    if (before) await page.setViewportSize(before);
  }
}

// One page test run as a program: `node e2e/<script> <e2e server executable>`.
// Skips (77) without a browser; starts the server with `env` and a page whose
// errors fail the test; `body({ page, server })` drives it and gives the line
// printed on success. The server, then every fake started, must then end
// with status 0. A failure
// shows the page's text and the server's lines (KAVEX_FAILURE_SHOT=<file>
// also saves a picture of the page).
export async function runPageTest({ script, env = {}, browserOptions = {}, asUser = false }, body) {
  const serverPath = process.argv[2];
  if (!serverPath) {
    console.error(`usage: ${script} <server>`);
    process.exit(2);
  }
  if (!existsSync(CHROMIUM_PATH)) {
    console.log(`skipped: no browser at ${CHROMIUM_PATH}`);
    process.exit(SKIP);
  }
  const server = startE2eServer(serverPath, env, { asUser });
  let browser;
  let page;
  let failed = false;
  try {
    await server.ready;
    // KAVEX_HEADED=1 (with a display, Xvfb's say) shows the browser's window: its pictures are the window's.
    const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;
    browser = await launchChromium(headed ? { ...browserOptions, headless: false, ignoreDefaultArgs: ["--headless"] } : browserOptions);
    const watched = await watchedPage(browser);
    page = watched.page;
    const summary = await body({ page, server });
    // Whatever page the test ended on, also at the window's minimum size.
    await checkAtMinimumSize(page, script.replace(/\.e2e\.mjs$/, "-end"));
    check(watched.problems.length === 0, watched.problems.join("\n"));
    console.log(summary);
  } catch (e) {
    failed = true;
    console.error(e);
    if (page && process.env.KAVEX_FAILURE_SHOT) {
      await page.screenshot({ path: process.env.KAVEX_FAILURE_SHOT }).catch(() => {});
    }
    if (page) console.error((await page.innerText("body").catch(() => "")).slice(0, 2000));
    console.error(server.lines.join("\n"));
  } finally {
    await browser?.close();
    const programs = [["server", server.stop], ...startedFakes.map((f) => [f.name, () => stopChild(f.child)])];
    for (const [name, stop] of programs) {
      const ended = await stop();
      if (ended !== 0) {
        failed = true;
        console.error(`the ${name} ended with ${ended}, not 0`);
      }
    }
  }
  finishPageTest(failed);
}

// The summary line of a page test and its exit status.
export function finishPageTest(failed) {
  console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
  process.exit(failed ? 1 : 0);
}

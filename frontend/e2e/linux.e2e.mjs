// A Linux user's first connection in Debian's Chromium at the window's default
// size (960x640) and at its minimum (768x600), through the loopback host over
// the real back end, against the standalone fake platform and its relay line,
// with the installers' fakes but none of the Windows programs (no
// PowerShell, winget or msiexec: the Codex App cannot exist here). The
// overview's Codex row is the Codex CLI, and the app's row says it is not
// available on this system; the setup view installs and configures the CLI
// (the authorisation asked as this system asks it, for the CLI once Node.js
// was found ready, no store page, nothing left to the user) and starts it in
// a terminal; the
// tools page and the welcome page say the same.
// While the install runs, the overview's row says so and offers no second
// install, and the tools page shows the install from its start.
// KAVEX_SCREENSHOT=<file> saves pictures: "-overview", "-setup", "-overview-installing",
// "-permissions" (when it is seen in time), "-result",
// "-overview-connected", "-tools-cli", "-tools", "-maintenance" (each also "-min" at 768x600, some also
// "-part": the whole of what they are about), "-welcome"; KAVEX_HEADED=1 runs
// the browser with a window (under Xvfb, for those pictures).
// Usage: node e2e/linux.e2e.mjs <e2e server> <fake_platform> <fake_install_sites> <fake_tool>
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  MINIMUM_VIEWPORT,
  check,
  checkAtMinimumSize,
  checkNoEnglish,
  installTextsSeen,
  pickKey,
  runPageTest,
  stagesOf,
  startLinuxInstallWorld,
  watchInstallTexts,
} from "./server.mjs";

const DEFAULT_VIEWPORT = { width: 960, height: 640 };
const { sites, relay, key: KEY, env } = await startLinuxInstallWorld("linux.e2e.mjs");

await runPageTest(
  {
    script: "linux.e2e.mjs",
    env,
    browserOptions: { viewport: DEFAULT_VIEWPORT },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const base = server.entryUrl.replace(/#.*$/, "");
    const calls = () => {
      const file = join(root, "tools", "calls.jsonl");
      return existsSync(file) ? readFileSync(file, "utf8") : "";
    };
    // A picture at the default size and one at the minimum (which is also checked).
    const shoot = async (suffix, part) => {
      const file = process.env.KAVEX_SCREENSHOT;
      if (file) await page.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}.png`), fullPage: true });
      // The part of the page the picture is about, whole (the page itself scrolls inside the frame).
      if (file && part) await part.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}-part.png`) });
      await checkAtMinimumSize(page, `linux-${suffix}`);
      if (file) {
        await page.setViewportSize(MINIMUM_VIEWPORT);
        await page.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}-min.png`), fullPage: true });
        await page.setViewportSize(DEFAULT_VIEWPORT);
      }
    };

    // The overview: the Codex row is the CLI's; the app's row says it is not available.
    await page.goto(server.entryUrl);
    const tools = page.getByRole("table", { name: "编程工具" });
    const codexRow = tools.getByRole("row", { name: "Codex CLI" });
    await codexRow.getByText("未安装", { exact: true }).waitFor({ timeout: 30_000 });
    check((await tools.getByRole("row", { name: "Codex CLI" }).count()) === 1, "one Codex CLI row");
    const appRow = tools.getByRole("row", { name: "Codex App" });
    await appRow.getByText("此系统不可用", { exact: true }).waitFor();
    await appRow.getByText("Codex App 没有适用于此系统的版本").waitFor();
    check((await appRow.getByRole("button").count()) === 0, "the app's row offers nothing to install");
    await shoot("overview", tools);

    // Install and connect: the CLI, its configuration, no store.
    await codexRow.getByRole("button", { name: "安装并连接" }).click();
    await page.getByRole("heading", { name: "Codex CLI", exact: true }).waitFor();
    await page.getByText("将自动安装", { exact: true }).waitFor({ timeout: 30_000 });
    await page.getByText("保存后在新的终端中启动 Codex CLI。界面默认使用中文。").waitFor();
    await pickKey(page);
    await page.getByText("Kavex desktop", { exact: true }).waitFor();
    await page.getByLabel("自动选择可用模型").uncheck();
    await page.getByLabel("模型 ID").fill("gpt-5.1");
    await shoot("setup");
    await watchInstallTexts(page);
    // The install is held at first: while it runs, the overview's row says so
    // and offers no second install, and the tools page shows it from its start.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const hold = async (route) => {
      await held;
      await route.continue();
    };
    await page.route("**/ipc/install_codex", hold, { times: 1 });
    await page.getByRole("button", { name: "安装并配置" }).click();
    await page.getByRole("heading", { name: "正在准备 Codex CLI" }).waitFor();
    await page.getByRole("button", { name: "返回工具" }).first().click();
    const installing = codexRow.getByRole("button", { name: "正在安装 Codex CLI" });
    await installing.waitFor();
    check(await installing.isDisabled(), "the row offers a second install while one runs");
    check((await codexRow.getByRole("button", { name: "安装并连接" }).count()) === 0, "the row offers 安装并连接 while installing");
    await shoot("overview-installing", tools);
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "工具", exact: true }).click();
    const progress = page.getByRole("region", { name: "Codex CLI 详情" }).getByRole("region", { name: "安装进度" });
    await progress.locator(".install-headline").getByText("正在启动安装程序").waitFor();
    await checkAtMinimumSize(page, "linux-tools-installing");
    await page.getByRole("button", { name: "查看完整进度" }).click();
    await page.getByRole("heading", { name: "正在准备 Codex CLI" }).waitFor();
    release();
    if (process.env.KAVEX_SCREENSHOT)
      await page
        .locator(".install-headline")
        .getByText("请在系统授权窗口中输入当前账号的密码")
        .waitFor({ timeout: 5_000 })
        .then(() => page.screenshot({ path: process.env.KAVEX_SCREENSHOT.replace(/(\.png)?$/, "-permissions.png") }))
        .catch(() => undefined);
    const steps = page.getByRole("list", { name: "安装步骤" });
    await steps.getByText("安装与更新 Codex CLI").waitFor();
    check((await steps.getByText("安装 Codex App").count()) === 0, "no desktop step where the app cannot exist");
    await page.getByRole("heading", { name: "配置已保存" }).waitFor({ timeout: 60_000 });
    // The worker was started through the system's authorisation (pkexec here): the stage says so, and nothing of Windows.
    const seen = await installTextsSeen(page);
    check(seen.some((t) => t.startsWith("permissions ") && t.includes("请在系统授权窗口中输入当前账号的密码")), `no authorisation stage: ${seen.join(" | ")}`);
    // Node.js was ready: the authorisation is the CLI's, asked once the detection is done, and speaks of no Node.js installer.
    const order = stagesOf(seen);
    check(order.indexOf("checking-npm") < order.indexOf("permissions"), `the authorisation came before the detection: ${order.join(", ")}`);
    check(!seen.some((t) => t.includes("Node.js 与 CLI 安装程序")), `a Node.js installer was spoken of: ${seen.join(" | ")}`);
    check(!seen.some((t) => t.includes("Windows")), `an install stage speaks of Windows: ${seen.join(" | ")}`);
    await page.getByText("配置已保存，在新的终端中启动 Codex CLI 即可使用。").waitFor();
    const config = readFileSync(join(root, "home/.codex/config.toml"), "utf8");
    check(config.includes(relay) && config.includes("gpt-5.1"), "Codex's configuration names the line and the model");
    check(!(await page.content()).includes(KEY), "the key text reached the page");
    await shoot("result", page.locator(".setup-result"));

    // Started in a terminal.
    await page.getByRole("button", { name: "启动 Codex CLI" }).click();
    await page.getByText("终端已打开，可在新窗口中使用。").waitFor();
    for (let i = 0; i < 50 && !calls().includes('"tool":"x-terminal-emulator"'); i++) await page.waitForTimeout(100);
    check(calls().includes('"tool":"x-terminal-emulator"'), "the Codex CLI was started in a terminal");
    check(!calls().includes(".exe"), "no Windows program was run");
    check(!server.lines.some((l) => l.startsWith("CALL open_url")), "no store page was opened");

    // Back on the overview the CLI is connected and starts from there.
    await page.getByRole("button", { name: "返回工具" }).first().click();
    await codexRow.getByRole("button", { name: "启动 Codex CLI" }).waitFor({ timeout: 30_000 });
    await shoot("overview-connected", tools);

    // The tools page opens on a tool this system has: the CLI, which shares
    // its connection with no App here.
    await page.goto(`${base}#/tools`);
    const list = page.getByRole("navigation", { name: "工具列表" });
    const cliCard = page.getByRole("region", { name: "Codex CLI 详情" });
    await cliCard.waitFor();
    check((await list.getByRole("button", { name: "Codex CLI", exact: true }).getAttribute("aria-current")) === "page", "the CLI is selected");
    const cliHeader = await page.locator(".tools-page .tool-title").innerText();
    check(cliHeader.includes("Codex CLI · 命令行工具") && !cliHeader.includes("App"), `the CLI's header: ${cliHeader}`);
    check(!(await cliCard.innerText()).includes("Codex App"), "the CLI's card speaks of an App this system cannot have");
    await checkNoEnglish(page.locator(".tools-page .card"), "the CLI's card");
    await checkAtMinimumSize(page, "linux-tools-cli");
    await shoot("tools-cli");

    // It says the same of the app as the overview.
    await page.goto(`${base}#/tools?tool=codex`);
    await list.getByRole("button", { name: "Codex App", exact: true }).getByText("此系统不可用").waitFor();
    // The CLI that was just installed is found there too.
    await list.getByRole("button", { name: "Codex CLI", exact: true }).getByText("0.153.4").waitFor();
    const detail = page.getByRole("region", { name: "Codex App 详情" });
    await detail.getByText(/Codex App 没有适用于此系统的版本/).waitFor();
    check((await detail.getByRole("button", { name: "安装工具" }).count()) === 0, "the app cannot be installed here");
    await shoot("tools");
    await detail.getByRole("button", { name: "查看 Codex CLI" }).click();
    await page.getByRole("region", { name: "Codex CLI 详情" }).waitFor();

    // The maintenance view says where it found the CLI in the user's words, once.
    await page.goto(`${base}#/maintenance?tool=codex_cli`);
    const detection = page.getByRole("region", { name: "Codex CLI 检测详情" });
    const place = detection.locator("dt", { hasText: "程序位置" }).locator("xpath=following-sibling::dd[1]");
    await place.getByText(/codex$/).waitFor();
    const found = (await place.innerText()).trim();
    const detected = await detection.innerText();
    check(!/^(found|config) /m.test(detected), "the detection speaks English");
    check(!detected.includes(`找到程序：${found}`), `the program's place is said twice: ${detected}`);
    await checkNoEnglish(detection, "the CLI's detection");
    check(
      (await page.locator(".maintenance-page .tool-title").innerText()).includes("Codex CLI · 命令行工具"),
      "the maintenance card names the CLI as it is here",
    );
    await shoot("maintenance");

    // The welcome page leads to the CLI.
    await page.goto(`${base}#/onboarding`);
    await page.getByRole("button", { name: "同意并连接 Codex CLI →" }).waitFor();
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT.replace(/(\.png)?$/, "-welcome.png") });
    return "linux page test: the Codex row is the CLI, installed, configured and started in a terminal; the app is not offered";
  },
);

// The overview and the tools page in Debian's Chromium, through the loopback
// host over the real back end: the overview lists the tools from the agents
// view and the further clients' view; on the tools page the Codex CLI is
// installed through the setup workflow and the install worker (the server
// itself, started without elevation) from the fake npm registry, beside the
// Codex App (fake winget and PowerShell) — the frame's tray follows it on
// another page and leads to its progress on the setup view; at the window's
// minimum size a Claude Code install fails (the fake npm made to fail) and its
// error stays on the page, then Claude Code is installed, shown waiting for a
// connection on the overview, connected to the fake platform's line, and
// started from the overview in a (fake) terminal; the overview then shows the
// finished task's result with the way back to it. The Codex CLI that came
// with Codex is connected from its overview row and started in the terminal;
// with the terminal gone, its refused start shows in the page's launch
// banner, not as a failed load of the rows. KAVEX_SCREENSHOT=<file> saves
// pictures of the pages at 1200x800 and at 768x600 ("-overview", "-tools",
// "-setup-install", "-setup-installed", "-failed-min", "-min",
// "-setup-result-min", "-overview-min").
// Usage: node e2e/tools.e2e.mjs <e2e server> <fake_install_sites> <fake_tool> <fake_platform>
import { readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, pickKey, runPageTest, startInstallSites, startRelayPlatform } from "./server.mjs";

const [, , , sitesPath, fakeTool, platformPath] = process.argv;
const TOKEN = "e2e-access-token-51a0c3";
const { info: sites } = await startInstallSites(sitesPath);
const { info: platform, relay } = await startRelayPlatform(platformPath, TOKEN);

const shot = (suffix) => {
  const file = process.env.KAVEX_SCREENSHOT;
  return file ? file.replace(/(\.png)?$/, `${suffix}.png`) : undefined;
};

await runPageTest(
  {
    script: "tools.e2e.mjs",
    env: {
      KAVEX_E2E_FAKE_TOOL: fakeTool,
      KAVEX_TEST_MIRROR: sites.mirror,
      KAVEX_TEST_REGISTRY: sites.registry,
      KAVEX_TEST_CA_FILE: sites.ca_file,
      KAVEX_E2E_PLATFORM: platform.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: platform.relay_ca,
    },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    const toolsDir = join(server.dataDir, "..", "tools");
    const calls = () => readFileSync(join(toolsDir, "calls.jsonl"), "utf8");
    const base = server.entryUrl.replace(/#.*$/, "");
    const noOverflow = async (what) => {
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      check(overflow <= 0, `${what} is wider than the window by ${overflow}px`);
    };
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();

    // The overview: both main tools and the further clients, nothing installed yet.
    const tools = page.getByRole("table", { name: "编程工具" });
    await tools.waitFor();
    const claudeRow = tools.getByRole("row", { name: "Claude Code" });
    await claudeRow.getByText("未安装", { exact: true }).waitFor({ timeout: 30_000 });
    await tools.getByRole("row", { name: "Gemini CLI" }).getByText("未安装", { exact: true }).waitFor({ timeout: 30_000 });
    await tools.getByRole("button", { name: "安装并连接 Gemini CLI" }).waitFor();
    await waitForLine("CALL agents_view");
    await waitForLine("CALL additional_clients_view");
    if (shot("-overview")) await page.screenshot({ path: shot("-overview"), fullPage: true });

    // The tools page, Codex App selected first.
    await page.getByRole("button", { name: "工具", exact: true }).click();
    await page.getByRole("heading", { name: "工具中心" }).waitFor();
    const list = page.getByRole("navigation", { name: "工具列表" });
    for (const name of ["Codex App", "Claude Code", "Codex CLI", "Gemini CLI", "Claude Desktop", "WorkBuddy", "Antigravity Desktop"])
      await list.getByRole("button", { name, exact: true }).waitFor();
    const codex = page.getByRole("region", { name: "Codex App 详情" });
    await codex.getByRole("button", { name: "安装工具" }).click();

    // The worker's progress reaches the page while npm runs; a second install cannot start.
    const progress = codex.getByRole("region", { name: "安装进度" });
    await progress.getByText("正在下载并安装 Codex").first().waitFor();
    await progress.getByText("正在使用国内镜像。", { exact: false }).first().waitFor();
    check(await codex.getByRole("button", { name: "正在安装…" }).isDisabled(), "the install button waits for the install");
    if (shot("-tools")) await page.screenshot({ path: shot("-tools") });
    // Elsewhere the frame's tray shows the task and leads to its progress.
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "线路", exact: true }).click();
    const tray = page.locator(".operation-tray").filter({ hasText: "Codex App · " });
    await tray.getByRole("button", { name: "查看进度" }).click();
    await page.waitForFunction(() => location.hash === "#/tools/codex/setup");
    // The install page while it runs (or already the result, on a slow machine).
    await page.getByRole("heading", { name: /^(正在准备 Codex App|安装完成)$/ }).waitFor();
    if (shot("-setup-install")) await page.screenshot({ path: shot("-setup-install"), fullPage: true });
    await page.getByRole("heading", { name: "安装完成" }).waitFor({ timeout: 60_000 });
    await page.getByText("Codex App 已安装。现在连接 Kavex，或返回首页稍后设置。").waitFor();
    if (shot("-setup-installed")) await page.screenshot({ path: shot("-setup-installed"), fullPage: true });
    // Back on the tools page (the workflow keeps the task while the page stays loaded).
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "工具", exact: true }).click();
    await codex.getByText("已安装版本：26.1.0.0").waitFor({ timeout: 30_000 });
    await codex.getByText("Codex CLI 0.153.4", { exact: false }).waitFor();
    await codex.getByText("Codex App 安装完成").waitFor();
    await codex.getByRole("button", { name: "更新工具" }).waitFor();
    await waitForLine("CALL install_codex");
    // The pinned version came from the fake registry through npm in the worker.
    check(/"--registry=https:\/\/127\.0\.0\.1:\d+\/npm"/.test(calls()), "npm was given the fake registry");
    check(calls().includes('"@openai/codex@0.153.4"'), "the pinned Codex CLI was installed");

    // Claude Code at the window's minimum size, first with npm failing: the
    // failure stays shown after the recheck that follows the install.
    const table = JSON.parse(readFileSync(join(toolsDir, "table.json"), "utf8"));
    table.rules.unshift({
      tool: "npm",
      match: ["install", "@anthropic-ai/claude-code"],
      if_exists: "{dir}/npm-down",
      stderr: "npm ERR! 503 Service Unavailable\n",
      exit: 1,
    });
    writeFileSync(join(toolsDir, "table.json"), JSON.stringify(table));
    writeFileSync(join(toolsDir, "npm-down"), "");
    await page.setViewportSize({ width: 768, height: 600 });
    await list.getByRole("button", { name: "Claude Code", exact: true }).click();
    const claude = page.getByRole("region", { name: "Claude Code 详情" });
    await claude.getByRole("button", { name: "安装工具" }).click();
    await claude.getByText("安装没有完成").waitFor({ timeout: 60_000 });
    const pageBanner = page.locator(".tools-page > .error-banner");
    await pageBanner.waitFor();
    await claude.getByRole("button", { name: "安装工具" }).waitFor();
    check(await claude.getByRole("button", { name: "安装工具" }).isEnabled(), "the install can be tried again");
    await page.waitForTimeout(1500);
    check(await pageBanner.isVisible(), "the install failure is still shown after the page rechecked");
    const failureText = await pageBanner.innerText();
    if (shot("-failed-min")) {
      await claude.getByText("安装没有完成").scrollIntoViewIfNeeded();
      await page.screenshot({ path: shot("-failed-min") });
    }
    rmSync(join(toolsDir, "npm-down"));
    await claude.getByRole("button", { name: "安装工具" }).click();
    await claude.getByText("正在下载并安装 Claude Code").first().waitFor();
    check((await pageBanner.count()) === 0, "a new install clears the last failure");
    await claude.getByText("已安装版本：2.1.3").waitFor({ timeout: 60_000 });
    // The tools page only installs; starting a tool waits for its connection.
    check((await claude.getByRole("button", { name: "启动 Claude Code" }).count()) === 0, "no launch before a connection");
    await noOverflow("the tools page");
    if (shot("-min")) await page.screenshot({ path: shot("-min"), fullPage: true });

    // Back on the overview, Claude Code is installed and waits for a connection.
    await page.goto(`${base}#/overview`);
    await claudeRow.getByText("2.1.3", { exact: true }).waitFor({ timeout: 30_000 });
    await claudeRow.getByText("待连接", { exact: true }).waitFor();
    await noOverflow("the overview");

    // Connected to the platform's line, it is started from the overview.
    await claudeRow.getByRole("button", { name: "连接 Claude Code" }).click();
    await pickKey(page);
    await page.getByText("调整连接选项", { exact: true }).click();
    await page.getByLabel("自动选择可用模型").uncheck();
    await page.getByLabel("模型 ID").fill("claude-opus");
    await page.getByRole("button", { name: "预览配置变更" }).click();
    await page.getByRole("button", { name: "备份并应用" }).click();
    await page.getByRole("heading", { name: "已准备好" }).waitFor({ timeout: 30_000 });
    if (shot("-setup-result-min")) await page.screenshot({ path: shot("-setup-result-min") });
    await page.goto(`${base}#/overview`);
    await claudeRow.getByText("已连接", { exact: true }).waitFor({ timeout: 30_000 });
    // The finished task's result stays on the overview, with the way back to it.
    const result = page.getByRole("status", { name: "配置结果" });
    await result.getByText("配置与验证完成").waitFor();
    await result.getByRole("button", { name: "查看结果" }).click();
    await page.getByRole("heading", { name: "已准备好" }).waitFor();
    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/overview");
    await claudeRow.getByText("已连接", { exact: true }).waitFor({ timeout: 30_000 });
    await claudeRow.getByRole("button", { name: "启动 Claude Code" }).click();
    await page.getByText("Claude Code 终端已打开。").waitFor();
    if (shot("-overview-min")) await page.screenshot({ path: shot("-overview-min"), fullPage: true });
    await waitForLine("CALL launch_agent");
    for (let i = 0; i < 50 && !calls().includes('"tool":"x-terminal-emulator"'); i++) await page.waitForTimeout(100);
    const terminal = calls()
      .split("\n")
      .find((l) => l.includes('"tool":"x-terminal-emulator"'));
    check(terminal && /"KAVEX_LAUNCH_EXECUTABLE":"[^"]*\/\.kavex\/bin\/claude"/.test(terminal), `terminal call: ${terminal}`);

    // The Codex CLI installed with Codex, connected from its row and started.
    const cliRow = tools.getByRole("row", { name: "Codex CLI" });
    await cliRow.getByRole("button", { name: "连接 Codex CLI" }).click({ timeout: 30_000 });
    const cliDialog = page.getByRole("dialog", { name: "配置 Codex CLI" });
    await cliDialog.getByLabel("密钥").selectOption({ label: "Kavex desktop" });
    await cliDialog.getByRole("button", { name: "保存并应用" }).click();
    await cliDialog.getByText(/Codex CLI 已配置并验证/).waitFor({ timeout: 60_000 });
    await cliDialog.getByRole("button", { name: "关闭" }).last().click();
    await cliRow.getByText("已连接", { exact: true }).waitFor({ timeout: 30_000 });
    const terminals = () => calls().split("\n").filter((l) => l.includes('"tool":"x-terminal-emulator"'));
    const terminalsBefore = terminals().length;
    await cliRow.getByRole("button", { name: "启动 Codex CLI" }).click();
    // A new launch clears the note of the last one.
    await page.getByText("Claude Code 终端已打开。").waitFor({ state: "detached" });
    for (let i = 0; i < 50 && terminals().length === terminalsBefore; i++) await page.waitForTimeout(100);
    const cliTerminal = terminals().at(-1);
    check(
      terminals().length > terminalsBefore && /"KAVEX_LAUNCH_EXECUTABLE":"[^"]*\/bin\/codex"/.test(cliTerminal),
      `Codex CLI terminal call: ${cliTerminal}`,
    );
    await waitForLine("CALL additional_client_launch");
    await cliRow.getByRole("button", { name: "启动 Codex CLI" }).waitFor();
    check(!(await cliRow.getByRole("button", { name: "启动 Codex CLI" }).isDisabled()), "the row is ready again");

    // Without a terminal the start is refused: the page's launch banner shows
    // it, and the rows do not read as failed to load.
    const terminalProgram = join(server.dataDir, "..", "tools", "x-terminal-emulator");
    renameSync(terminalProgram, `${terminalProgram}.away`);
    try {
      await cliRow.getByRole("button", { name: "启动 Codex CLI" }).click();
      const banner = page.locator(".overview-page > .error-banner");
      await banner.waitFor();
      check((await page.locator(".overview-page .card .error-banner").count()) === 0, "the launch failure is not in the rows' card");
      check((await page.getByRole("button", { name: "重新检测客户端" }).count()) === 0, "no reload of the rows is offered");
      await cliRow.getByRole("button", { name: "启动 Codex CLI" }).waitFor();
    } finally {
      renameSync(`${terminalProgram}.away`, terminalProgram);
    }
    return `tools page test: the overview listed the tools; installed Codex through the workflow and the worker, followed from another page; at 768x600 a failed Claude Code install stayed shown (${failureText.split("\n")[0]}), then Claude Code was installed, connected and started from the overview; connected and started the Codex CLI, and showed its refused start in the launch banner`;
  },
);

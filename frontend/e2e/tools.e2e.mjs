// The overview and the tools page in Debian's Chromium, through the loopback
// host over the real back end: the overview lists the tools from the agents
// view and the further clients' view; on the tools page the Codex CLI is
// installed through the install worker (the server itself, started without
// elevation) from the fake npm registry, with its progress shown, then the
// Codex App (fake winget and PowerShell) opened; at the window's minimum size
// Claude Code is installed and started in a (fake) terminal, and the overview
// shows it installed. KAVEX_SCREENSHOT=<file> saves pictures of the pages at
// 1200x800 and at 768x600 ("-overview", "-tools", "-min", "-overview-min").
// Usage: node e2e/tools.e2e.mjs <e2e server> <fake_install_sites> <fake_tool>
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { check, runPageTest, startFake } from "./server.mjs";

const [, , , sitesPath, fakeTool] = process.argv;
const caDir = mkdtempSync(join(tmpdir(), "kavex-tools-ca-"));
process.on("exit", () => rmSync(caDir, { recursive: true, force: true }));
const { info: sites } = await startFake(sitesPath, [
  "--ca-file",
  join(caDir, "ca.pem"),
  "--package",
  "@openai/codex=0.153.4",
  "--package",
  "@anthropic-ai/claude-code=2.1.3",
]);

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
    },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    const calls = () => readFileSync(join(server.dataDir, "..", "tools", "calls.jsonl"), "utf8");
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

    // The worker's progress reaches the page while npm runs.
    await codex.getByText("正在下载并安装 Codex").first().waitFor();
    await codex.getByText("正在使用国内镜像。", { exact: false }).first().waitFor();
    if (shot("-tools")) await page.screenshot({ path: shot("-tools") });
    await codex.getByRole("button", { name: "打开 Codex App" }).waitFor({ timeout: 60_000 });
    await codex.getByText("已安装版本：26.1.0.0").waitFor({ timeout: 30_000 });
    await codex.getByText("Codex CLI 0.153.4", { exact: false }).waitFor();
    await waitForLine("CALL install_codex");
    // The pinned version came from the fake registry through npm in the worker.
    check(/"--registry=https:\/\/127\.0\.0\.1:\d+\/npm"/.test(calls()), "npm was given the fake registry");
    check(calls().includes('"@openai/codex@0.153.4"'), "the pinned Codex CLI was installed");

    await codex.getByRole("button", { name: "打开 Codex App" }).click();
    await codex.getByText("Codex App 已打开。").waitFor();
    await waitForLine("CALL launch_agent");
    for (let i = 0; i < 50 && !calls().includes('"tool":"Codex.exe"'); i++) await page.waitForTimeout(100);
    check(calls().includes('"tool":"Codex.exe"'), "the verified Codex App was started");

    // Claude Code at the window's minimum size.
    await page.setViewportSize({ width: 768, height: 600 });
    await list.getByRole("button", { name: "Claude Code", exact: true }).click();
    const claude = page.getByRole("region", { name: "Claude Code 详情" });
    await claude.getByRole("button", { name: "安装工具" }).click();
    await claude.getByText("正在下载并安装 Claude Code").first().waitFor();
    await claude.getByRole("button", { name: "启动 Claude Code" }).waitFor({ timeout: 60_000 });
    await claude.getByText("已安装版本：2.1.3").waitFor({ timeout: 30_000 });
    await claude.getByRole("button", { name: "启动 Claude Code" }).click();
    await claude.getByText("终端已打开，可在新窗口中使用。").waitFor();
    for (let i = 0; i < 50 && !calls().includes('"tool":"x-terminal-emulator"'); i++) await page.waitForTimeout(100);
    const terminal = calls()
      .split("\n")
      .find((l) => l.includes('"tool":"x-terminal-emulator"'));
    check(terminal && /"KAVEX_LAUNCH_EXECUTABLE":"[^"]*\/\.kavex\/bin\/claude"/.test(terminal), `terminal call: ${terminal}`);
    await noOverflow("the tools page");
    if (shot("-min")) await page.screenshot({ path: shot("-min"), fullPage: true });

    // Back on the overview, Claude Code is installed and waits for a connection.
    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/overview");
    await claudeRow.getByText("2.1.3", { exact: true }).waitFor({ timeout: 30_000 });
    await claudeRow.getByText("待连接", { exact: true }).waitFor();
    await claudeRow.getByRole("button", { name: "连接 Claude Code" }).waitFor();
    await noOverflow("the overview");
    if (shot("-overview-min")) await page.screenshot({ path: shot("-overview-min"), fullPage: true });
    return "tools page test: the overview listed the tools; installed Codex through the worker with progress and opened the app; installed and started Claude Code at 768x600";
  },
);

// The tools page's install and launch controls in Debian's Chromium, through
// the loopback host over the real back end: Codex CLI installed through the
// install worker (the server itself, started without elevation) from the fake
// npm registry, with its progress shown, then the Codex App (fake winget and
// PowerShell) opened; Claude Code installed and started in a (fake) terminal.
// KAVEX_SCREENSHOT=<file> saves pictures of the page at 1200x800 while
// installing and at the window's minimum size (768x600) afterwards ("-min"
// before the extension).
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
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "工具", exact: true }).click();
    const codex = page.getByRole("region", { name: "Codex 安装" });
    await codex.getByRole("button", { name: "安装 Codex" }).click();

    // The worker's progress reaches the page while npm runs.
    await codex.getByText("正在下载并安装 Codex").first().waitFor();
    await codex.getByText("正在使用国内镜像。", { exact: false }).first().waitFor();
    if (shot("")) await page.screenshot({ path: shot("") });
    await codex.getByRole("button", { name: "打开 Codex App" }).waitFor({ timeout: 60_000 });
    await codex.getByText("版本 0.153.4").waitFor();
    await codex.getByText("已安装 · 版本 26.1.0.0").waitFor();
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
    const claude = page.getByRole("region", { name: "Claude Code 安装" });
    await claude.getByRole("button", { name: "安装 Claude Code" }).click();
    await claude.getByText("正在下载并安装 Claude Code").first().waitFor();
    await claude.getByRole("button", { name: "启动 Claude Code" }).waitFor({ timeout: 60_000 });
    await claude.getByText("版本 2.1.3").waitFor();
    await claude.getByRole("button", { name: "启动 Claude Code" }).click();
    await claude.getByText("终端已打开，可在新窗口中使用。").waitFor();
    for (let i = 0; i < 50 && !calls().includes('"tool":"x-terminal-emulator"'); i++) await page.waitForTimeout(100);
    const terminal = calls()
      .split("\n")
      .find((l) => l.includes('"tool":"x-terminal-emulator"'));
    check(terminal && /"KAVEX_LAUNCH_EXECUTABLE":"[^"]*\/\.kavex\/bin\/claude"/.test(terminal), `terminal call: ${terminal}`);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, `the page is wider than the window by ${overflow}px`);
    if (shot("-min")) await page.screenshot({ path: shot("-min"), fullPage: true });
    return "tools page test: installed Codex through the worker with progress, opened the app, installed and started Claude Code";
  },
);

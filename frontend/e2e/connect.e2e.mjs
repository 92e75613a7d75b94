// Installing and connecting a tool from its setup view in Debian's Chromium at
// the window's minimum size (768x600), through the loopback host over the
// real back end, against the standalone fake platform and its relay line (TLS,
// pinned to loopback), with the installers' fakes (fake npm registry, fake
// node/npm/winget/PowerShell, the server itself as the install worker).
// Codex App is not installed: choose a key and a model, "安装并配置" saves the
// disclosure, installs (its progress on the install page) and saves the
// configuration; the result opens Codex App. Claude Code is installed alone
// first ("仅安装工具，稍后配置"), then connected with a key and a model
// through the preview (no key in the diff) and started. Both are then
// disconnected from the access configuration page. The key text must reach
// neither the page nor the data folder.
// KAVEX_SCREENSHOT_SETUP=<file> saves pictures of the setup view: Claude
// Code's preview, "-form" (Codex App's choices before installing), "-install"
// (Codex App installing), "-result" (Codex App saved), "-installed" (Claude
// Code installed alone) and "-claude-form" (its choices once installed); KAVEX_SCREENSHOT_ACCESS=<file>
// one of the access configuration page while connected; KAVEX_E2E_KEEP_FILES=<folder>
// copies each tool's two files there while connected (to try them with the
// real clients by hand); KAVEX_HEADED=1 runs the browser with a window (under Xvfb).
// Usage: node e2e/connect.e2e.mjs <e2e server> <fake_platform> <fake_install_sites> <fake_tool>
import { cpSync, existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, pickKey, runPageTest, startInstallSites, startRelayPlatform } from "./server.mjs";

const [serverPath, fakePath, sitesPath, fakeTool] = process.argv.slice(2);
if (!serverPath || !fakePath || !sitesPath || !fakeTool) {
  console.error("usage: connect.e2e.mjs <server> <fake_platform> <fake_install_sites> <fake_tool>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-7c2d11";
const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;
const { info: sites } = await startInstallSites(sitesPath);
const { info, relay, key: KEY } = await startRelayPlatform(fakePath, TOKEN);
const shot = (suffix) => {
  const file = process.env.KAVEX_SCREENSHOT_SETUP;
  return file ? file.replace(/(\.png)?$/, `${suffix}.png`) : undefined;
};

await runPageTest(
  {
    script: "connect.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: info.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: info.relay_ca,
      KAVEX_E2E_FAKE_TOOL: fakeTool,
      KAVEX_TEST_MIRROR: sites.mirror,
      KAVEX_TEST_REGISTRY: sites.registry,
      KAVEX_TEST_CA_FILE: sites.ca_file,
    },
    browserOptions: {
      viewport: { width: 768, height: 600 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const base = server.entryUrl.replace(/#.*$/, "");
    const calls = () => readFileSync(join(root, "tools", "calls.jsonl"), "utf8");
    const nav = page.getByRole("navigation", { name: "主导航" });
    const noKeyOnPage = async (where) => {
      const html = await page.content();
      check(!html.includes(KEY), `the key text reached the page (${where})`);
    };
    const pickSetupKey = async () => {
      await pickKey(page);
      await page.getByText("Kavex desktop", { exact: true }).waitFor();
    };
    // Restores the tool's files from the access configuration page.
    const disconnect = async (tool, primary) => {
      await page.goto(`${base}#/keys?client=${tool}&section=direct`);
      const current = page.getByRole("region", { name: "当前实际接入" });
      await current.getByText("使用中").waitFor();
      await checkAtMinimumSize(page, `${tool}-access`);
      if (tool === "codex" && process.env.KAVEX_SCREENSHOT_ACCESS)
        await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_ACCESS, fullPage: true });
      await page.getByRole("button", { name: "恢复接入前配置" }).click();
      await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
      await page.getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
      await current.getByText("尚未接入").waitFor();
      check(!existsSync(primary) || !readFileSync(primary, "utf8").includes(KEY), `${tool}'s file no longer holds the key`);
      // Codex is back as before connecting: a file that was not there goes again.
      if (tool === "codex")
        check(before === null ? !existsSync(primary) : readFileSync(primary, "utf8") === before, "codex's own bytes again");
    };
    const before = existsSync(join(root, "home/.codex/config.toml"))
      ? readFileSync(join(root, "home/.codex/config.toml"), "utf8")
      : null;
    const written = (primary, tool) => {
      const text = readFileSync(primary, "utf8");
      check(text.includes(KEY) && text.includes(relay), `${tool}'s file routes to the line with the key`);
      if (process.env.KAVEX_E2E_KEEP_FILES)
        cpSync(dirname(primary), join(process.env.KAVEX_E2E_KEEP_FILES, tool), { recursive: true });
    };

    // Codex App is not installed yet: the task installs it, then saves the configuration.
    await page.goto(`${base}#/tools/codex/setup`);
    await page.getByText("将自动安装", { exact: true }).waitFor({ timeout: 30_000 });
    await pickSetupKey();
    check((await page.getByRole("button", { name: "保存密钥选择" }).count()) === 0, "Codex saves its key choice by saving");
    await page.getByLabel("自动选择可用模型").uncheck();
    await page.getByLabel("模型 ID").fill("gpt-5.1");
    check((await page.getByRole("button", { name: "预览配置变更" }).count()) === 0, "Codex is saved without a preview");
    await page.getByText("保存后请完全退出并重新打开 Codex App。界面默认使用中文。").waitFor();
    if (shot("-form")) await page.screenshot({ path: shot("-form") });
    await page.getByRole("button", { name: "安装并配置" }).click();
    // The disclosure is saved before anything else.
    check(
      (await server.waitForLine("CALL update_settings")) === 'CALL update_settings {"patch":{"disclosure_accepted":true}}',
      "the first start saves the disclosure",
    );
    await page.getByRole("heading", { name: "正在准备 Codex App" }).waitFor();
    const steps = page.getByRole("list", { name: "安装步骤" });
    await steps.getByText("正在下载并安装 Codex").waitFor();
    await page.getByText("正在使用国内镜像。", { exact: false }).first().waitFor();
    await checkAtMinimumSize(page, "codex-install");
    if (shot("-install")) await page.screenshot({ path: shot("-install") });
    await page.getByRole("heading", { name: "配置已保存" }).waitFor({ timeout: 60_000 });
    await page.getByText("配置已保存，重启 Codex App 后生效。").waitFor();
    const lines = server.lines.join("\n");
    check(lines.indexOf("CALL install_codex") < lines.indexOf("CALL configure_agent"), "installed before configuring");
    check(/CALL configure_agent .*"model":"gpt-5\.1"/.test(lines), "the chosen model was sent");
    await noKeyOnPage("codex result");
    written(join(root, "home/.codex/config.toml"), "codex");
    await page.getByText("查看备份与验证记录").click();
    await page.getByText("已安装 Codex App 26.1.0.0", { exact: false }).waitFor();
    await page.getByRole("button", { name: "打开 Codex App" }).click();
    await page.getByText("Codex App 已打开；如已在运行，请完全退出后重新打开。").waitFor();
    await server.waitForLine("CALL launch_agent");
    await checkAtMinimumSize(page, "codex-result");
    if (shot("-result")) await page.screenshot({ path: shot("-result") });
    await disconnect("codex", join(root, "home/.codex/config.toml"));

    // Claude Code: installed alone first, then connected through the preview.
    await page.goto(`${base}#/tools/claude/setup`);
    await page.getByText("将自动安装", { exact: true }).waitFor({ timeout: 30_000 });
    await page.getByText("调整连接选项", { exact: true }).click();
    await page.getByLabel("仅安装工具，稍后配置").check();
    await page.getByText("先装好工具，随时接入。").waitFor();
    await page.getByText("点击安装即同意下载并安装所需组件，无需登录，不修改工具配置。").waitFor();
    check((await page.getByRole("button", { name: "选择或创建密钥" }).count()) === 0, "installing alone needs no key");
    await page.getByRole("button", { name: "开始安装" }).click();
    await page.getByRole("heading", { name: "正在准备 Claude Code" }).waitFor();
    await steps.getByText("正在下载并安装 Claude Code").waitFor();
    await page.getByRole("heading", { name: "安装完成" }).waitFor({ timeout: 60_000 });
    await page.getByText("Claude Code 已安装。现在连接 Kavex，或返回首页稍后设置。").waitFor();
    await checkAtMinimumSize(page, "claude-installed");
    if (shot("-installed")) await page.screenshot({ path: shot("-installed") });
    check(!server.lines.some((l) => l.startsWith("CALL configure_agent") && l.includes('"claude"')), "installing alone configures nothing");
    await page.getByRole("button", { name: "连接 Kavex" }).click();
    await page.getByText("已安装", { exact: true }).waitFor();
    await pickSetupKey();
    await page.getByText("调整连接选项", { exact: true }).click();
    await page.getByLabel("自动选择可用模型").uncheck();
    await page.getByLabel("模型 ID").fill("claude-opus");
    await page.getByText("claude-opus", { exact: true }).waitFor();
    if (shot("-claude-form")) await page.screenshot({ path: shot("-claude-form") });
    await page.getByRole("button", { name: "预览配置变更" }).click();
    await page.getByRole("heading", { name: "预览变更" }).waitFor();
    const diff = await page.locator(".diff-list").innerText();
    check(diff.includes(relay), "the claude preview shows the line");
    check(diff.includes('"ANTHROPIC_AUTH_TOKEN": "[已隐藏]"'), "the token is masked in the diff");
    await noKeyOnPage("claude preview");
    await checkAtMinimumSize(page, "claude-preview");
    if (process.env.KAVEX_SCREENSHOT_SETUP) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_SETUP, fullPage: true });
    await page.getByRole("button", { name: "备份并应用" }).click();
    await page.getByRole("heading", { name: "已准备好" }).waitFor({ timeout: 30_000 });
    await noKeyOnPage("claude result");
    written(join(root, "home/.claude/settings.json"), "claude");
    await page.getByRole("button", { name: "启动 Claude Code" }).click();
    await page.getByText("终端已打开，可在新窗口中使用。").waitFor();
    for (let i = 0; i < 50 && !calls().includes('"tool":"x-terminal-emulator"'); i++) await page.waitForTimeout(100);
    check(calls().includes('"tool":"x-terminal-emulator"'), "Claude Code was started in a terminal");
    await disconnect("claude", join(root, "home/.claude/settings.json"));
    const restored = await server.waitForLine("CALL way_back");
    check(restored.includes('"action":"disconnect"') && restored.includes('"keepProviderId":true'), "restore disconnects");
    await nav.waitFor();

    for (const file of filesUnder(server.dataDir))
      check(!readFileSync(file, "latin1").includes(KEY), `the key text is in ${file}`);
    check(!server.lines.some((l) => l.includes(KEY)), "the key text is in the server's output");
    return "codex installed and configured, claude installed then connected through the preview; both started and disconnected";
  },
);

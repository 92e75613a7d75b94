// Connecting a tool in Debian's Chromium at the window's minimum size (768x600),
// through the loopback host over the real back end, against the standalone
// fake platform and its relay line (TLS, pinned to loopback): for Codex and
// then Claude Code, choose a key and a model, preview (no key in the diff),
// apply, see it connected, and disconnect from the access configuration page.
// The key text must reach neither the page nor the data folder.
// KAVEX_SCREENSHOT_SETUP=<file> saves a picture of the setup workflow's
// preview, KAVEX_SCREENSHOT_ACCESS=<file> one of the access configuration
// page while connected; KAVEX_E2E_KEEP_FILES=<folder> copies each tool's two
// files there while connected (to try them with the real clients by hand);
// KAVEX_HEADED=1 runs the browser with a window (under Xvfb).
// Usage: node e2e/connect.e2e.mjs <e2e server executable> <fake_platform executable>
import { cpSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest, startRelayPlatform } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: connect.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-7c2d11";
const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;
const { info, relay, key: KEY } = await startRelayPlatform(fakePath, TOKEN);


await runPageTest(
  {
    script: "connect.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: info.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: info.relay_ca,
    },
    browserOptions: {
      viewport: { width: 768, height: 600 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const base = server.entryUrl.replace(/#.*$/, "");
    const noKeyOnPage = async (where) => {
      const html = await page.content();
      check(!html.includes(KEY), `the key text reached the page (${where})`);
    };

    for (const tool of ["codex", "claude"]) {
      await page.goto(`${base}#/tools/${tool}/setup`);
      await page.getByRole("button", { name: "选择或创建密钥" }).click();
      const picker = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
      await picker.getByRole("radio", { name: /Kavex desktop/ }).check();
      await picker.getByRole("button", { name: "使用此密钥" }).click();
      await page.getByText("Kavex desktop", { exact: true }).waitFor();
      await page.getByLabel("自动选择可用模型").uncheck();
      await page.getByLabel("模型 ID").fill(tool === "codex" ? "gpt-5.1" : "claude-opus");

      await page.getByRole("button", { name: "预览配置变更" }).click();
      await page.getByRole("heading", { name: "预览变更" }).waitFor();
      const diff = await page.locator(".diff-list").innerText();
      check(diff.includes(relay), `the ${tool} preview shows the line`);
      if (tool === "codex") check(diff.includes("凭据文件（所有内容已隐藏）"), "auth.json is never shown");
      else check(diff.includes('"ANTHROPIC_AUTH_TOKEN": "[已隐藏]"'), "the token is masked in the diff");
      await noKeyOnPage(`${tool} preview`);
      await checkAtMinimumSize(page, `${tool}-preview`);
      if (tool === "claude" && process.env.KAVEX_SCREENSHOT_SETUP)
        await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_SETUP, fullPage: true });

      await page.getByRole("button", { name: "备份并应用" }).click();
      await page.getByRole("heading", { name: tool === "codex" ? "配置已保存" : "已准备好" }).waitFor({ timeout: 30_000 });
      await page.getByText("已连接", { exact: true }).waitFor();
      await noKeyOnPage(`${tool} result`);
      const primary =
        tool === "codex" ? join(root, "home/.codex/config.toml") : join(root, "home/.claude/settings.json");
      const written = readFileSync(primary, "utf8");
      check(written.includes(KEY) && written.includes(relay), `${tool}'s file routes to the line with the key`);
      if (process.env.KAVEX_E2E_KEEP_FILES)
        cpSync(dirname(primary), join(process.env.KAVEX_E2E_KEEP_FILES, tool), { recursive: true });

      await page.getByRole("button", { name: "查看接入配置" }).click();
      const current = page.getByRole("region", { name: "当前实际接入" });
      await current.getByText("使用中").waitFor();
      await checkAtMinimumSize(page, `${tool}-access`);
      if (tool === "codex" && process.env.KAVEX_SCREENSHOT_ACCESS)
        await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_ACCESS, fullPage: true });
      await page.getByRole("button", { name: "恢复接入前配置" }).click();
      await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
      await page.getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
      await current.getByText("尚未接入").waitFor();
      check(!readFileSync(primary, "utf8").includes(KEY), `${tool}'s file no longer holds the key`);
      check((await server.waitForLine("CALL disconnect_agent")).includes('"keepProviderId":true'), "restore disconnects");
    }

    for (const file of filesUnder(server.dataDir))
      check(!readFileSync(file, "latin1").includes(KEY), `the key text is in ${file}`);
    check(!server.lines.some((l) => l.includes(KEY)), "the key text is in the server's output");
    return "codex and claude connected and disconnected";
  },
);

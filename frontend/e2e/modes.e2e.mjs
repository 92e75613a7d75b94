// Connection modes in Debian's Chromium at the window's minimum size
// (768x600), through the loopback host over the real back end, with the
// user's providers at the standalone fake model provider: Codex routed
// through the local proxy (preview with the token masked, apply, a Responses
// request answered through the proxy), Claude Code direct to its provider,
// then Claude Code restored to the files from before, and Codex disconnected
// from the maintenance view: the one way back takes its mode back first,
// leaving no mode backup and no file of the data folder with the token.
// KAVEX_SCREENSHOT_MODES_DISCONNECT / _DISCONNECTED=<file> save the
// maintenance view's confirmation and its result.
// KAVEX_SCREENSHOT_MODES=<file> saves a picture of the page with the preview
// open, KAVEX_SCREENSHOT_MODES_APPLIED=<file> one after the route is applied.
// Usage: node e2e/modes.e2e.mjs <e2e server executable> <fake_model_provider executable>
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, filesUnder, runPageTest, startFake, tomlString } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: modes.e2e.mjs <server> <fake_model_provider>");
  process.exit(2);
}
const { info } = await startFake(fakePath);

await runPageTest(
  {
    script: "modes.e2e.mjs",
    env: { KAVEX_E2E_MODE_PROVIDER: info.base_url },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const home = join(dirname(server.dataDir), "home");
    const base = server.entryUrl.replace(/#.*$/, "");
    const codexConfig = join(home, ".codex/config.toml");
    const claudeSettings = join(home, ".claude/settings.json");

    // Codex through the local proxy, to both of its providers.
    await page.goto(`${base}#/keys?client=codex&section=direct`);
    const panel = page.getByRole("region", { name: "接入模式" });
    await panel.getByText("尚未接入").waitFor();
    await panel.getByLabel("经本地代理路由").check();
    await panel.getByLabel(/服务商 cx2/).check();
    await panel.getByRole("button", { name: "预览变更" }).click();
    await panel.getByRole("heading", { name: "预览变更" }).waitFor();
    const diff = await panel.locator(".diff-list").innerText();
    check(diff.includes("config.toml") && diff.includes("auth.json") && diff.includes("config.json"), "the preview lists each file");
    check(diff.includes("[已隐藏]"), "the token is masked in the preview");
    check(diff.includes('"cx2"'), "the proxy configuration's route shows in the preview");
    await panel.getByText("此操作仅配置连接，不发起付费对话；客户端可能需要重启。").waitFor();
    check(!existsSync(codexConfig), "the preview writes nothing");
    if (process.env.KAVEX_SCREENSHOT_MODES) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_MODES, fullPage: true });

    await panel.getByRole("button", { name: "应用", exact: true }).click();
    await panel.getByText("已应用路由模式，请重新打开客户端。").waitFor();
    await panel.getByText("使用中").waitFor();
    await page.getByRole("region", { name: "当前实际接入" }).getByText("Codex · 当前路由模式").waitFor();
    const written = readFileSync(codexConfig, "utf8");
    const baseUrl = tomlString(written, "base_url");
    const token = tomlString(written, "experimental_bearer_token");
    check(/^http:\/\/127\.0\.0\.1:\d+\/codex\/v1$/.test(baseUrl ?? ""), `Codex points at the proxy (${baseUrl})`);
    check(token && token.length === 64, "Codex carries the proxy's token");
    check(!(await page.content()).includes(token), "the token reached the page");
    if (process.env.KAVEX_SCREENSHOT_MODES_APPLIED)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_MODES_APPLIED, fullPage: true });

    // Codex's own dialect, answered by the fake provider through the proxy.
    const answer = await fetch(`${baseUrl}/responses`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify({ model: "gpt-test", input: "hi" }),
    });
    const text = await answer.text();
    check(answer.status === 200 && text.includes("你好，世界"), `the proxy answered ${answer.status}: ${text.slice(0, 200)}`);

    // Claude Code directly to its provider, although a stored variable would
    // override its files: the user confirms.
    const environment = join(dirname(server.dataDir), "config", "environment.d");
    mkdirSync(environment, { recursive: true });
    writeFileSync(join(environment, "90-anthropic.conf"), "ANTHROPIC_BASE_URL=https://elsewhere.example\n");
    await page.getByLabel("接入客户端").selectOption("claude");
    await panel.getByText("Claude Code CLI · 直连").waitFor();
    await panel.getByLabel("默认服务商").selectOption("cl2");
    await panel.getByRole("button", { name: "预览变更" }).click();
    const overriding = page.getByRole("dialog", { name: "确认覆盖接入配置" });
    await overriding.getByText("环境变量可能覆盖接入配置，请确认后应用。").waitFor();
    await overriding.getByRole("button", { name: "确认" }).click();
    await panel.getByRole("heading", { name: "预览变更" }).waitFor();
    await panel.getByRole("button", { name: "应用", exact: true }).click();
    await panel.getByText("已应用直连配置，请重新打开客户端。").waitFor();
    const claude = JSON.parse(readFileSync(claudeSettings, "utf8"));
    check(claude.env.ANTHROPIC_BASE_URL === info.base_url, "Claude Code points at its provider");
    check(claude.env.ANTHROPIC_MODEL === "claude-second", "Claude Code uses the provider's model");

    // Both back to the files from before: none.
    await panel.getByRole("button", { name: "恢复接入前配置" }).click();
    await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
    await panel.getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
    check(!existsSync(claudeSettings), "Claude Code's settings are gone again");
    check((await server.waitForLine("CALL restore_connection_mode")).includes('"accept_conflicts":true'), "restore confirms");

    // Codex, still routed, disconnected from the maintenance view: one way
    // back of the back end takes the mode back with its backup, then the
    // connection's.
    const modeBackups = join(server.dataDir, "backups", "connection-modes");
    check(!filesUnder(modeBackups).some((f) => readFileSync(f).includes(token)), "no mode backup holds the token while routed");
    await page.goto(`${base}#/maintenance?tool=codex`);
    const detail = page.getByRole("region", { name: "Codex App 维护详情" });
    await detail.getByRole("button", { name: "断开接入" }).click();
    const dialog = page.getByRole("dialog", { name: "断开接入" });
    await dialog.getByText("将恢复进入接入模式前的完整客户端配置", { exact: false }).waitFor();
    if (process.env.KAVEX_SCREENSHOT_MODES_DISCONNECT)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_MODES_DISCONNECT, fullPage: true });
    await dialog.getByRole("button", { name: "确认" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByText("已断开接入，请重新打开客户端。").waitFor();
    if (process.env.KAVEX_SCREENSHOT_MODES_DISCONNECTED)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_MODES_DISCONNECTED, fullPage: true });
    const wayBack = await server.waitForLine("CALL way_back");
    check(wayBack.includes('"action":"disconnect"') && wayBack.includes('"agent":"codex"'), `one way back: ${wayBack}`);
    check(!existsSync(codexConfig), "Codex's config.toml is gone again");
    check(filesUnder(modeBackups).length === 0, `no mode backup is left: ${filesUnder(modeBackups)}`);
    const keyed = filesUnder(server.dataDir).filter((f) => readFileSync(f).includes(token));
    check(keyed.length === 0, `no file of the data folder holds the token: ${keyed}`);
    await page.goto(`${base}#/keys?client=codex&section=direct`);
    await panel.getByText("尚未接入").waitFor();
    check(
      server.lines.some((l) => l.includes("CALL apply_connection_mode") && l.includes('"client":"claude"') && l.includes('"accept_conflicts":true')),
      "the confirmed apply carries the confirmation",
    );
    check(!server.lines.some((l) => l.includes(token)), "the token is in the server's output");
    return "codex routed and claude direct, both restored";
  },
);

// A signed-in official account as a member of a client's route, in Debian's
// Chromium at the window's minimum size (768x600), through the loopback host
// over the real back end, the standalone fake official sign-in services and
// the standalone fake model provider (which also answers as the ChatGPT
// backend): the Codex CLI login imported in 官方订阅账户 and given a model,
// then chosen beside the user's relay (down) in Codex's route; the preview
// shows it in the proxy's route, a Responses request through the proxy is
// answered through the account, Claude Code is not offered the ChatGPT
// account, and Codex's files come back as they were.
// KAVEX_SCREENSHOT_ROUTES=<file> saves a picture of the route with the
// account chosen and the preview open, KAVEX_SCREENSHOT_ROUTES_CLAUDE=<file>
// one of Claude Code's route, where no account fits.
// Usage: node e2e/routes.e2e.mjs <e2e server> <fake_model_provider> <fake_official_auth>
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, checkAtMinimumSize, runPageTest, startFake, tomlString } from "./server.mjs";

const [serverPath, providerPath, officialPath] = process.argv.slice(2);
if (!serverPath || !providerPath || !officialPath) {
  console.error("usage: routes.e2e.mjs <server> <fake_model_provider> <fake_official_auth>");
  process.exit(2);
}
const { info: provider } = await startFake(providerPath);
const { info: official } = await startFake(officialPath);

await runPageTest(
  {
    script: "routes.e2e.mjs",
    env: {
      KAVEX_E2E_MODE_PROVIDER: provider.base_url,
      KAVEX_E2E_OFFICIAL: official.origin,
      KAVEX_E2E_CHATGPT: provider.origin,
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const home = join(dirname(server.dataDir), "home");
    const base = server.entryUrl.replace(/#.*$/, "");
    const codexConfig = join(home, ".codex/config.toml");
    const codexAuth = join(home, ".codex/auth.json");
    const authBefore = readFileSync(codexAuth, "utf8");

    // The Codex CLI's ChatGPT login, imported and given its model.
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("button", { name: "管理官方账户" }).click();
    const accounts = page.getByRole("dialog", { name: "官方订阅账户" });
    await accounts.getByRole("button", { name: "导入当前 Codex 登录" }).click();
    await page.getByRole("dialog", { name: "导入当前 Codex 登录？" }).getByRole("button", { name: "导入" }).click();
    const imported = accounts.getByRole("listitem").filter({ hasText: "ChatGPT · cli@example.com" });
    await imported.getByRole("textbox", { name: "上游模型 ID" }).fill("gpt-5.1");
    await imported.getByRole("button", { name: "保存模型" }).click();
    await accounts.getByText("模型已保存。请到本地代理中添加账户路由。").waitFor();
    await accounts.getByRole("button", { name: "关闭账户管理" }).click();

    // Codex's route: the relay first, the account behind it.
    await page.goto(`${base}#/keys?client=codex&section=direct`);
    const panel = page.getByRole("region", { name: "接入模式" });
    await panel.getByText("尚未接入").waitFor();
    await panel.getByLabel("经本地代理路由").check();
    await panel.getByLabel("默认服务商").selectOption("cxdown");
    await panel.getByText("官方订阅账户", { exact: true }).waitFor();
    const member = panel.getByLabel(/ChatGPT 会员 · cli@example\.com/);
    check(!(await member.isChecked()), "no account is chosen before the user chooses one");
    await member.check();
    await panel.getByRole("button", { name: "预览变更" }).click();
    await panel.getByRole("heading", { name: "预览变更" }).waitFor();
    const diff = await panel.locator(".diff-list").innerText();
    const accountId = diff.match(/official-codex-[0-9a-f]{64}/)?.[0];
    check(accountId, `the account is in the proxy's route in the preview: ${diff.slice(0, 400)}`);
    check(diff.includes('"cxdown"'), "the relay is in the proxy's route in the preview");
    await checkAtMinimumSize(page, "route with an official account");
    if (process.env.KAVEX_SCREENSHOT_ROUTES) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_ROUTES, fullPage: true });

    await panel.getByRole("button", { name: "应用", exact: true }).click();
    await panel.getByText("已应用路由模式，请重新打开客户端。").waitFor();
    await panel.getByText("使用中").waitFor();
    check(
      (await server.waitForLine("CALL apply_connection_mode")).includes(`"members":["cxdown","${accountId}"]`),
      "the apply names the relay, then the account",
    );
    const proxyConfig = JSON.parse(readFileSync(join(server.dataDir, "local-proxy/config.json"), "utf8"));
    check(
      JSON.stringify(proxyConfig.routes.codex) === JSON.stringify(["cxdown", accountId]),
      `the proxy routes Codex to the relay, then the account: ${JSON.stringify(proxyConfig.routes)}`,
    );
    // The view read back keeps the account chosen.
    check(await member.isChecked(), "the applied route shows the account chosen");

    // The relay is down: the account answers Codex's own streamed request.
    const written = readFileSync(codexConfig, "utf8");
    const baseUrl = tomlString(written, "base_url");
    const token = tomlString(written, "experimental_bearer_token");
    const answer = await fetch(`${baseUrl}/responses`, {
      method: "POST",
      headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
      body: JSON.stringify({ model: "gpt-down", input: "hi", stream: true }),
    });
    const text = await answer.text();
    check(answer.status === 200 && text.includes("你好，世界"), `the proxy answered ${answer.status}: ${text.slice(0, 300)}`);
    check(readFileSync(codexAuth, "utf8").includes('"refresh_token"'), "the CLI's login the account follows is kept");

    // Claude Code's route is not offered the ChatGPT account.
    await page.getByLabel("接入客户端").selectOption("claude");
    await panel.getByText("Claude Code CLI · 直连").waitFor();
    await panel.getByLabel("经本地代理路由").check();
    await panel.getByText("ChatGPT 会员仅接入 Codex").waitFor();
    check((await panel.getByText("ChatGPT 会员 · cli@example.com").count()) === 0, "Claude Code is offered the ChatGPT account");
    if (process.env.KAVEX_SCREENSHOT_ROUTES_CLAUDE) {
      await panel.getByText("官方订阅账户", { exact: true }).scrollIntoViewIfNeeded();
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_ROUTES_CLAUDE });
    }

    // Codex back to its files from before.
    await page.getByLabel("接入客户端").selectOption("codex");
    await panel.getByRole("button", { name: "恢复接入前配置" }).click();
    await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
    await panel.getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
    check(!existsSync(codexConfig), "Codex's config.toml is gone again");
    check(readFileSync(codexAuth, "utf8") === authBefore, "Codex's auth.json is as it was");
    check(!server.lines.some((l) => l.includes(token)), "the token is in the server's output");
    return "an official account routed for Codex behind its relay, answered through it, restored";
  },
);

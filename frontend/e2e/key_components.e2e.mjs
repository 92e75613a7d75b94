// The personal key components and the last texts of the access page, in
// Debian's Chromium at the window's minimum size (768x600), through the
// loopback host over the real back end, against the standalone fake platform
// and its relay line (TLS, pinned to loopback, twelve models). In the key
// picker of the provider editor, the chosen key shows its groups and limits
// ("分组与访问限制"); "编辑分组设置" opens the key editor with the whole group
// editor (its order hint and the cross-group retry), whose change the
// platform then holds and the picker shows. Over more than eight fetched
// models the editor offers "搜索可用模型", which narrows the default-model
// list and never drops the chosen model. Claude Desktop, once configured from
// the access page, reads "历史桌面配置" and is restored with
// "恢复桌面端接入前配置".
// KAVEX_SCREENSHOT_KEY_PARTS=<file> saves pictures ("-picker", "-groups",
// "-models", "-desktop-card", "-desktop").
// Usage: node e2e/key_components.e2e.mjs <e2e server executable> <fake_platform executable>
import { check, checkAtMinimumSize, platformApi, runPageTest, startRelayPlatform } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: key_components.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-7b2e91";
const MODELS = [
  "gpt-5.1",
  "gpt-5.1-mini",
  "gpt-5-codex",
  "gpt-4.1",
  "o4-mini",
  "claude-opus-4-1",
  "claude-sonnet-4-5",
  "anthropic/claude-haiku-4-5",
  "gemini-2.5-pro",
  "deepseek-v3",
  "qwen3-coder",
  "kimi-k2",
];
const { info, relay } = await startRelayPlatform(fakePath, TOKEN, ["--seed-keys", "--relay-models", MODELS.join(",")]);
const shot = (suffix) => process.env.KAVEX_SCREENSHOT_KEY_PARTS?.replace(/(\.png)?$/, `${suffix}.png`);

const platform = platformApi(info.platform, TOKEN);
const platformKeys = async () => (await platform("GET", "/api/app-account/keys?p=1&page_size=100")).items;

await runPageTest(
  {
    script: "key_components.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: info.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: info.relay_ca,
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const base = server.entryUrl.replace(/#.*$/, "");
    await page.goto(`${base}#/keys?client=codex&section=direct`);
    await page.getByRole("heading", { name: "接入配置" }).waitFor();

    // The picker of the provider editor: the chosen key's groups and limits.
    await page.getByRole("button", { name: "＋ 添加服务商" }).click();
    const drawer = page.getByRole("dialog", { name: "添加平台服务商" });
    await drawer.getByRole("button", { name: /选择密钥/ }).click();
    const picker = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
    await picker.getByRole("radio", { name: /工作用 Codex/ }).check();
    const limits = picker.getByRole("region", { name: "分组与访问限制" });
    await limits.getByText("模型限制：未启用 · 跨分组重试：未启用").waitFor();
    check((await limits.count()) === 1, "only the chosen key shows its limits");
    await picker.getByRole("radio", { name: /临时演示/ }).check();
    await limits.getByText("模型限制：gpt-5.1、claude-opus · 跨分组重试：未启用").waitFor();
    await picker.getByRole("radio", { name: /工作用 Codex/ }).check();
    await checkAtMinimumSize(page, "key-picker-limits");
    if (shot("-picker")) await page.screenshot({ path: shot("-picker") });

    // Its groups in the whole group editor: the order hint and the retry switch.
    await limits.getByRole("button", { name: "编辑分组设置" }).click();
    const editor = page.getByRole("dialog", { name: "编辑密钥" });
    await editor.getByText("按优先级排列，可拖动或使用上移、下移按钮。分组倍率由平台提供，仅供查看。").waitFor();
    const retry = editor.getByRole("checkbox", { name: /跨分组重试/ });
    await retry.waitFor();
    await editor.getByText("当前分组失败后，按平台支持的规则尝试后续分组。").waitFor();
    check((await editor.getByRole("checkbox", { name: /跨分组重试/ }).count()) === 1, "one retry switch, in the group editor");
    await retry.check();
    await checkAtMinimumSize(page, "key-group-settings");
    if (shot("-groups")) await page.screenshot({ path: shot("-groups") });
    // Down to one group the policy offers no retry: it is switched off and says why.
    await editor.getByRole("button", { name: "移除分组 auto" }).click();
    await editor.getByText("跨分组重试：未启用；当前策略不支持更改。").waitFor();
    await editor.getByRole("button", { name: "上移 auto" }).waitFor({ state: "detached" });
    await editor.getByRole("combobox", { name: "添加分组" }).selectOption("auto");
    await retry.check();
    await editor.getByRole("button", { name: "保存更改" }).click();
    await page.getByRole("dialog", { name: "确认修改共享密钥策略" }).getByRole("button", { name: "确认并保存" }).click();
    await editor.waitFor({ state: "detached", timeout: 30_000 });
    await limits.getByText("模型限制：未启用 · 跨分组重试：已启用").waitFor();
    const saved = (await platformKeys()).find((k) => k.name === "工作用 Codex");
    check(saved.cross_group_retry === true && saved.group === '["default","auto"]', `the platform holds the retry: ${JSON.stringify(saved)}`);
    check(await picker.getByRole("radio", { name: /工作用 Codex/ }).isChecked(), "the edited key stays chosen");

    // More than eight models: a search narrows the list, the chosen one stays.
    await picker.getByRole("button", { name: "使用此密钥" }).click();
    await drawer.getByText(`已获取 ${MODELS.length} 个可用模型。`).waitFor({ timeout: 30_000 });
    const search = drawer.getByRole("searchbox", { name: "搜索可用模型" });
    const offered = () => drawer.getByLabel("默认模型").locator("option").allInnerTexts();
    await drawer.getByLabel("默认模型").selectOption("gpt-5.1");
    await search.fill("CLAUDE");
    const found = (await offered()).slice(1).sort();
    check(
      JSON.stringify(found) === JSON.stringify(["anthropic/claude-haiku-4-5", "claude-opus-4-1", "claude-sonnet-4-5", "gpt-5.1"]),
      `a search keeps the chosen model: ${found}`,
    );
    await drawer.getByLabel("默认模型").selectOption("claude-sonnet-4-5");
    await search.fill("");
    check((await offered()).length === MODELS.length + 1, "an empty search lists every model");
    check((await drawer.getByLabel("默认模型").inputValue()) === "claude-sonnet-4-5", "the model chosen while searching stays");
    await checkAtMinimumSize(page, "provider-model-search");
    if (shot("-models")) await page.screenshot({ path: shot("-models") });
    await drawer.getByRole("button", { name: "取消" }).click();
    await drawer.waitFor({ state: "detached" });

    // Claude Desktop configured here reads as its earlier desktop configuration, and goes back.
    await page.goto(`${base}#/keys?client=claude_desktop&section=direct`);
    const current = page.getByRole("region", { name: "当前实际接入" });
    await current.getByText("尚未应用平台配置").waitFor();
    await page.getByRole("button", { name: "选择密钥" }).click();
    await picker.getByRole("radio", { name: /Kavex desktop/ }).check();
    await picker.getByRole("button", { name: "使用此密钥" }).click();
    await page.getByLabel("接入模型").fill("claude-sonnet-4-5");
    await page.getByRole("button", { name: "验证并保存" }).click();
    await current.getByText("历史桌面配置").waitFor({ timeout: 30_000 });
    await current.getByText("历史配置", { exact: true }).waitFor();
    await current.getByText("claude-sonnet-4-5").waitFor();
    const written = server.lines.find((l) => l.startsWith("CALL additional_client_configure"));
    check(written?.includes('"tool":"claude_desktop"'), `configured as Claude Desktop: ${written}`);
    if (shot("-desktop-card")) await page.screenshot({ path: shot("-desktop-card") });
    await page.getByRole("button", { name: "恢复桌面端接入前配置" }).click();
    const confirm = page.getByRole("dialog", { name: "恢复桌面端接入前配置" });
    await confirm.getByText("将恢复首次接入前保存的 Claude Desktop 配置。").waitFor();
    await checkAtMinimumSize(page, "desktop-restore");
    if (shot("-desktop")) await page.screenshot({ path: shot("-desktop") });
    await confirm.getByRole("button", { name: "确认恢复" }).click();
    await current.getByText("尚未应用平台配置").waitFor({ timeout: 30_000 });
    check((await server.waitForLine("CALL restore_claude_desktop")).length > 0, "the restore is Claude Desktop's own");
    return "key components: the picker's groups and limits, the whole group editor with its retry, the model search, Claude Desktop's desktop configuration and its restore";
  },
);

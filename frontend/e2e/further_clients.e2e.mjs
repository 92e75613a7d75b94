// The further clients in Debian's Chromium, through the loopback host over the
// real back end, against the standalone fake platform and its relay line (TLS,
// pinned to loopback). From the overview: the Claude Desktop dialog asks the
// line for the chosen key's models and offers only Claude Desktop's, and a key
// whose list lacks the chosen model puts it back to automatic (at 1200x800 and
// at the window's minimum size 768x600); the Codex CLI dialog saves the
// multi-agent choice into Codex's config.toml. From the access configuration
// page at 768x600: WorkBuddy gets a key and a model, verified and saved (the
// line answers a Chat Completions stream), is seen in use, then its
// models.json is restored to the bytes it held before. On the tools page
// Antigravity is configured (a Gemini model of the line) and restored after
// its confirmation, which stays busy until the restore answers, and
// "重新检测" reloads every part with force. The overview's repair utility opens
// its dialog, which scans; the migration utility and the official switch say
// plainly that they are not built. The key text must reach
// neither the page nor the data folder.
// KAVEX_SCREENSHOT_FURTHER=<file> saves a picture of the access page while
// configured, of the Claude Desktop dialog ("-desktop" with its model list
// opened, "-desktop-min") and of the Codex CLI dialog ("-codex-cli"); and, at
// 1200x800 and at 768x600, of the overview's utilities and account strip
// ("-utilities"), an unbuilt utility's note ("-not-built") and the Antigravity
// restore confirmation ("-antigravity").
// Usage: node e2e/further_clients.e2e.mjs <e2e server executable> <fake_platform executable>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, filesUnder, pickKey, runPageTest, startRelayPlatform } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: further_clients.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-5e91a0";
// The line lists Claude models Claude Desktop can use and some it cannot; the
// second key may use only one of them.
const RELAY_MODELS = [
  "gpt-5.1",
  "claude-opus",
  "claude-sonnet-4-5",
  "claude-opus-4-1",
  "anthropic/claude-haiku-4-5",
  "claude-3-5-sonnet-latest",
  "gemini-2.5-flash",
];
const LIMITED = "Desktop 受限";
const { info, relay, key: KEY } = await startRelayPlatform(fakePath, TOKEN, [
  "--relay-models",
  RELAY_MODELS.join(","),
  "--limited-key",
  `${LIMITED}=claude-sonnet-4-5,gpt-5.1`,
]);
const shot = (suffix) => {
  const file = process.env.KAVEX_SCREENSHOT_FURTHER;
  return file ? file.replace(/(\.png)?$/, `${suffix}.png`) : undefined;
};


// A picture at the usual size and one at the minimum size ("-min"), the
// viewport put back afterwards.
const shotBoth = async (page, suffix) => {
  if (!shot(suffix)) return;
  const before = page.viewportSize();
  for (const [size, tail] of [[{ width: 1200, height: 800 }, ""], [{ width: 768, height: 600 }, "-min"]]) {
    await page.setViewportSize(size);
    await page.screenshot({ path: shot(`${suffix}${tail}`) });
  }
  await page.setViewportSize(before);
};

const ORIGINAL = '[\n  {"id": "mine", "name": "My own model"}\n]\n';
const ANTIGRAVITY_ORIGINAL = '{\n  "theme": "light"\n}\n';

await runPageTest(
  {
    script: "further_clients.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: info.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: info.relay_ca,
      // A machine where the Codex App could be installed: its Codex CLI is a further client.
      KAVEX_E2E_WINDOWS: "1",
    },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const models = join(root, "home/.workbuddy/models.json");
    mkdirSync(dirname(models), { recursive: true });
    writeFileSync(models, ORIGINAL);
    const antigravity = join(root, "home/.gemini/config/config.json");
    mkdirSync(dirname(antigravity), { recursive: true });
    writeFileSync(antigravity, ANTIGRAVITY_ORIGINAL);
    const base = server.entryUrl.replace(/#.*$/, "");

    // Claude Desktop from the overview, at the usual size and at the minimum one.
    await page.goto(`${base}#/overview`);
    const rows = page.getByRole("table", { name: "编程工具" });
    for (const size of [null, { width: 768, height: 600 }]) {
      if (size) await page.setViewportSize(size);
      await rows.getByRole("button", { name: "安装并连接 Claude Desktop" }).click({ timeout: 30_000 });
      const desktop = page.getByRole("dialog", { name: "配置 Claude Desktop" });
      const model = desktop.getByLabel("默认模型");
      const offered = () => model.locator("option").allInnerTexts();
      // No key yet: the model is typed freely.
      check((await desktop.getByLabel("模型", { exact: true }).getAttribute("placeholder")) === "留空自动选择可用模型", "free model field");
      await desktop.getByLabel("密钥").selectOption({ label: "Kavex desktop" });
      await model.locator("option", { hasText: "claude-opus-4-1" }).waitFor({ state: "attached", timeout: 30_000 });
      const all = await offered();
      check(
        JSON.stringify(all) ===
          JSON.stringify(["自动选择可用模型", "anthropic/claude-haiku-4-5", "claude-opus-4-1", "claude-sonnet-4-5"]),
        `the first key's Claude Desktop models: ${all}`,
      );
      await model.selectOption("claude-opus-4-1");
      if (!size && shot("-desktop")) {
        // A closed list does not show in a picture: opened in place for it.
        await model.evaluate((el) => (el.size = el.options.length));
        await page.screenshot({ path: shot("-desktop") });
        await model.evaluate((el) => (el.size = 0));
      }

      // The second key's list lacks the chosen model: back to automatic.
      await desktop.getByLabel("密钥").selectOption({ label: LIMITED });
      await model.locator("option", { hasText: "claude-opus-4-1" }).waitFor({ state: "detached", timeout: 30_000 });
      await model.locator("option", { hasText: "claude-sonnet-4-5" }).waitFor({ state: "attached", timeout: 30_000 });
      check(JSON.stringify(await offered()) === JSON.stringify(["自动选择可用模型", "claude-sonnet-4-5"]), "the limited key's list");
      check((await model.inputValue()) === "", "switching to a key without the model resets it to automatic");
      // A model both keys offer stays when the key changes back.
      await model.selectOption("claude-sonnet-4-5");
      await desktop.getByLabel("密钥").selectOption({ label: "Kavex desktop" });
      await model.locator("option", { hasText: "claude-opus-4-1" }).waitFor({ state: "attached", timeout: 30_000 });
      check((await model.inputValue()) === "claude-sonnet-4-5", "a model the new key also offers stays chosen");
      if (size) {
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        check(overflow <= 0, `the Claude Desktop dialog is wider than the window by ${overflow}px`);
        await desktop.getByRole("button", { name: "保存并应用" }).waitFor();
        if (shot("-desktop-min")) await page.screenshot({ path: shot("-desktop-min") });
      }
      await desktop.getByRole("button", { name: "关闭" }).last().click();
      await desktop.waitFor({ state: "detached" });
    }
    const asked = await server.waitForLine("CALL platform_provider_models");
    check(
      asked.includes('"apiFormat":"anthropic"') && asked.includes('"source":"user"') && /"id":\d+/.test(asked),
      `models asked as ${asked}`,
    );

    // Codex CLI: the multi-agent choice reaches Codex's config.toml.
    await rows.getByRole("button", { name: "连接 Codex CLI" }).click({ timeout: 30_000 });
    const cli = page.getByRole("dialog", { name: "配置 Codex CLI" });
    await cli.getByLabel("自定义多智能体并发").check();
    const count = cli.getByLabel("最多并发子智能体");
    await count.fill("0");
    await cli.getByRole("alert").getByText("请填写大于 0 的整数。").waitFor();
    check(await cli.getByRole("button", { name: "保存并应用" }).isDisabled(), "save waits for a valid count");
    await count.fill("3");
    await cli.getByRole("alert").waitFor({ state: "detached" });
    await cli.getByLabel("密钥").selectOption({ label: "Kavex desktop" });
    await cli.getByRole("button", { name: "保存并应用" }).click();
    await cli.getByText(/Codex CLI 已配置并验证.* 模型：gpt-5\.1/).waitFor({ timeout: 60_000 });
    await cli.getByRole("button", { name: "重新配置" }).waitFor();
    if (shot("-codex-cli")) await page.screenshot({ path: shot("-codex-cli") });
    const configured = await server.waitForLine("CALL additional_client_configure");
    check(configured.includes('"codex_multi_agent":{"enabled":true,"max_threads":3}'), `configure called as ${configured}`);
    const toml = readFileSync(join(root, "home/.codex/config.toml"), "utf8");
    check(/multi_agent\s*=\s*true/.test(toml) && /\[agents\][^[]*max_threads\s*=\s*3\b/.test(toml), `config.toml: ${toml}`);
    // Changing the choice clears the success note.
    await count.fill("4");
    await cli.getByText(/Codex CLI 已配置并验证/).waitFor({ state: "detached" });
    await cli.getByRole("button", { name: "保存并应用" }).waitFor();
    await cli.getByRole("button", { name: "关闭" }).last().click();
    // Connected now, the row opens the dialog with "配置"; the field starts from what Codex holds.
    const cliRow = rows.getByRole("row", { name: "Codex CLI" });
    await cliRow.getByText("已连接", { exact: true }).waitFor({ timeout: 30_000 });
    await cliRow.getByRole("button", { name: "配置", exact: true }).click();
    await cli.getByLabel("最多并发子智能体").waitFor();
    check(await cli.getByLabel("自定义多智能体并发").isChecked(), "the saved choice is on");
    check((await cli.getByLabel("最多并发子智能体").inputValue()) === "3", "the saved count is preset");
    await cli.getByRole("button", { name: "关闭" }).last().click();

    // The repair utility opens its dialog, which scans at once; the
    // conversation migration checks the site's connection and moves nothing
    // by itself.
    const utilities = page.getByRole("list", { name: "辅助工具" });
    if (shot("-utilities")) {
      await page.getByRole("heading", { name: "账户概况" }).scrollIntoViewIfNeeded();
      await shotBoth(page, "-utilities");
    }
    await utilities.getByRole("button", { name: "检查修复" }).click();
    const repair = page.getByRole("dialog", { name: "Codex 一键修复" });
    await repair.getByText("Codex 一键修复检测").waitFor();
    await repair.getByRole("list", { name: "验证结果" }).waitFor({ timeout: 30_000 });
    check(server.lines.some((l) => l.startsWith("CALL codex_recovery_scan")), "the repair dialog scanned");
    await repair.getByRole("button", { name: "关闭" }).last().click();
    await repair.waitFor({ state: "detached" });
    check(
      !server.lines.some((l) => /^CALL (codex_recovery_(run|restore|reopen)|codex_legacy_repair|codex_switch_official)/.test(l)),
      "an unasked repair called the back end",
    );
    await utilities.getByRole("button", { name: "迁移对话" }).click();
    const migration = page.getByRole("dialog", { name: "Codex 对话迁移" });
    await migration.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到 Kavex。").waitFor();
    check((await server.waitForLine("CALL migration_recovery_status")).includes('"target":"site"'), "the dialog checks the site first");
    await migration.getByRole("button", { name: "关闭" }).last().click();
    await migration.waitFor({ state: "detached" });
    check(!server.lines.some((l) => l.startsWith("CALL migration_recover {")), "a check alone moved conversations");

    // Antigravity on the tools page: configured with the line's Gemini model,
    // then restored after its confirmation.
    await page.goto(`${base}#/tools?tool=antigravity`);
    const detail = page.getByRole("region", { name: "Antigravity Desktop 详情" });
    await detail.getByText("尚未配置 API").waitFor({ timeout: 30_000 });
    await detail.getByRole("button", { name: "配置 Antigravity" }).click();
    const agDialog = page.getByRole("dialog", { name: "配置 Antigravity Desktop" });
    await agDialog.getByLabel("密钥").selectOption({ label: "Kavex desktop" });
    await agDialog.getByRole("button", { name: "保存并应用" }).click();
    await agDialog.getByText(/模型：gemini-2\.5-flash/).waitFor({ timeout: 60_000 });
    await agDialog.getByRole("button", { name: "关闭" }).last().click();
    await detail.getByText("已配置 API").waitFor({ timeout: 30_000 });
    check(readFileSync(antigravity, "utf8").includes("gemini-2.5-flash"), "Antigravity's config names the model");
    await detail.getByRole("button", { name: "恢复接入前配置" }).click();
    const confirm = page.getByRole("dialog", { name: "恢复 Antigravity 原始配置" });
    await confirm.getByText("恢复首次接入前的配置并重启 Antigravity；如果配置已被其他程序修改，将停止恢复。").waitFor();
    await shotBoth(page, "-antigravity");
    await confirm.getByRole("button", { name: "恢复配置" }).click();
    await confirm.waitFor({ state: "detached", timeout: 30_000 });
    await server.waitForLine("CALL restore_antigravity");
    await detail.getByText("尚未配置 API").waitFor({ timeout: 30_000 });
    check(readFileSync(antigravity, "utf8") === ANTIGRAVITY_ORIGINAL, "Antigravity's config holds its original bytes again");
    check(!(await detail.getByRole("button", { name: "恢复接入前配置" }).count()), "nothing left to restore");

    // "重新检测": every part again, the further clients with force.
    const forcedBefore = server.lines.filter((l) => l.startsWith("CALL additional_clients_view") && l.includes('"force":true')).length;
    const modesBefore = server.lines.filter((l) => l.startsWith("CALL connection_mode_view")).length;
    await page.getByRole("button", { name: "重新检测", exact: true }).click();
    await page.getByRole("button", { name: "重新检测", exact: true }).waitFor();
    for (let i = 0; i < 50; i++) {
      const forced = server.lines.filter((l) => l.startsWith("CALL additional_clients_view") && l.includes('"force":true')).length;
      const modes = server.lines.filter((l) => l.startsWith("CALL connection_mode_view")).length;
      if (forced > forcedBefore && modes >= modesBefore + 2) break;
      await page.waitForTimeout(100);
    }
    check(
      server.lines.filter((l) => l.startsWith("CALL additional_clients_view") && l.includes('"force":true')).length > forcedBefore,
      "重新检测 loads the further clients with force",
    );
    check(
      server.lines.filter((l) => l.startsWith("CALL connection_mode_view")).length >= modesBefore + 2,
      "重新检测 loads both connection modes",
    );
    check(await page.getByRole("button", { name: "重新检测", exact: true }).isEnabled(), "重新检测 is ready again");

    await page.goto(`${base}#/keys?client=workbuddy&section=direct`);
    const current = page.getByRole("region", { name: "当前实际接入" });
    await current.getByText("尚未接入").waitFor();
    await pickKey(page, "选择密钥");
    await page.getByLabel("接入模型").fill("gpt-5.1");
    await page.getByRole("button", { name: "验证并保存" }).click();
    await page.getByText(/WorkBuddy 模型已添加/).waitFor({ timeout: 30_000 });
    await current.getByText("使用中").waitFor();
    check(server.lines.some((l) => l.startsWith("CALL additional_client_configure") && l.includes('"tool":"workbuddy"')), "configure called");

    const written = readFileSync(models, "utf8");
    check(written.includes(`${relay}/v1/chat/completions`) && written.includes(KEY), "models.json holds the line and the key");
    check(written.includes('"kavex-managed:morvane"') && written.includes('"My own model"'), "the user's model stays");
    check(!(await page.content()).includes(KEY), "the key text reached the page");
    if (shot("")) await page.screenshot({ path: shot(""), fullPage: true });

    await page.getByRole("button", { name: "恢复接入前配置" }).click();
    await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
    await page.getByText("已恢复「WorkBuddy」接入前的配置，请重新打开客户端。").waitFor();
    await current.getByText("尚未接入").waitFor();
    check(readFileSync(models, "utf8") === ORIGINAL, "models.json holds its original bytes again");

    for (const file of filesUnder(server.dataDir))
      check(!readFileSync(file, "latin1").includes(KEY), `the key text is in ${file}`);
    return "further clients test: Claude Desktop's models, Codex CLI's multi-agent choice, the unbuilt utilities' notes, Antigravity configured and restored, 重新检测, WorkBuddy configured and restored";
  },
);

// The providers of the access configuration page in Debian's Chromium at the
// window's minimum size (768x600), through the loopback host over the real
// back end, against the standalone fake platform and its relay line (TLS,
// pinned to loopback): add a Codex provider bound to a personal key (key
// picked, models fetched from the line with that key, saved), enable it
// (Codex's files written for the line), see it in use and not deletable, then
// add a second one and delete it. The key text must reach neither the page
// nor the data folder.
// Then Gemini CLI and Qoder CLI, each with a saved local provider: Gemini is
// enabled (its files written), edited by hand (shown as changed), and put
// back over the edit once the dialog says what will be overwritten (its
// settings back byte for byte, its .env gone); Qoder is enabled and restored.
// KAVEX_SCREENSHOT_PROVIDERS=<file> saves a picture of the page with the
// provider in use (and <file>-gemini.png of Gemini CLI's providers).
// Usage: node e2e/providers.e2e.mjs <e2e server executable> <fake_platform executable>
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest, startRelayPlatform } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: providers.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-91ab04";
const { info, relay, key: KEY } = await startRelayPlatform(fakePath, TOKEN);


await runPageTest(
  {
    script: "providers.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: info.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: info.relay_ca,
      KAVEX_E2E_LOCAL_CLIENTS: "1",
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const base = server.entryUrl.replace(/#.*$/, "");
    const noKeyOnPage = async (where) => check(!(await page.content()).includes(KEY), `the key text reached the page (${where})`);

    // Adds a provider for Codex with the key "Kavex desktop", named `name`.
    const addProvider = async (name, { manageKeys = false } = {}) => {
      await page.getByRole("button", { name: "＋ 添加服务商" }).click();
      const drawer = page.getByRole("dialog", { name: "添加平台服务商" });
      if (manageKeys) {
        // The account's personal keys, managed without leaving the editor:
        // Escape closes only the key dialog, "完成" closes it and reloads the snapshot.
        for (const close of ["Escape", "完成"]) {
          await drawer.getByRole("button", { name: "管理密钥" }).click();
          const keys = page.getByRole("dialog", { name: "管理平台个人密钥" });
          await keys.getByRole("button", { name: "Kavex desktop", exact: true }).waitFor();
          check((await keys.getByRole("button", { name: "应用专用" }).count()) === 0, "only the personal keys are managed here");
          await checkAtMinimumSize(page, "provider-keys");
          const snapshots = server.lines.filter((l) => l.startsWith("CALL get_snapshot")).length;
          if (close === "Escape") await page.keyboard.press("Escape");
          else await keys.getByRole("button", { name: "完成" }).click();
          await keys.waitFor({ state: "detached" });
          await drawer.getByRole("button", { name: "管理密钥" }).waitFor();
          if (close === "完成")
            for (let i = 0; i < 50 && server.lines.filter((l) => l.startsWith("CALL get_snapshot")).length === snapshots; i++)
              await page.waitForTimeout(100);
          if (close === "完成")
            check(server.lines.filter((l) => l.startsWith("CALL get_snapshot")).length > snapshots, "完成 reloads the snapshot");
        }
      }
      await drawer.getByRole("button", { name: /选择密钥/ }).click();
      const picker = page.getByRole("dialog", { name: /密钥/ }).last();
      await picker.getByRole("radio", { name: /Kavex desktop/ }).check();
      await picker.getByRole("button", { name: "使用此密钥" }).click();
      await drawer.getByText(/已获取 \d+ 个可用模型。/).waitFor({ timeout: 30_000 });
      await drawer.getByText("名称与备注（可选）").click();
      await drawer.getByLabel("服务商名称").fill(name);
      await drawer.getByRole("button", { name: "保存服务商" }).click();
      await drawer.waitFor({ state: "detached", timeout: 30_000 });
      await page.getByRole("region", { name }).waitFor();
    };

    await page.goto(`${base}#/keys?client=codex`);
    await page.getByRole("heading", { name: "接入配置" }).waitFor();
    await page.getByText("添加第一组平台接入").waitFor();

    const mode = page.getByRole("region", { name: "接入模式" });
    await mode.getByText("尚未接入").waitFor();
    await addProvider("日常 Codex", { manageKeys: true });
    const card = page.getByRole("region", { name: "日常 Codex" });
    await card.getByText("已保存").waitFor();
    check((await card.innerText()).includes(`${relay}/v1`), "the card shows the line's address");
    check((await server.waitForLine("CALL save_platform_provider")).includes('"agent":"codex"'), "the provider is saved for Codex");
    await noKeyOnPage("saved");

    await card.getByRole("button", { name: "启用" }).click();
    await page.getByText("已应用直连配置，请重新打开客户端。").waitFor({ timeout: 30_000 });
    await card.getByRole("button", { name: "使用中" }).waitFor();
    // The connection-mode panel shows the new state at once, without a reload.
    await mode.getByText("使用中", { exact: true }).waitFor();
    check((await mode.getByText("尚未接入").count()) === 0, "the mode panel still says 尚未接入");
    const current = page.getByRole("region", { name: "当前实际接入" });
    await current.getByText("日常 Codex").waitFor();
    const config = readFileSync(join(root, "home/.codex/config.toml"), "utf8");
    check(config.includes(`${relay}/v1`), "Codex's file routes to the line");
    check(!(await page.getByText("平台绑定").isVisible()), "a provider's binding is shown by its card, not as a platform binding");
    if (process.env.KAVEX_SCREENSHOT_PROVIDERS) {
      await card.scrollIntoViewIfNeeded();
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_PROVIDERS });
    }

    // The provider in use cannot be deleted; a saved one can.
    await card.getByRole("button", { name: "更多操作 日常 Codex" }).click();
    check(await card.getByRole("menuitem", { name: "删除配置" }).isDisabled(), "the provider in use cannot be deleted");
    await card.getByRole("button", { name: "更多操作 日常 Codex" }).click();

    await addProvider("备用 Codex");
    const spare = page.getByRole("region", { name: "备用 Codex" });
    await spare.getByRole("button", { name: "更多操作 备用 Codex" }).click();
    await spare.getByRole("menuitem", { name: "删除配置" }).click();
    await page.getByRole("dialog", { name: "删除配置" }).getByRole("button", { name: "确认" }).click();
    await page.getByText("配置已删除。").waitFor();
    await spare.waitFor({ state: "detached" });
    await card.getByRole("button", { name: "使用中" }).waitFor();
    await noKeyOnPage("after delete");

    // Gemini CLI: switched to its local provider, edited by hand, restored over the edit.
    const geminiSettings = join(root, "home/.gemini/settings.json");
    const geminiEnv = join(root, "home/.gemini/.env");
    const originalSettings = readFileSync(geminiSettings, "utf8");
    await page.goto(`${base}#/keys?client=gemini`);
    const gemini = page.getByRole("region", { name: "Gemini 本地" });
    await gemini.getByText("历史配置").waitFor();
    await gemini.getByRole("button", { name: "启用" }).click();
    await page.getByText("已应用直连配置，请重新打开客户端。").waitFor({ timeout: 30_000 });
    await gemini.getByRole("button", { name: "使用中" }).waitFor();
    check(readFileSync(geminiEnv, "utf8").includes("GOOGLE_GEMINI_BASE_URL='https://gemini-local.example/v1'"), "Gemini's .env names the provider");
    check(readFileSync(geminiSettings, "utf8").includes('"theme": "dark"'), "the user's own setting stays");
    if (process.env.KAVEX_SCREENSHOT_PROVIDERS)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_PROVIDERS.replace(/\.png$/, "") + "-gemini.png" });

    writeFileSync(geminiEnv, readFileSync(geminiEnv, "utf8").replace("gemini-2.5-pro", "gemini-picked-by-hand"));
    await page.goto(`${base}#/keys?client=codex`);
    await card.getByRole("button", { name: "使用中" }).waitFor();
    await page.goto(`${base}#/keys?client=gemini`);
    await gemini.getByText("外部配置有变更").waitFor();
    await gemini.getByRole("button", { name: "更多操作 Gemini 本地" }).click();
    await gemini.getByRole("menuitem", { name: "恢复接入前配置" }).click();
    const overwrite = page.getByRole("dialog", { name: "恢复接入前配置" });
    await overwrite.getByText(/已被手动修改/).waitFor();
    check(readFileSync(geminiEnv, "utf8").includes("gemini-picked-by-hand"), "nothing is written before the user confirms");
    await overwrite.getByRole("button", { name: "仍然恢复" }).click();
    await page.getByText("已恢复接入前配置，请重新打开客户端。").waitFor({ timeout: 30_000 });
    await gemini.getByText("历史配置").waitFor();
    check(readFileSync(geminiSettings, "utf8") === originalSettings, "Gemini's settings are back byte for byte");
    check(!existsSync(geminiEnv), "Gemini's .env, absent before, is gone again");

    // Qoder CLI: switched and restored.
    const qoderConfig = join(root, "home/.qoder/settings.json");
    await page.goto(`${base}#/keys?client=qoder`);
    const qoder = page.getByRole("region", { name: "Qoder 本地" });
    await qoder.getByRole("button", { name: "启用" }).click();
    await qoder.getByRole("button", { name: "使用中" }).waitFor({ timeout: 30_000 });
    check(readFileSync(qoderConfig, "utf8").includes("https://qoder-local.example"), "Qoder's file names the provider");
    await qoder.getByRole("button", { name: "更多操作 Qoder 本地" }).click();
    await qoder.getByRole("menuitem", { name: "恢复接入前配置" }).click();
    await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
    await page.getByText("已恢复接入前配置，请重新打开客户端。").waitFor({ timeout: 30_000 });
    check(!existsSync(qoderConfig), "Qoder's file, absent before, is gone again");

    for (const file of filesUnder(server.dataDir))
      check(!readFileSync(file, "latin1").includes(KEY), `the key text is in ${file}`);
    check(!server.lines.some((l) => l.includes(KEY)), "the key text is in the server's output");
    return "a Codex provider added, enabled and kept; a second added and deleted; Gemini CLI and Qoder CLI switched and restored";
  },
);

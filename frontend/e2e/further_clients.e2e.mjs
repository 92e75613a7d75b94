// Configuring one of the further clients (WorkBuddy) from the access
// configuration page in Debian's Chromium at the window's minimum size
// (768x600), through the loopback host over the real back end, against the
// standalone fake platform and its relay line (TLS, pinned to loopback): pick
// a key and a model, verify and save (the line answers a Chat Completions
// stream), see it in use, then restore WorkBuddy's models.json to the bytes it
// held before. The key text must reach neither the page nor the data folder.
// KAVEX_SCREENSHOT_FURTHER=<file> saves a picture of the page while configured.
// Usage: node e2e/further_clients.e2e.mjs <e2e server executable> <fake_platform executable>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { check, filesUnder, runPageTest, startRelayPlatform } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: further_clients.e2e.mjs <server> <fake_platform>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-5e91a0";
const { info, relay, key: KEY } = await startRelayPlatform(fakePath, TOKEN);


const ORIGINAL = '[\n  {"id": "mine", "name": "My own model"}\n]\n';

await runPageTest(
  {
    script: "further_clients.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: info.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_RELAY: relay,
      KAVEX_E2E_RELAY_CA: info.relay_ca,
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const models = join(root, "home/.workbuddy/models.json");
    mkdirSync(dirname(models), { recursive: true });
    writeFileSync(models, ORIGINAL);
    const base = server.entryUrl.replace(/#.*$/, "");

    await page.goto(`${base}#/keys?client=workbuddy&section=direct`);
    const current = page.getByRole("region", { name: "当前实际接入" });
    await current.getByText("尚未接入").waitFor();
    await page.getByRole("button", { name: "选择密钥" }).click();
    const picker = page.getByRole("dialog", { name: "选择用于安装或切换的密钥" });
    await picker.getByRole("radio", { name: /Kavex desktop/ }).check();
    await picker.getByRole("button", { name: "使用此密钥" }).click();
    await page.getByLabel("接入模型").fill("gpt-5.1");
    await page.getByRole("button", { name: "验证并保存" }).click();
    await page.getByText(/WorkBuddy 模型已添加/).waitFor({ timeout: 30_000 });
    await current.getByText("使用中").waitFor();
    check((await server.waitForLine("CALL additional_client_configure")).includes('"tool":"workbuddy"'), "configure called");

    const written = readFileSync(models, "utf8");
    check(written.includes(`${relay}/v1/chat/completions`) && written.includes(KEY), "models.json holds the line and the key");
    check(written.includes('"kavex-managed:morvane"') && written.includes('"My own model"'), "the user's model stays");
    check(!(await page.content()).includes(KEY), "the key text reached the page");
    if (process.env.KAVEX_SCREENSHOT_FURTHER) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_FURTHER, fullPage: true });

    await page.getByRole("button", { name: "恢复接入前配置" }).click();
    await page.getByRole("dialog", { name: "恢复接入前配置" }).getByRole("button", { name: "确认" }).click();
    await page.getByText("已恢复「WorkBuddy」接入前的配置，请重新打开客户端。").waitFor();
    await current.getByText("尚未接入").waitFor();
    check(readFileSync(models, "utf8") === ORIGINAL, "models.json holds its original bytes again");

    for (const file of filesUnder(server.dataDir))
      check(!readFileSync(file, "latin1").includes(KEY), `the key text is in ${file}`);
  },
);

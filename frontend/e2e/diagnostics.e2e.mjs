// The diagnostics page in Debian's Chromium at the window's minimum size
// (768x600), through the loopback host over the real back end, against the
// standalone provider TLS fake: the environment rows, the Codex connection
// check of a provider that leaves out its intermediate (repairable) and of
// one that passes, the redacted support report generated and exported
// through the save dialog, and the repair entry that says it is not built.
// KAVEX_SCREENSHOT=<file> also saves a picture of the checked connection,
// KAVEX_SCREENSHOT_PAGE=<file> one of the whole page with the report.
// Usage: node e2e/diagnostics.e2e.mjs <e2e server executable> <fake_provider_tls>
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const fakePath = process.argv[3];
if (!fakePath) {
  console.error("usage: diagnostics.e2e.mjs <server> <fake_provider_tls>");
  process.exit(2);
}
const { info } = await startFake(fakePath);
const TOKEN = "sk-e2e-diagnose-0123456789abcdef";

function writeCodexConfig(server, origin) {
  const codex = join(server.dataDir, "..", "home", ".codex");
  mkdirSync(codex, { recursive: true });
  writeFileSync(
    join(codex, "config.toml"),
    `model_provider = "relay"\n[model_providers.relay]\nname = "relay"\nbase_url = "${origin}/v1"\n` +
      `experimental_bearer_token = "${TOKEN}"\n`,
  );
}

await runPageTest(
  {
    script: "diagnostics.e2e.mjs",
    env: { KAVEX_E2E_PROVIDER_ROOT: info.root },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    writeCodexConfig(server, info.origins.leaf_only);
    const base = server.entryUrl.replace(/#.*$/, "");
    await page.goto(`${base}#/diagnostics`);
    const main = page.locator("main");
    await main.getByRole("heading", { name: "诊断与恢复", exact: true }).waitFor();
    const environment = page.getByRole("list", { name: "运行环境" });
    await environment.getByText("Codex 配置目录").waitFor();
    await main.getByText(/项正常。$/).waitFor();

    // A provider without its intermediate: the strict check fails, the chain check offers the repair.
    await page.getByRole("button", { name: "检测连接", exact: true }).click();
    const connection = page.getByRole("list", { name: "Codex 连接" });
    await connection.getByText("缺少中间证书，可修复").waitFor({ timeout: 30_000 });
    await connection.getByText("证书链无法验证到可信根。").waitFor();
    await connection.getByText("未检测").waitFor();
    await connection.getByText(`${info.origins.leaf_only}/v1/responses`).waitFor();
    await connection.getByText("配置中的 Bearer 令牌").waitFor();
    await main.getByText("发现缺失的中间证书链，已验证到系统可信根。", { exact: false }).waitFor();
    check(!(await main.innerText()).includes(TOKEN), "the token is not shown");
    check((await waitForLine("CALL codex_connection_check")).length > 0, "the check was asked of the back end");
    await connection.scrollIntoViewIfNeeded();
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT });
    await checkAtMinimumSize(page, "diagnostics-connection");

    // The same provider with its whole chain passes both checks.
    writeCodexConfig(server, info.origins.full);
    await page.getByRole("button", { name: "重新检测连接" }).click();
    await connection.getByText(`${info.origins.full}/v1/responses`).waitFor();
    const verdict = async (label) =>
      (
        await connection
          .locator(".check-row")
          .filter({ has: page.getByText(label, { exact: true }) })
          .locator(".check-value")
          .innerText()
      ).trim();
    check((await verdict("严格 TLS")) === "通过", `strict TLS: ${await verdict("严格 TLS")}`);
    check((await verdict("WSS 握手")) === "通过", `WSS: ${await verdict("WSS 握手")}`);

    // The support report: generated, redacted, exported through the dialog.
    await page.getByRole("button", { name: "生成脱敏报告" }).click();
    const report = page.getByLabel("脱敏报告");
    await report.waitFor();
    const text = await report.innerText();
    check(text.includes("已省略原始配置内容"), "the report leaves the files out");
    check(!text.includes(TOKEN), "the report holds no token");
    check(JSON.parse(text).os === "linux", "the report is the back end's JSON");
    await page.getByRole("button", { name: "导出脱敏报告" }).click();
    await waitForLine("SAVE_DIALOG 导出脱敏诊断报告");
    await main.getByText(/最新脱敏报告已保存至：.*session\.md/).waitFor();
    const exported = readFileSync(join(server.dataDir, "..", "exports", "session.md"), "utf8");
    check(exported.includes('"configuration_contents"') && !exported.includes(TOKEN), "the exported report is redacted");
    if (process.env.KAVEX_SCREENSHOT_PAGE) {
      // The page scrolls inside the frame: a tall window shows all of it.
      await page.setViewportSize({ width: 1100, height: 3400 });
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_PAGE });
      await page.setViewportSize({ width: 768, height: 600 });
    }
    await checkAtMinimumSize(page, "diagnostics-report");

    // The repair has no dialog yet: its entry says so.
    await page.getByRole("button", { name: "检查并修复" }).click();
    await page.getByRole("dialog").getByText("此功能还未做好").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "关闭", exact: true }).first().click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    // The conversation migration opens its dialog, which checks the site first.
    await page.getByRole("button", { name: "迁移对话" }).click();
    const migration = page.getByRole("dialog", { name: "Codex 对话迁移" });
    await migration.getByRole("group", { name: "迁移方向" }).waitFor();
    check((await waitForLine("CALL migration_recovery_status")).includes('"target":"site"'), "the migration dialog checks the site");
    await migration.getByRole("button", { name: "关闭", exact: true }).last().click();
    await migration.waitFor({ state: "detached" });
    return "diagnostics page test: environment, connection verdicts, support report and export through the back end";
  },
);

// The diagnostics page in Debian's Chromium at the window's minimum size
// (768x600), through the loopback host over the real back end, against the
// standalone provider TLS fake: the environment rows, the Codex connection
// check of a provider that leaves out its intermediate (repairable) and of
// one that passes, the redacted support report generated and exported
// through the save dialog, and the one-click repair in its dialog: one scan
// finding the missing intermediate and a damaged chat record, one run
// repairing both (checked on disk), and the restore of the chat backup.
// KAVEX_SCREENSHOT=<file> also saves a picture of the checked connection,
// KAVEX_SCREENSHOT_PAGE=<file> one of the whole page with the report,
// KAVEX_SCREENSHOT_REPAIR=<file> one of the repair dialog after its run,
// KAVEX_SCREENSHOT_FINDINGS=<file> one of its findings after the scan.
// First, the model-request verification of Codex connected to the first of
// three standalone fake relay lines, which does not know Codex's key (a good
// one and a slow one follow): the lines' verdicts, the recommended line, and
// the confirmed retry that moves Codex there (KAVEX_SCREENSHOT_VERIFY=<file>).
// The platform fake only carries the lines' network to the back end.
// Usage: node e2e/diagnostics.e2e.mjs <e2e server executable> <fake_provider_tls> <fake_relay_line> <fake_platform>
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { DAMAGED_CHAT, writeDamagedChat } from "./codex_chats.mjs";
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [fakePath, linePath, platformPath] = process.argv.slice(3);
if (!fakePath || !linePath || !platformPath) {
  console.error("usage: diagnostics.e2e.mjs <server> <fake_provider_tls> <fake_relay_line> <fake_platform>");
  process.exit(2);
}
const { info } = await startFake(fakePath);
const PLATFORM_TOKEN = "e2e-access-token-d1a6";
const { info: platform } = await startFake(platformPath, ["--token", PLATFORM_TOKEN]);
const TOKEN = "sk-e2e-diagnose-0123456789abcdef";
const LINE_KEY = "sk-e2e-final-line-key-0123456789abcdef";
const lineSpecs = [
  { id: "down", name: "坏线路", host: "line-down.e2e.test", args: ["--key", "sk-someone-else-0123456789abcdef"] },
  { id: "good", name: "好线路", host: "line-good.e2e.test", args: ["--key", LINE_KEY] },
  { id: "slow", name: "慢线路", host: "line-slow.e2e.test", args: ["--key", LINE_KEY, "--latency", "300"] },
];
const lines = [];
for (const l of lineSpecs) {
  const { info: line } = await startFake(linePath, ["--tls-host", l.host, ...l.args]);
  lines.push({ id: l.id, name: l.name, origin: `https://${l.host}:${new URL(line.origin).port}`, ca: line.ca });
}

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
    env: {
      KAVEX_E2E_PROVIDER_ROOT: info.root,
      KAVEX_E2E_PLATFORM: platform.platform,
      KAVEX_E2E_TOKEN: PLATFORM_TOKEN,
      KAVEX_E2E_LINES: JSON.stringify(lines.map(({ id, name, origin }) => ({ id, name, origin }))),
      KAVEX_E2E_LINES_CA: lines.map((l) => l.ca).join("\n"),
      KAVEX_E2E_CODEX_KEY: LINE_KEY,
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    const base = server.entryUrl.replace(/#.*$/, "");
    await page.goto(`${base}#/diagnostics`);
    const main = page.locator("main");
    await main.getByRole("heading", { name: "诊断与恢复", exact: true }).waitFor();
    const environment = page.getByRole("list", { name: "运行环境" });
    await environment.getByText("Codex 配置目录").waitFor();
    await main.getByText(/项正常。$/).waitFor();

    // The model requests: the current line refuses the key, the other two answer.
    await page.getByRole("button", { name: "开始检测模型请求" }).click();
    const table = page.getByRole("table", { name: "线路检测结果" });
    const row = (name) => table.locator("tr").filter({ has: page.locator("strong", { hasText: name }) });
    await row("慢线路").waitFor({ timeout: 30_000 });
    await row("坏线路").getByText("密钥认证失败").waitFor();
    await row("坏线路").getByText("当前", { exact: true }).waitFor();
    await row("好线路").getByText("模型目录与请求均通过").waitFor();
    await row("慢线路").getByText("模型目录与请求均通过").waitFor();
    await main.getByText("当前 Codex 配置或请求需要处理").waitFor();
    await main.getByText("建议：切换到「好线路」并重试，它通过了双接口检测。").waitFor();
    check(!(await main.innerText()).includes(LINE_KEY), "the key is not shown");
    await checkAtMinimumSize(page, "diagnostics-verification");
    await page.getByRole("button", { name: "查看建议线路切换" }).click();
    const confirm = page.getByRole("dialog", { name: "确认重新配置 Codex" });
    await confirm.getByText(lines[1].origin, { exact: true }).waitFor();
    await confirm.getByRole("button", { name: "备份并应用建议线路" }).click();
    await main.getByText("已按确认操作重新应用 Codex 配置并通过再次检测。", { exact: false }).waitFor({ timeout: 30_000 });
    await main.getByText("当前 Codex 配置与模型请求通过").waitFor();
    await row("好线路").getByText("当前", { exact: true }).waitFor();
    check((await waitForLine("CALL codex_final_diagnostics_retry")).length > 0, "the retry was asked of the back end");
    const moved = readFileSync(join(server.dataDir, "..", "home", ".codex", "config.toml"), "utf8");
    check(moved.includes(`${lines[1].origin}/v1`), `config.toml names the good line: ${moved}`);
    if (process.env.KAVEX_SCREENSHOT_VERIFY) {
      await table.scrollIntoViewIfNeeded();
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_VERIFY });
    }

    // A provider without its intermediate: the strict check fails, the chain check offers the repair.
    writeCodexConfig(server, info.origins.leaf_only);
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

    // The one-click repair: the provider without its intermediate again, and a damaged chat.
    writeCodexConfig(server, info.origins.leaf_only);
    const chat = writeDamagedChat(server);
    await page.getByRole("button", { name: "检查并修复" }).click();
    const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
    const findings = dialog.getByRole("list", { name: "检测结果" });
    // A finding reads as what it means; its code stays for the report, as the hover text.
    const missingChain = findings.getByText(/^发现缺失的中间证书链/);
    await missingChain.waitFor({ timeout: 30_000 });
    check((await missingChain.getAttribute("title")) === "repair_available", "the finding's code is its hover text");
    check(!(await findings.innerText()).includes("repair_available"), "no code is shown before a finding");
    if (process.env.KAVEX_SCREENSHOT_FINDINGS) {
      await findings.scrollIntoViewIfNeeded();
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_FINDINGS });
    }
    await findings.getByText("连接证书", { exact: true }).waitFor();
    await findings.getByText("聊天历史", { exact: true }).first().waitFor();
    check((await findings.getByText("可自动修复").count()) === 2, "both faults can be repaired");
    await dialog.getByText(`${info.origins.leaf_only}`, { exact: true }).waitFor();
    await dialog.getByText("修复前会完整备份受影响文件。当前没有修复备份。").waitFor();
    check((await waitForLine("CALL codex_recovery_scan")).length > 0, "the dialog scanned on opening");
    check(readFileSync(chat, "utf8") === DAMAGED_CHAT, "the scan wrote nothing");
    await checkAtMinimumSize(page, "repair-scan");

    await dialog.getByRole("button", { name: "一键修复" }).click();
    const changes = dialog.getByRole("list", { name: "修复内容" });
    await changes.getByText(/^CA 配置已保存/).waitFor({ timeout: 30_000 });
    await changes.getByText("已备份并修复 1 个文件中的 1 条已确认通知；保留历史序号与未压缩字节偏移。").waitFor();
    await dialog.getByText("配置已保存", { exact: true }).waitFor();
    await dialog.getByText("等待重启：请保存工作并完全退出 Codex，再从这里打开，继续原来的聊天。").waitFor();
    const checks = dialog.getByRole("list", { name: "验证结果" });
    for (const name of ["严格 TLS", "WSS 握手", "有效聊天历史"]) {
      const row = checks.locator("li").filter({ has: page.locator("strong", { hasText: name }) });
      const label = await row.locator(".pill").innerText();
      check(label === "通过", `${name} after the repair: ${label}`);
    }
    const repaired = readFileSync(chat, "utf8");
    check(
      repaired !== DAMAGED_CHAT && Buffer.byteLength(repaired) === Buffer.byteLength(DAMAGED_CHAT),
      `the chat was rewritten in place: ${JSON.stringify(repaired)}`,
    );
    const variable = join(server.dataDir, "..", "config", "environment.d", "91-kavex-CODEX_CA_CERTIFICATE.conf");
    check(existsSync(variable), "the CA variable was saved for the user's sessions");
    check(!(await dialog.innerText()).includes(TOKEN), "the dialog shows no token");
    await dialog.getByText("查看脱敏报告").click();
    const summary = JSON.parse(await dialog.getByLabel("恢复脱敏报告").innerText());
    check(summary.status === "configuration_saved" && summary.backups === 2, `the summary: ${JSON.stringify(summary)}`);
    if (process.env.KAVEX_SCREENSHOT_REPAIR) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_REPAIR });
    await checkAtMinimumSize(page, "repair-run");

    // The chat backup put back: the damaged bytes again, and a fresh scan offers the repair again.
    const select = dialog.getByLabel("选择修复备份");
    const chatBackup = select.locator("option", { hasText: "聊天历史" });
    await select.selectOption(await chatBackup.getAttribute("value"));
    await dialog.getByRole("button", { name: "还原所选备份" }).click();
    await dialog
      .getByRole("group", { name: "确认还原备份" })
      .getByText("将还原所选备份中的文件或证书配置。检测到文件已被其他操作修改时会停止还原。")
      .waitFor();
    await dialog.getByRole("button", { name: "确认还原" }).click();
    await dialog.getByText("备份已恢复", { exact: true }).waitFor({ timeout: 30_000 });
    await changes.getByText("已恢复所选备份。还原不代表故障消失，请重开 Codex 并查看最新检测结果。").waitFor();
    check(readFileSync(chat, "utf8") === DAMAGED_CHAT, "the restore put the chat's bytes back");
    check((await select.locator("option", { hasText: "聊天历史 · 已还原或不可恢复" }).count()) === 1, "the restored backup is no longer offered");
    await dialog.getByRole("button", { name: "关闭", exact: true }).last().click();
    await dialog.waitFor({ state: "detached" });
    // The conversation migration opens its dialog, which checks the site first.
    await page.getByRole("button", { name: "迁移对话" }).click();
    const migration = page.getByRole("dialog", { name: "Codex 对话迁移" });
    await migration.getByRole("group", { name: "迁移方向" }).waitFor();
    check((await waitForLine("CALL migration_recovery_status")).includes('"target":"site"'), "the migration dialog checks the site");
    await migration.getByRole("button", { name: "关闭", exact: true }).last().click();
    await migration.waitFor({ state: "detached" });
    return "diagnostics page test: environment, connection verdicts, support report and export, one-click repair and restore, the migration dialog, through the back end";
  },
);

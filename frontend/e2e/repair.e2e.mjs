// A new user's Codex and a damaged chat store, seen from the diagnostics page
// and its one-click repair in Debian's Chromium at the window's minimum size
// (768x600), through the loopback host over the real back end. First Codex
// never ran: the page's row of the Codex folder and the repair dialog say the
// same thing, and what to do. Then Codex has run and left two chats: one with
// a notification stored as a tool output (repairable) and one whose last line
// a crash cut short. The dialog names that file and line, still offers the
// repair of the other chat, repairs it, and leaves the damaged file as it was.
// KAVEX_SCREENSHOT=<file> saves "-new-user" (the row and the dialog of a new
// user) and "-half-line" (the dialog after the repair).
// Usage: node e2e/repair.e2e.mjs <e2e server executable> <fake_provider_tls>
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { DAMAGED_CHAT, writeDamagedChat } from "./codex_chats.mjs";
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [fakePath] = process.argv.slice(3);
if (!fakePath) {
  console.error("usage: repair.e2e.mjs <server> <fake_provider_tls>");
  process.exit(2);
}
const { info } = await startFake(fakePath);
const shot = (suffix) => {
  const file = process.env.KAVEX_SCREENSHOT;
  return file ? file.replace(/(\.png)?$/, `-${suffix}.png`) : undefined;
};

// A chat whose last record Codex was writing when it was killed.
const CUT_SHORT =
  '{"timestamp":"2026-01-02T00:00:00.000Z","ordinal":0,"type":"session_meta","payload":' +
  '{"id":"01a2875e-0000-7000-8000-000000000002","cwd":"/w","model_provider":"relay"}}\n' +
  '{"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"go"}]}}\n' +
  '{"timestamp":"2026-01-02T00:00:01.000Z","type":"response_item","payload":{"type":"mess';
const CUT_NAME = "rollout-2026-01-02T00-00-00-01a2875e-0000-7000-8000-000000000002.jsonl";

await runPageTest(
  {
    script: "repair.e2e.mjs",
    env: { KAVEX_E2E_PROVIDER_ROOT: info.root },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const codex = join(server.dataDir, "..", "home", ".codex");
    const base = server.entryUrl.replace(/#.*$/, "");
    await page.goto(`${base}#/diagnostics`);
    const main = page.locator("main");
    await main.getByRole("heading", { name: "诊断与恢复", exact: true }).waitFor();

    // Codex never ran: the row and the dialog agree, and say what to do.
    const environment = page.getByRole("list", { name: "运行环境" });
    const row = environment.locator(".check-row").filter({ has: page.getByText("Codex 配置目录", { exact: true }) });
    await row.getByText("未就绪", { exact: true }).waitFor();
    // The page shortens the home folder; the dialog names the whole path.
    await row.getByText("尚未找到 Codex 数据目录 ~/.codex。先运行一次 Codex 并发送一条消息", { exact: false }).waitFor();
    const advice = `尚未找到 Codex 数据目录 ${codex}。先运行一次 Codex 并发送一条消息`;
    check((await row.getByText("可用", { exact: true }).count()) === 0, "the row does not call the folder usable");
    await row.scrollIntoViewIfNeeded();
    await checkAtMinimumSize(page, "repair-new-user-row");
    await page.getByRole("button", { name: "检查并修复" }).click();
    const dialog = page.getByRole("dialog", { name: "Codex 一键修复" });
    await dialog.getByText(advice, { exact: false }).waitFor({ timeout: 30_000 });
    check(
      !(await dialog.innerText()).includes("无法定位有效的 CODEX_HOME 目录"),
      "the dialog does not send a new user to the environment settings",
    );
    await checkAtMinimumSize(page, "repair-new-user-dialog");
    if (shot("new-user")) await page.screenshot({ path: shot("new-user") });

    // Codex ran and left two chats, one cut short in its last line.
    const repairable = writeDamagedChat(server);
    const cut = join(codex, "sessions", "2026", "01", "01", CUT_NAME);
    writeFileSync(cut, CUT_SHORT);
    await dialog.getByRole("button", { name: "重新检测" }).click();
    const findings = dialog.getByRole("list", { name: "检测结果" });
    const named = `sessions/2026/01/01/${CUT_NAME} 第 3 行`;
    const halfLine = findings.locator("li").filter({ hasText: "最后一行没有写完" });
    await halfLine.waitFor({ timeout: 30_000 });
    check((await halfLine.innerText()).includes(named), `the finding names the file and the line: ${await halfLine.innerText()}`);
    check((await findings.getByText("可自动修复").count()) === 1, "the other chat's record is still offered");
    const history = dialog
      .getByRole("list", { name: "验证结果" })
      .locator("li")
      .filter({ has: page.locator("strong", { hasText: "有效聊天历史" }) });
    await history.getByText(/可修复 1 条/).waitFor();
    await checkAtMinimumSize(page, "repair-half-line-scan");

    await dialog.getByRole("button", { name: "一键修复" }).click();
    const changes = dialog.getByRole("list", { name: "修复内容" });
    await changes
      .getByText("已备份并修复 1 个文件中的 1 条已确认通知；保留历史序号与未压缩字节偏移。")
      .waitFor({ timeout: 30_000 });
    const repaired = readFileSync(repairable, "utf8");
    check(repaired !== DAMAGED_CHAT && Buffer.byteLength(repaired) === Buffer.byteLength(DAMAGED_CHAT), "the chat was repaired in place");
    check(readFileSync(cut, "utf8") === CUT_SHORT, "the cut-short chat is left byte for byte");
    // What is left, and why, stays in the findings after the run.
    await findings.locator("li").filter({ hasText: named }).waitFor();
    await history.getByText(/需人工确认 1 条/).waitFor();
    await checkAtMinimumSize(page, "repair-half-line-run");
    if (shot("half-line")) await page.screenshot({ path: shot("half-line") });
    check((await server.waitForLine("CALL codex_recovery_run")).length > 0, "the repair ran in the back end");
    return "repair page test: a new user's Codex folder said alike on the page and in the dialog; a half-written line named, the other chat repaired";
  },
);

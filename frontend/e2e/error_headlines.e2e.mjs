// Failures that share one error code with an unreadable configuration file,
// in Debian's Chromium at the window's minimum size (768x600), through the
// loopback host over the real back end: each banner's bold line says what
// happened and what to do, the back end's own message stays under the
// details. A backup opened with a wrong passphrase; the Codex repair of a
// user who never ran Codex (no Codex folder yet). The share refusing its
// password and a wrong passphrase on a cloud download are in keyboard.e2e.mjs.
// KAVEX_SCREENSHOT_HEADLINES=<file> saves pictures ("-restore", "-repair").
// Usage: node e2e/error_headlines.e2e.mjs <e2e server executable>
import { check, checkAtMinimumSize, runPageTest } from "./server.mjs";

const PASSPHRASE = "口令口令 correct horse";
const UNREADABLE = "配置文件无法安全解析，未做修改。";
const shot = (suffix) => process.env.KAVEX_SCREENSHOT_HEADLINES?.replace(/(\.png)?$/, `${suffix}.png`);

await runPageTest(
  {
    script: "error_headlines.e2e.mjs",
    env: { KAVEX_E2E_BACKUP: PASSPHRASE },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();

    // A wrong passphrase: the banner asks for the passphrase again.
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("button", { name: "预览并恢复备份" }).click();
    await server.waitForLine("OPEN_DIALOG 选择加密资源备份");
    const restore = page.getByRole("dialog", { name: "恢复资源备份" });
    await restore.getByLabel("备份口令").fill("wrong passphrase");
    await restore.getByRole("button", { name: "解密并预览" }).click();
    const wrong = restore.getByRole("alert");
    await wrong.locator("strong").getByText("备份口令不正确，或备份文件已损坏。请核对口令后重试；口令无误时请换一份备份文件。").waitFor();
    await wrong.getByText("CONFIG_AMBIGUOUS · 口令不正确，或备份已损坏。").waitFor({ state: "attached" });
    check(!(await wrong.innerText()).includes(UNREADABLE), "a wrong passphrase is not an unreadable file");
    await checkAtMinimumSize(page, "headline-restore");
    if (shot("-restore")) await page.screenshot({ path: shot("-restore") });
    // The right one still opens it: nothing was lost to the refusal.
    await restore.getByLabel("备份口令").fill(PASSPHRASE);
    await restore.getByRole("button", { name: "解密并预览" }).click();
    await restore.getByRole("region", { name: "备份预览" }).waitFor();
    await restore.getByRole("button", { name: "取消" }).click();

    // Nobody ran Codex on this machine: the repair says to run it first.
    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/diagnostics");
    await page.getByRole("heading", { name: "诊断与恢复" }).waitFor();
    await page.getByRole("button", { name: "检查并修复" }).click();
    const repair = page.getByRole("dialog", { name: "Codex 一键修复" });
    const missing = repair.getByRole("alert").first();
    await missing.locator("strong").getByText("尚未找到 Codex 数据目录。请先运行一次 Codex，再回来检测。").waitFor();
    check(!(await missing.innerText()).includes(UNREADABLE), "no Codex folder yet is not an unreadable file");
    await checkAtMinimumSize(page, "headline-repair");
    if (shot("-repair")) await page.screenshot({ path: shot("-repair") });
    return "error headlines: a wrong backup passphrase and a Codex never run are named as such";
  },
);

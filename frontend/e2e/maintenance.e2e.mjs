// The maintenance view in Debian's Chromium, through the loopback host over
// the real back end, on a Codex connected to the site's relay with a ChatGPT
// member login and two conversations an older release left on "openai" and
// "OpenAI": the tool list and its query (the detection in the user's words),
// the conversation migration dialog
// (both checks, the move to the official membership and its report, which
// Codex's files then show), and the quick official switch, which an official
// Codex is no longer offered.
// "changed": a writer appends to a conversation file once the move swapped
// it in: the batch is completed around it, its conversations count as moved,
// config.toml follows them, and the report names the file.
// KAVEX_SCREENSHOT=<file> also saves a picture of the view and, beside it,
// of the migration dialog; KAVEX_HEADED=1 runs the browser with a window
// (under Xvfb, for those pictures).
// Usage: node e2e/maintenance.e2e.mjs <e2e server executable> [clean|changed]
import { readFileSync, realpathSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest } from "./server.mjs";

const scenario = process.argv[3] ?? "clean";
const headed = process.env.KAVEX_HEADED === "1" && !!process.env.DISPLAY;
const shot = (suffix) => process.env.KAVEX_SCREENSHOT?.replace(/\.png$/, `${suffix}.png`);

await runPageTest(
  {
    script: "maintenance.e2e.mjs",
    env: { KAVEX_E2E_TRANSITION: "1" },
    browserOptions: {
      viewport: { width: 1200, height: 900 },
      ...(headed ? { headless: false, ignoreDefaultArgs: ["--headless"] } : {}),
    },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    const codex = join(server.dataDir, "..", "home", ".codex");
    const authBefore = readFileSync(join(codex, "auth.json"));

    // The query selects a listed tool, anything else Codex: here, where no
    // Codex App can exist (no Windows package manager), its CLI.
    await page.goto(server.entryUrl + "#/maintenance?tool=gemini");
    await page.getByRole("heading", { name: "诊断与维护", exact: true }).waitFor();
    const tools = page.getByRole("navigation", { name: "维护工具列表" });
    check((await tools.getByRole("button", { name: "Gemini CLI" }).getAttribute("aria-current")) === "page", "gemini is selected");
    await page.getByRole("region", { name: "Gemini CLI 维护详情" }).getByText("此工具的连接配置保持原有入口；这里仅展示检测、冲突和恢复操作。").waitFor();
    await page.goto(server.entryUrl + "#/maintenance?tool=nothing");
    const detail = page.getByRole("region", { name: "Codex CLI 维护详情" });
    const detection = detail.getByRole("region", { name: "Codex CLI 检测详情" });
    await detection.getByText(/^配置文件：.+config\.toml$/).waitFor();
    // What the detector found, in the user's words: no "found <path>", no "config <path>".
    const said = await detection.innerText();
    check(!/^(found|config|settings) /m.test(said), `the detection speaks English: ${said}`);
    await detail.getByText("当前接入：已配置").waitFor();
    check((await tools.getByRole("button", { name: "Codex CLI", exact: true }).getAttribute("aria-current")) === "page", "Codex CLI is selected");
    await tools.getByRole("button", { name: "Codex App", exact: true }).getByText("此系统不可用").waitFor();
    await tools.getByRole("button", { name: "Codex App", exact: true }).click();
    await page.getByRole("region", { name: "Codex App 维护详情" }).getByText("Codex App 没有适用于此系统的版本。", { exact: false }).waitFor();
    await page.getByRole("button", { name: "查看 Codex CLI" }).click();
    await detail.getByRole("region", { name: "Codex CLI 检测详情" }).waitFor();
    await waitForLine('CALL connection_mode_view {"client":"claude"}');
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT, fullPage: true });
    await checkAtMinimumSize(page, "maintenance-view");

    // The migration dialog checks the site first: the saved connection is there.
    await page.getByRole("list", { name: "辅助工具" }).getByRole("button", { name: "迁移对话" }).click();
    const dialog = page.getByRole("dialog", { name: "Codex 对话迁移" });
    await dialog.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到 Kavex。").waitFor();
    await dialog.getByText("Kavex （morvane）").waitFor();

    // The official direction: checked again, then the move.
    await dialog.getByRole("radio", { name: /→ 官方会员/ }).check();
    await dialog.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到官方会员。").waitFor();
    check((await waitForLine("CALL migration_recovery_status {\"target\":\"official\"")).length > 0, "the official check ran");
    await dialog.getByText("迁移不会代替会员登录", { exact: false }).waitFor();
    await checkAtMinimumSize(page, "migration-dialog");
    // The writer the move does not see: the e2e server appends to the file named here once it is swapped in
    // (the conversation on "OpenAI", which moves; the one on "openai" is there already).
    const written = realpathSync(filesUnder(join(codex, "archived_sessions"))[0]);
    if (scenario === "changed") writeFileSync(join(server.dataDir, "..", "touch-rollout"), written);
    await dialog.getByRole("button", { name: "开始迁移" }).click();
    const report = dialog.getByRole("region", { name: "迁移结果" });
    if (scenario === "changed") {
      await report.getByText("迁移完成，部分记录未处理").waitFor();
      await report.getByText("已迁移 1 段对话 · 已在目标服务商 1 段 · 未处理 0 个文件").waitFor();
      const named = relative(realpathSync(codex), written);
      await report
        .getByText(`会话文件 ${named} 在迁移替换后又被其他程序修改，还原会丢失这些修改，已按修改后的内容保留`, { exact: false })
        .waitFor();
      await report.getByText("记录在处理时发生变化：1").waitFor();
      check(readFileSync(written, "utf8").endsWith('"written while the move ran"}}\n'), "the line written meanwhile is kept");
      await checkAtMinimumSize(page, "migration-report-changed");
    } else {
      await report.getByText("Codex 对话迁移完成").waitFor();
      await report.getByText(/^已迁移 \d+ 段对话 · 已在目标服务商 \d+ 段 · 未处理 0 个文件$/).waitFor();
    }
    const moved = await report.innerText();
    const shots = shot("-dialog");
    if (shots) await page.screenshot({ path: shots });
    check((await waitForLine("CALL migration_recover {")).includes('"target":"official"'), "the move went to the official membership");

    // Codex's files say the same: every head on "openai", the login untouched.
    for (const file of filesUnder(join(codex, "sessions")).concat(filesUnder(join(codex, "archived_sessions")))) {
      const head = readFileSync(file, "utf8").split("\n")[0];
      check(head.includes('"model_provider":"openai"'), `${file} moved to openai: ${head} (${moved})`);
    }
    check(!readFileSync(join(codex, "config.toml"), "utf8").includes('model_provider = "morvane"'), "config.toml left the site");
    check(readFileSync(join(codex, "auth.json")).equals(authBefore), "auth.json is untouched");
    await dialog.getByRole("button", { name: "关闭" }).last().click();
    await dialog.waitFor({ state: "detached" });
    await detail.getByText("当前接入：尚未配置").waitFor();

    // Codex is on the official service now: the quick switch back has nothing to do and is not offered
    // (the way_back page test drives it where it applies).
    await detail.getByRole("button", { name: "切回官方会员" }).waitFor({ state: "detached" });
    check(!lines.some((l) => l.startsWith("CALL codex_switch_official")), "nothing was switched");
    check(readFileSync(join(codex, "auth.json")).equals(authBefore), "the login is untouched");
    return `maintenance page test (${scenario}): tools, migration dialog, no official switch for an official Codex`;
  },
);

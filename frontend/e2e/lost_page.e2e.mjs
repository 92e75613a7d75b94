// A page lost while an operation it started runs on in the back end, in
// Debian's Chromium given the desktop window's channel (e2e/window.mjs),
// through the loopback host over the real back end, on a Codex connected to
// the site whose two conversations a move took to the site's provider: the
// page loaded in its place names the operation while it runs («…仍在进行»),
// and once it ends says its outcome as the maintenance page would have, in
// its words and tone, with its report.
// "way-back" (the default): 断开接入 with the move back chosen: the
// disconnect's words, then how many conversations went back.
// "official": 切回官方会员, confirmed: the switch's lines and how to undo it
// from here.
// "move": the conversation move to the official membership: the move's
// report, to the target the dialog chose.
// KAVEX_SCREENSHOT=<file> saves the reloaded page with the report beside it
// ("-running", "-report", each also "-min" at 768x600).
// Usage: node e2e/lost_page.e2e.mjs <e2e server executable> [way-back|official|move]
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, checkNoEnglish, filesUnder, runPageTest } from "./server.mjs";
import { asWindow } from "./window.mjs";

const scenario = process.argv[3] ?? "way-back";
const VIEWPORT = { width: 960, height: 640 };

const shoot = async (page, suffix) => {
  const file = process.env.KAVEX_SCREENSHOT;
  if (!file) return;
  await page.screenshot({ path: file.replace(/(\.png)?$/, `-${scenario}-${suffix}.png`) });
  await page.setViewportSize(MINIMUM_VIEWPORT);
  await page.screenshot({ path: file.replace(/(\.png)?$/, `-${scenario}-${suffix}-min.png`) });
  await page.setViewportSize(VIEWPORT);
};

// The providers the rollouts' heads name.
function headProviders(codex) {
  return filesUnder(join(codex, "sessions"))
    .concat(filesUnder(join(codex, "archived_sessions")))
    .map((f) => /"model_provider":"([^"]*)"/.exec(readFileSync(f, "utf8").split("\n")[0])?.[1])
    .sort()
    .join();
}

// Each road: how the maintenance page starts it, the command the back end
// runs meanwhile, its name while it runs, and the report once it ended.
const ROADS = {
  "way-back": {
    command: "way_back",
    noted: true,
    async start(page, detail) {
      await detail.getByRole("button", { name: "断开接入" }).click();
      const dialog = page.getByRole("dialog", { name: "断开接入" });
      const box = dialog.getByRole("checkbox", { name: /同时把 2 段对话移回接入前的服务商/ });
      check(await box.isChecked(), "the move back is offered, chosen");
      await dialog.getByRole("button", { name: "确认" }).click();
    },
    running: "断开接入仍在进行，结束后结果会显示在这里。",
    look: "page-note",
    report: ["已断开接入，请重新打开客户端。", "已把 2 段对话移回接入前的服务商。"],
    after: (codex) => check(headProviders(codex) === "OpenAI,openai", `the conversations went home: ${headProviders(codex)}`),
  },
  official: {
    command: "codex_switch_official",
    async start(page, detail) {
      await detail.getByRole("button", { name: "切回官方会员" }).click();
      await page.getByRole("dialog", { name: "切回官方账户" }).getByRole("button", { name: "确认切换" }).click();
    },
    running: "切回官方账户仍在进行，结束后结果会显示在这里。",
    look: "page-note",
    report: [
      "全局配置已切换到官方服务",
      "请重新打开 Codex，确认已登录你的 ChatGPT 账户。",
      "项目内单独设置的服务商可能覆盖全局配置，请在使用该项目时检查。",
      "历史会话未修改；如需继续旧对话，可使用“Codex 对话迁移”。",
      "如需撤销，可在「诊断与维护」中点击“恢复原始配置”。",
    ],
    after: (codex) => {
      const config = readFileSync(join(codex, "config.toml"), "utf8");
      check(!/^model_provider\s*=\s*"morvane"/m.test(config), `Codex is off the site: ${config}`);
    },
  },
  move: {
    command: "migration_recover",
    noted: true,
    async start(page) {
      await page.getByRole("list", { name: "辅助工具" }).getByRole("button", { name: "迁移对话" }).click();
      const dialog = page.getByRole("dialog", { name: "Codex 对话迁移" });
      await dialog.getByRole("radio", { name: /→ 官方会员/ }).check();
      await dialog.getByText("准备就绪。点击“开始迁移”，将旧对话迁移到官方会员。").waitFor();
      await dialog.getByRole("button", { name: "开始迁移" }).click();
    },
    running: "Codex 对话迁移仍在进行，结束后结果会显示在这里。",
    look: "page-note",
    report: [
      "Codex 对话迁移完成",
      "已迁移 2 段对话 · 已在目标服务商 0 段 · 未处理 0 个文件",
      "目标：官方会员。已扫描 2 个文件。重新打开 Codex，选择一段旧对话发送消息，确认连接正常。",
    ],
    after: (codex) => check(headProviders(codex) === "openai,openai", `the conversations moved: ${headProviders(codex)}`),
  },
};

const road = ROADS[scenario];
check(!!road, `no road ${scenario}`);

await runPageTest(
  {
    script: "lost_page.e2e.mjs",
    env: { KAVEX_E2E_TRANSITION: "1", KAVEX_E2E_MOVED: "1" },
    browserOptions: { viewport: VIEWPORT },
  },
  async ({ page, server }) => {
    const codex = join(server.dataDir, "..", "home", ".codex");
    const window = await asWindow(page, server.entryUrl);
    window.hold(road.command);
    await page.goto(server.entryUrl + "#/maintenance?tool=codex");
    const detail = page.getByRole("region", { name: /^Codex (App|CLI) 维护详情$/ });
    await detail.getByText("当前接入：已配置").waitFor();
    await road.start(page, detail);
    // The back end did the work; the page is lost before it learns.
    await window.answered();
    if (road.noted)
      check(
        window.runningNotes().some((r) => r.command === road.command && r.note !== null),
        `the page gave the window a note with ${road.command}: ${JSON.stringify(window.runningNotes())}`,
      );
    await window.lose();

    // The new page, where the user was, names what still runs.
    await page.getByRole("heading", { name: "诊断与维护", exact: true }).waitFor();
    const running = page.locator(".page-note.running", { hasText: road.running });
    await running.waitFor();
    await shoot(page, "running");
    await window.release();
    await running.waitFor({ state: "detached" });
    const note = page.locator(".page-note:not(.running)").filter({ hasText: road.report[0] });
    await note.waitFor();
    const lines = await note.locator("strong, p").allInnerTexts();
    check(JSON.stringify(lines) === JSON.stringify(road.report), `the report as the page says it: ${JSON.stringify(lines)}`);
    check((await note.getAttribute("class")) === road.look, `the note's tone: ${await note.getAttribute("class")}`);
    check(!(await page.getByText("页面重新加载前开始的操作已完成。").count()), "the operation is named");
    await checkNoEnglish(note, "the report");
    await checkAtMinimumSize(page, `lost-page-${scenario}`);
    await shoot(page, "report");
    road.after(codex);
    await note.getByRole("button", { name: "知道了" }).click();
    await note.waitFor({ state: "detached" });
    return `lost page test (${scenario}): named while it ran, its report on the new page`;
  },
);

// The way back in Debian's Chromium, through the loopback host over the real
// back end, on a Codex connected to the site whose two conversations (an
// older release left them on "openai" and "OpenAI") a move took to the
// site's provider, recording where they came from.
//
// "moved" (the default): the maintenance view's 断开接入 offers to take the
// conversations back in the same confirmation, moves them before it
// disconnects, and says so; the official switch, offered only while Codex is
// not on the official service, asks first (file, settings, the user's own
// lines it keeps, how to undo), switches on confirmation, and its own
// "恢复原始配置" gives config.toml back byte for byte; "恢复原始配置" of the
// view is offered only while there is something to give back.
// "declined": the revert before an uninstall offers it too; the access
// page's 恢复接入前配置 offers the same move, says
// what stays where when declined, and disconnects alone; the maintenance view
// then says which conversations are left on the site's provider and moves
// them back on its own; after a switch, its "恢复原始配置" says which copy it
// gives back, and gives it back byte for byte.
// "switched": on a Codex the access page connected over the user's own
// config.toml, the official switch's own "恢复原始配置" offers the move back
// as every way back does, takes the conversations home first, then gives
// the user's own file back byte for byte.
// KAVEX_SCREENSHOT=<file> saves pictures of each dialog beside it.
// Usage: node e2e/way_back.e2e.mjs <e2e server executable> [moved|declined|switched]
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest } from "./server.mjs";

const scenario = process.argv[3] ?? "moved";
const shot = (suffix) => process.env.KAVEX_SCREENSHOT?.replace(/\.png$/, `${suffix}.png`);
const NOTHING = "本应用尚未修改过 Codex 的配置文件，没有可恢复的原始配置。";

// Each rollout's head names its provider again as it was before the move.
function headsAt(codex, expected) {
  const heads = filesUnder(join(codex, "sessions"))
    .concat(filesUnder(join(codex, "archived_sessions")))
    .map((f) => readFileSync(f, "utf8").split("\n")[0]);
  for (const head of heads) {
    const provider = /"model_provider":"([^"]*)"/.exec(head)?.[1];
    check(expected.includes(provider), `a head on ${provider}, not one of ${expected}: ${head}`);
  }
  return heads.map((h) => /"model_provider":"([^"]*)"/.exec(h)?.[1]).sort();
}

function callIndex(lines, prefix) {
  return lines.findIndex((l) => l.startsWith(prefix));
}

await runPageTest(
  {
    script: "way_back.e2e.mjs",
    env: { KAVEX_E2E_TRANSITION: "1", KAVEX_E2E_MOVED: scenario === "switched" ? "own" : "1" },
    browserOptions: { viewport: { width: 1200, height: 900 } },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    const codex = join(server.dataDir, "..", "home", ".codex");
    check(headsAt(codex, ["morvane"]).length === 2, "both conversations start on the site's provider");

    if (scenario === "switched") {
      await page.goto(server.entryUrl + "#/maintenance?tool=codex");
      const detail = page.getByRole("region", { name: "Codex App 维护详情" });
      await detail.getByText("当前接入：已配置").waitFor();
      await detail.getByRole("button", { name: "切回官方会员" }).click();
      const official = page.getByRole("dialog", { name: "切回官方账户" });
      await official.getByRole("button", { name: "确认切换" }).click();
      await official.getByText("全局配置已切换到官方服务").waitFor();
      const offer = official.getByRole("region", { name: "迁移过的对话" });
      const box = offer.getByRole("checkbox", { name: /同时把 2 段对话移回接入前的服务商（OpenAI 1 段、openai 1 段）/ });
      check(await box.isChecked(), "the undo offers the move back, chosen");
      check(callIndex(lines, "CALL migration_move_back {") < 0, "nothing moved before the undo");
      if (shot("-undo")) await page.screenshot({ path: shot("-undo") });
      await checkAtMinimumSize(page, "official-undo-move-back");
      await official.getByRole("button", { name: "恢复原始配置" }).click();
      await official.getByText("已恢复原始配置：Codex 的配置已恢复为本应用首次修改前的内容。").waitFor();
      await official.getByText("已把 2 段对话移回接入前的服务商。").waitFor();
      await waitForLine("CALL restore_agent_original");
      const moved = callIndex(lines, "CALL migration_move_back {");
      check(moved >= 0 && callIndex(lines, "CALL restore_agent_original") > moved, "moved back before the file");
      check(headsAt(codex, ["openai", "OpenAI"]).join() === "OpenAI,openai", "each conversation is back on its own provider");
      check(readFileSync(join(codex, "config.toml"), "utf8") === '# my own Codex settings\nmodel = "o3"\n',
        "config.toml is the user's own again, byte for byte");
      if (shot("-undone")) await page.screenshot({ path: shot("-undone") });
      return "way back page test: the official switch undone with the conversations moved back first";
    }

    if (scenario === "declined") {
      // The revert before an uninstall offers the same move (looked at, then cancelled).
      await page.goto(server.entryUrl + "#/settings");
      await page.getByText("高级设置").click();
      await page.getByRole("button", { name: "恢复配置并清理受管安装" }).click();
      const revert = page.getByRole("dialog", { name: "恢复配置并清理受管安装？" });
      await revert.getByRole("checkbox", { name: /同时把 2 段对话移回接入前的服务商/ }).waitFor();
      if (shot("-uninstall")) await page.screenshot({ path: shot("-uninstall") });
      await checkAtMinimumSize(page, "uninstall-move-back");
      await revert.getByRole("button", { name: "取消" }).click();
      await revert.waitFor({ state: "detached" });

      await page.goto(server.entryUrl + "#/keys?client=codex");
      await page.getByRole("heading", { name: "接入配置", exact: true }).waitFor();
      await page.getByRole("button", { name: "恢复接入前配置" }).click();
      const dialog = page.getByRole("dialog", { name: "恢复接入前配置" });
      const offer = dialog.getByRole("region", { name: "迁移过的对话" });
      const box = offer.getByRole("checkbox", { name: /同时把 2 段对话移回接入前的服务商（OpenAI 1 段、openai 1 段）/ });
      check(await box.isChecked(), "the move back is offered, chosen");
      await box.uncheck();
      await offer.getByText("不移回：这 2 段对话仍记录在 morvane 下", { exact: false }).waitFor();
      if (shot("-declined")) await page.screenshot({ path: shot("-declined") });
      await checkAtMinimumSize(page, "way-back-declined");
      await dialog.getByRole("button", { name: "确认" }).click();
      await page.getByText("已恢复接入前配置，请重新打开客户端。").waitFor();
      await waitForLine("CALL disconnect_agent");
      check(callIndex(lines, "CALL migration_move_back {") < 0, "declined: nothing moved");
      check(headsAt(codex, ["morvane"]).length === 2, "declined: the conversations stay on the site's provider");

      // The view says what is left where, and moves it back on its own.
      await page.goto(server.entryUrl + "#/maintenance?tool=codex");
      const detail = page.getByRole("region", { name: "Codex App 维护详情" });
      await detail.getByText("当前接入：尚未配置").waitFor();
      await detail.getByText("2 段对话仍记录在本站服务商（morvane）下，当前的 Codex 不会列出它们。").waitFor();
      await detail.getByRole("button", { name: "移回原服务商" }).click();
      const alone = page.getByRole("dialog", { name: "移回对话" });
      await alone.getByText("将把 2 段对话移回接入前的服务商（OpenAI 1 段、openai 1 段）。").waitFor();
      if (shot("-alone")) await page.screenshot({ path: shot("-alone") });
      await checkAtMinimumSize(page, "move-back-alone");
      await alone.getByRole("button", { name: "移回" }).click();
      await alone.waitFor({ state: "detached" });
      await page.getByText("已把 2 段对话移回接入前的服务商。").waitFor();
      check(headsAt(codex, ["openai", "OpenAI"]).join() === "OpenAI,openai", "each conversation is back on its own provider");
      await detail.getByText("当前的 Codex 不会列出它们", { exact: false }).waitFor({ state: "detached" });

      // Switched and closed: the view's "恢复原始配置" now says what it gives back, and gives it back.
      const before = readFileSync(join(codex, "config.toml"));
      await detail.getByRole("button", { name: "切回官方会员" }).click();
      const official = page.getByRole("dialog", { name: "切回官方账户" });
      await official.getByRole("button", { name: "确认切换" }).click();
      await official.getByText("全局配置已切换到官方服务").waitFor();
      await official.getByRole("button", { name: "关闭" }).last().click();
      await official.waitFor({ state: "detached" });
      const copies = detail.getByLabel("可恢复的原始配置");
      await copies.getByText("config.toml：恢复为本应用首次修改前的副本，保存于", { exact: false }).waitFor();
      await detail.getByRole("button", { name: "切回官方会员" }).waitFor({ state: "detached" });
      await detail.getByRole("button", { name: "恢复原始配置" }).and(page.locator(":enabled")).click();
      const restore = page.getByRole("dialog", { name: "恢复原始配置" });
      await restore.getByText(`（${join(codex, "config.toml")}）`, { exact: false }).waitFor();
      if (shot("-restore")) await page.screenshot({ path: shot("-restore") });
      await checkAtMinimumSize(page, "restore-originals");
      await restore.getByRole("button", { name: "确认" }).click();
      await restore.waitFor({ state: "detached" });
      await detail.getByText(NOTHING).waitFor();
      check(readFileSync(join(codex, "config.toml")).equals(before), "config.toml is back byte for byte");
      return "way back page test: declined on the access page, moved back alone, the switch undone from the view";
    }

    // The overview offers the switch: Codex is on the site's provider.
    await page.goto(server.entryUrl + "#/overview");
    await page.getByRole("button", { name: "切回官方会员" }).waitFor();

    await page.goto(server.entryUrl + "#/maintenance?tool=codex");
    const detail = page.getByRole("region", { name: "Codex App 维护详情" });
    await detail.getByText("当前接入：已配置").waitFor();
    // Nothing this program wrote to give back: the restore is not offered, and the view says why.
    await detail.getByText(NOTHING).waitFor();
    check(await detail.getByRole("button", { name: "恢复原始配置" }).isDisabled(), "nothing to restore yet");

    // 断开接入 offers the move back in its confirmation.
    await detail.getByRole("button", { name: "断开接入" }).click();
    const dialog = page.getByRole("dialog", { name: "断开接入" });
    const offer = dialog.getByRole("region", { name: "迁移过的对话" });
    const box = offer.getByRole("checkbox", { name: /同时把 2 段对话移回接入前的服务商（OpenAI 1 段、openai 1 段）/ });
    check(await box.isChecked(), "the move back is chosen by default");
    await offer.getByText("迁移到本站时，这些对话的服务商被改为 morvane。", { exact: false }).waitFor();
    if (shot("-disconnect")) await page.screenshot({ path: shot("-disconnect") });
    await checkAtMinimumSize(page, "disconnect-move-back");
    await dialog.getByRole("button", { name: "确认" }).click();
    await dialog.waitFor({ state: "detached" });
    await page.getByText("已把 2 段对话移回接入前的服务商。").waitFor();
    await detail.getByText("当前接入：尚未配置").waitFor();
    const moved = callIndex(lines, "CALL migration_move_back {");
    const disconnected = callIndex(lines, "CALL disconnect_agent");
    check(moved >= 0 && disconnected > moved, "the conversations moved back before the disconnect");
    check(headsAt(codex, ["openai", "OpenAI"]).join() === "OpenAI,openai", "each conversation is back on its own provider");

    // The official switch asks first; Codex is still on the site's provider.
    const before = readFileSync(join(codex, "config.toml"));
    await detail.getByRole("button", { name: "切回官方会员" }).click();
    const official = page.getByRole("dialog", { name: "切回官方账户" });
    const preview = official.getByRole("region", { name: "切换将做的修改" });
    await preview.getByText(`将修改 ${join(codex, "config.toml")}：`, { exact: false }).waitFor();
    await preview.getByText('model_provider："morvane" → "openai"').waitFor();
    await preview.getByText("切换前会保存这份文件的副本", { exact: false }).waitFor();
    check(readFileSync(join(codex, "config.toml")).equals(before), "asking changed nothing");
    check(callIndex(lines, "CALL codex_switch_official {") < 0, "nothing switched before the confirmation");
    if (shot("-official")) await page.screenshot({ path: shot("-official") });
    await checkAtMinimumSize(page, "official-switch-preview");
    await official.getByRole("button", { name: "确认切换" }).click();
    await official.getByText("全局配置已切换到官方服务").waitFor();
    check(readFileSync(join(codex, "config.toml"), "utf8").includes('model_provider = "openai"'), "switched");
    if (shot("-switched")) await page.screenshot({ path: shot("-switched") });

    // The dialog's own undo gives the file back byte for byte.
    await official.getByRole("button", { name: "恢复原始配置" }).click();
    await official.getByText("已恢复原始配置：config.toml 已恢复为切换前的内容。").waitFor();
    check(readFileSync(join(codex, "config.toml")).equals(before), "config.toml is back byte for byte");
    await official.getByRole("button", { name: "关闭" }).last().click();
    await official.waitFor({ state: "detached" });
    await waitForLine("CALL restore_agent_original");
    // Nothing is left to give back.
    await page.getByRole("button", { name: "重新检测", exact: true }).and(page.locator(":enabled")).waitFor();
    await detail.getByText(NOTHING).waitFor();
    return "way back page test: moved back before the disconnect, the official switch asked first and undone";
  },
);

// The way back in Debian's Chromium, through the loopback host over the real
// back end, on a Codex connected to the site whose two conversations (an
// older release left them on "openai" and "OpenAI") a move took to the
// site's provider, recording where they came from.
//
// "moved" (the default; an older release connected Codex, and this program
// keeps no record of that): the official switch, offered only while Codex is
// not on the official service, asks first (file, settings, how to undo) and
// changes nothing until confirmed; the maintenance view's 断开接入 offers to
// take the conversations back in the same confirmation, moves them before it
// disconnects, says so, and takes the site's provider and key out of
// config.toml; "恢复原始配置" of the view is offered only while there is
// something to give back, and says why not.
// "declined": the revert before an uninstall offers the move back too; the
// access page's 恢复接入前配置 offers the same move, says what stays where
// when declined, and disconnects alone; the maintenance view then says which
// conversations are left on the site's provider and moves them back on its
// own, and Codex is off the site with nothing left to switch.
// "switched": on a Codex the access page connected over the user's own
// config.toml, the official switch's own "恢复原始配置" offers the move back
// as every way back does, takes the conversations home first, then gives
// the user's own file back byte for byte.
// "switch-first": switched first and closed, the view's "恢复原始配置" says
// which copy it gives back, offers the move back, moves first and gives the
// file from before the switch back byte for byte.
// "damaged": on the connection the access page made, the records file
// data/manifest.json cannot be read: the view says it was damaged, where its
// copy is and what is left to do; then the record of the moves cannot be
// read either: 断开接入 says so before it runs and, once it ran, that it
// disconnected, that the conversations could not go back, and where the
// record went; the site's provider and key are gone from config.toml.
// KAVEX_SCREENSHOT=<file> saves pictures of each dialog beside it.
// Usage: node e2e/way_back.e2e.mjs <e2e server executable> [moved|declined|switched|switch-first|damaged]
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, filesUnder, runPageTest } from "./server.mjs";

const scenario = process.argv[3] ?? "moved";
const shot = (suffix) => process.env.KAVEX_SCREENSHOT?.replace(/\.png$/, `${suffix}.png`);
const NOTHING = "本应用没有修改过 Codex 配置文件的记录，没有可恢复的原始配置。";
const UNDONE = "本应用对 Codex 配置文件的修改已经撤销，没有需要恢复的原始配置。";
// The site's key the connection holds.
const KEY = "sk-legacy-e2e-0123456789abcdef";
const ownConnection = (scenario) => scenario === "switched" || scenario === "damaged";

// The files below the Codex home that hold the site's key.
function holdingTheKey(codex) {
  return filesUnder(codex).filter((f) => readFileSync(f).includes(KEY));
}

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

// The one way back the page asked for last: its action and the move-back choice.
function lastWayBack(lines) {
  const line = [...lines].reverse().find((l) => l.startsWith("CALL way_back")) ?? "";
  return { action: /"action":"([^"]*)"/.exec(line)?.[1], moveBack: /"moveBack":(true|false)/.exec(line)?.[1] === "true" };
}

await runPageTest(
  {
    script: "way_back.e2e.mjs",
    env: { KAVEX_E2E_TRANSITION: "1", KAVEX_E2E_MOVED: ownConnection(scenario) ? "own" : "1" },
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
      check(callIndex(lines, "CALL way_back") < 0, "nothing moved before the undo");
      if (shot("-undo")) await page.screenshot({ path: shot("-undo") });
      await checkAtMinimumSize(page, "official-undo-move-back");
      await official.getByRole("button", { name: "恢复原始配置" }).click();
      await official.getByText("已恢复原始配置：Codex 的配置已恢复为本应用首次修改前的内容。").waitFor();
      await official.getByText("已把 2 段对话移回接入前的服务商。").waitFor();
      // One note, led by what was done (no empty line above the move back's report).
      const told = official.locator(".note").filter({ hasText: "已把 2 段对话移回接入前的服务商。" });
      const lead = await told.locator(":scope > div > :first-child").evaluate((e) => [e.tagName, e.textContent]);
      check(
        JSON.stringify(lead) === JSON.stringify(["STRONG", "已恢复原始配置：Codex 的配置已恢复为本应用首次修改前的内容。"]),
        `the undo's note leads with what was done: ${JSON.stringify(lead)}`,
      );
      await waitForLine("CALL way_back");
      const undone = lastWayBack(lines);
      check(undone.action === "restore_original" && undone.moveBack, "one way back, with the move back chosen");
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
      await waitForLine("CALL way_back");
      const declined = lastWayBack(lines);
      check(declined.action === "disconnect" && !declined.moveBack, "declined: the way back moves nothing");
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

      // Codex is off the site: its provider and key are gone from config.toml,
      // there is nothing to switch, and nothing recorded to give back.
      const config = readFileSync(join(codex, "config.toml"), "utf8");
      check(!config.includes("morvane"), `config.toml no longer names the site's provider: ${config}`);
      check(holdingTheKey(codex).length === 0, `no file holds the site's key: ${holdingTheKey(codex)}`);
      await detail.getByRole("button", { name: "切回官方会员" }).waitFor({ state: "detached" });
      await detail.getByText(NOTHING).waitFor();
      check(await detail.getByRole("button", { name: "恢复原始配置" }).isDisabled(), "nothing recorded to restore");
      return "way back page test: declined on the access page, moved back alone, Codex off the site";
    }

    if (scenario === "switch-first") {
      await page.goto(server.entryUrl + "#/maintenance?tool=codex");
      const detail = page.getByRole("region", { name: "Codex App 维护详情" });
      await detail.getByText("当前接入：已配置").waitFor();
      const before = readFileSync(join(codex, "config.toml"));
      await detail.getByRole("button", { name: "切回官方会员" }).click();
      const official = page.getByRole("dialog", { name: "切回官方账户" });
      await official.getByRole("button", { name: "确认切换" }).click();
      await official.getByText("全局配置已切换到官方服务").waitFor();
      await official.getByRole("button", { name: "关闭" }).last().click();
      await official.waitFor({ state: "detached" });
      // Switched and closed: the view's "恢复原始配置" says what it gives back,
      // offers the move back as every way back does, and gives the file back.
      const copies = detail.getByLabel("可恢复的原始配置");
      await copies.getByText("config.toml：恢复为本应用首次修改前的副本，保存于", { exact: false }).waitFor();
      await detail.getByRole("button", { name: "切回官方会员" }).waitFor({ state: "detached" });
      await detail.getByRole("button", { name: "恢复原始配置" }).and(page.locator(":enabled")).click();
      const restore = page.getByRole("dialog", { name: "恢复原始配置" });
      await restore.getByText(`（${join(codex, "config.toml")}）`, { exact: false }).waitFor();
      const box = restore.getByRole("region", { name: "迁移过的对话" }).getByRole("checkbox", { name: /同时把 2 段对话移回接入前的服务商/ });
      check(await box.isChecked(), "the restore offers the move back, chosen");
      if (shot("-restore")) await page.screenshot({ path: shot("-restore") });
      await checkAtMinimumSize(page, "restore-originals");
      await restore.getByRole("button", { name: "确认" }).click();
      await restore.waitFor({ state: "detached" });
      await page.getByText("已恢复原始配置，请重新打开客户端。").waitFor();
      await page.getByText("已把 2 段对话移回接入前的服务商。").waitFor();
      const restored = lastWayBack(lines);
      check(restored.action === "restore_original" && restored.moveBack, "one way back, with the move back chosen");
      check(headsAt(codex, ["openai", "OpenAI"]).join() === "OpenAI,openai", "each conversation is back on its own provider");
      check(readFileSync(join(codex, "config.toml")).equals(before), "config.toml is back byte for byte");
      await detail.getByText(UNDONE).waitFor();
      return "way back page test: switched and closed, restored from the view with the conversations moved back first";
    }

    if (scenario === "damaged") {
      await page.goto(server.entryUrl + "#/maintenance?tool=codex");
      const detail = page.getByRole("region", { name: "Codex App 维护详情" });
      await detail.getByText("当前接入：已配置").waitFor();
      await detail.getByLabel("可恢复的原始配置").getByText("config.toml：恢复为本应用首次修改前的副本", { exact: false }).waitFor();

      // The records file cannot be read: kept aside when the view reads it,
      // and the view says so, where the copy is and what is left to do.
      writeFileSync(join(server.dataDir, "manifest.json"), '{"files": [');
      await page.getByRole("button", { name: "重新检测", exact: true }).click();
      const reason = detail.getByLabel("可恢复的原始配置");
      await reason.getByText("本应用的接入记录文件 manifest.json 已损坏，已另存为 " + join(server.dataDir, "manifest.json.damaged-"), { exact: false }).waitFor();
      await reason.getByText(`接入前的 config.toml 副本仍在 ${join(codex, "config.toml.kavex-original")}，可用它手动恢复`, { exact: false }).waitFor();
      await reason.getByText("“断开接入”会移除本站的服务商和密钥", { exact: false }).waitFor();
      check(await detail.getByRole("button", { name: "恢复原始配置" }).isDisabled(), "nothing left to restore by");
      check(
        readFileSync(join(codex, "config.toml.kavex-original"), "utf8") === '# my own Codex settings\nmodel = "o3"\n',
        "the copy it names holds the user's own file",
      );
      await page.getByRole("button", { name: "重新检测", exact: true }).and(page.locator(":enabled")).waitFor();
      await reason.scrollIntoViewIfNeeded();
      if (shot("-records")) await page.screenshot({ path: shot("-records") });
      await checkAtMinimumSize(page, "way-back-damaged-records");

      // The record of the moves cannot be read either: the confirmation says
      // so, and what the disconnect then does.
      const record = join(codex, ".kavex-thread-origins.json");
      writeFileSync(record, '{"format_version": 1, "threads": [');
      await detail.getByRole("button", { name: "断开接入" }).click();
      const dialog = page.getByRole("dialog", { name: "断开接入" });
      const offer = dialog.getByRole("region", { name: "迁移过的对话" });
      await offer.getByText(`接入前对话来源的记录（${record}）已损坏，无法据此移回迁移过的对话。`, { exact: false }).waitFor();
      if (shot("-origins")) await page.screenshot({ path: shot("-origins") });
      await checkAtMinimumSize(page, "way-back-damaged-origins");
      await dialog.getByRole("button", { name: "确认" }).click();
      await dialog.waitFor({ state: "detached" });
      // What did happen: disconnected; the conversations could not go back; where the record went.
      await page.getByText("已断开接入，请重新打开客户端。").waitFor();
      await page.getByText("迁移过的对话未能移回。").waitFor();
      await page.getByText(`接入前对话来源的记录已损坏，已另存为 ${record}.damaged-`, { exact: false }).waitFor();
      await detail.getByText("当前接入：尚未配置").waitFor();
      check(!(await page.getByText("未做修改").count()), "no banner says nothing was changed");
      check(headsAt(codex, ["morvane"]).length === 2, "the conversations stay where the move put them");
      const config = readFileSync(join(codex, "config.toml"), "utf8");
      check(!config.includes("morvane"), `config.toml no longer names the site's provider: ${config}`);
      check(holdingTheKey(codex).length === 0, `no file holds the site's key: ${holdingTheKey(codex)}`);
      if (shot("-done")) await page.screenshot({ path: shot("-done") });
      await checkAtMinimumSize(page, "way-back-damaged-done");
      return "way back page test: damaged records said as they are, the disconnect done and said";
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

    // The official switch asks first; nothing changes until it is confirmed.
    const before = readFileSync(join(codex, "config.toml"));
    await detail.getByRole("button", { name: "切回官方会员" }).click();
    const official = page.getByRole("dialog", { name: "切回官方账户" });
    const preview = official.getByRole("region", { name: "切换将做的修改" });
    await preview.getByText(`将修改 ${join(codex, "config.toml")}：`, { exact: false }).waitFor();
    await preview.getByText('model_provider："morvane" → "openai"').waitFor();
    await preview.getByText("切换前会保存这份文件的副本", { exact: false }).waitFor();
    if (shot("-official")) await page.screenshot({ path: shot("-official") });
    await checkAtMinimumSize(page, "official-switch-preview");
    await official.getByRole("button", { name: "取消" }).click();
    await official.waitFor({ state: "detached" });
    check(readFileSync(join(codex, "config.toml")).equals(before), "asking changed nothing");
    check(callIndex(lines, "CALL codex_switch_official {") < 0, "nothing switched before the confirmation");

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
    await page.getByText("已断开接入，请重新打开客户端。").waitFor();
    await page.getByText("已把 2 段对话移回接入前的服务商。").waitFor();
    await detail.getByText("当前接入：尚未配置").waitFor();
    const disconnected = lastWayBack(lines);
    check(disconnected.action === "disconnect" && disconnected.moveBack, "one way back, with the move back chosen");
    check(headsAt(codex, ["openai", "OpenAI"]).join() === "OpenAI,openai", "each conversation is back on its own provider");

    // The older release's connection is gone with it: the site's provider and
    // key are out of config.toml, and there is nothing left to switch.
    const config = readFileSync(join(codex, "config.toml"), "utf8");
    check(!config.includes("morvane") && !config.includes("model_provider"), `config.toml is off the site: ${config}`);
    check(holdingTheKey(codex).length === 0, `no file holds the site's key: ${holdingTheKey(codex)}`);
    await detail.getByRole("button", { name: "切回官方会员" }).waitFor({ state: "detached" });
    await detail.getByText(NOTHING).waitFor();
    return "way back page test: moved back before the disconnect, the site's provider and key taken out, the switch asked first";
  },
);

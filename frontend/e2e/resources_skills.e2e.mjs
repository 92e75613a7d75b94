// The resource library's skill tab in Debian's Chromium through the loopback
// host over the real back end and the standalone fake GitHub API, archive
// host and skill directory: a Claude Code skill folder taken into the
// library (and not offered for it again), a folder imported through the folder dialog (and a cancelled
// dialog that changes nothing), enabled into Codex's skills folder and
// disabled again, its SKILL.md read; a GitHub skill previewed and installed
// at the previewed commit (a double click installs once), checked for an
// update and updated with the old copy kept, a restore over the installed
// copy refused, uninstalled and restored from its backup (no update offered
// for the folder, which has no source); a damaged download and a SKILL.md
// that is not UTF-8 refused by their causes in the user's words; the
// directory searched page by page and a hit previewed and installed. Also at
// 768x600.
// KAVEX_SCREENSHOT_RESOURCES=<folder> saves "skills.png", "skills-search.png" and "skills-directory.png" there.
// Usage: node e2e/resources_skills.e2e.mjs <e2e server executable> <fake skill sites executable>
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, checkNoEnglish, runPageTest, startFake } from "./server.mjs";
import { answerFolderDialog, callCount, checkLibraryRoad, homeFile, openResourceLibrary, shoot, tempRoot } from "./resources.mjs";

const [serverPath, sitesPath] = process.argv.slice(2);
if (!serverPath || !sitesPath) {
  console.error("usage: resources_skills.e2e.mjs <server> <fake skill sites>");
  process.exit(2);
}
const { info: sites } = await startFake(sitesPath);

await runPageTest(
  {
    script: "resources_skills.e2e.mjs",
    env: { KAVEX_E2E_RESOURCES: "sample", KAVEX_E2E_SKILL_SITES: JSON.stringify(sites) },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    const from = server.lines.length;
    await openResourceLibrary(page, server, "技能");
    const tab = page.getByRole("region", { name: "技能" });
    const skill = (name) => tab.getByRole("list", { name: "技能列表" }).getByRole("listitem", { name, exact: true });
    const done = (text) => tab.getByRole("status").filter({ hasText: text }).waitFor();

    // A client's own skill folder, taken into the library.
    const others = tab.getByRole("region", { name: "客户端中的其他技能" });
    const meeting = others.getByRole("listitem", { name: "会议纪要（Claude Code CLI）" });
    await meeting.getByRole("button", { name: "纳入资源库" }).click();
    await done("已将“会议纪要”纳入资源库。");
    await skill("会议纪要").getByRole("group").getByText("已有同名目录").waitFor();
    // The folder stays in the client, and is not offered again: the library has its name.
    await meeting.getByText("资源库中已有同名技能").waitFor();
    check((await meeting.getByRole("button").count()) === 0, "a skill just taken in is offered for the library again");

    // A folder through the folder dialog; a cancelled dialog changes nothing.
    answerFolderDialog(server, null);
    await tab.getByRole("button", { name: "导入文件夹" }).click();
    await waitForLine("FOLDER_DIALOG 选择含有 SKILL.md 的技能目录");
    await tab.getByRole("button", { name: "导入文件夹" }).and(page.locator(":enabled")).waitFor();
    check((await tab.getByRole("status").count()) === 0, "a cancelled dialog says nothing");
    answerFolderDialog(server, join(tempRoot(server), "skill-source", "lint"));
    await tab.getByRole("button", { name: "导入文件夹" }).click();
    await done("已导入技能“Lint”。");
    await skill("Lint").getByText("Checks the code style before a commit").waitFor();
    // A folder of this machine's has no source to look for an update in: none is offered.
    check((await skill("Lint").getByRole("button", { name: "检查更新" }).count()) === 0, "an update is offered for a folder import");

    // Enabled into Codex's skills folder with its files, then taken out again.
    await skill("Lint").getByRole("button", { name: "启用 Lint（Codex）" }).click();
    await done("已在 Codex 中启用“Lint”。");
    const copy = homeFile(server, ".codex", "skills", "lint");
    check(readFileSync(join(copy, "scripts", "check.sh"), "utf8") === "#!/bin/sh\necho checked\n", "the copy holds the skill's files");
    await skill("Lint").getByRole("button", { name: "停用 Lint（Codex）" }).click();
    await done("已在 Codex 中停用“Lint”。");
    check(!existsSync(copy), "the client's copy is taken out");
    await skill("Lint").getByRole("button", { name: "SKILL.md" }).click();
    const drawer = page.getByRole("dialog", { name: "Lint · SKILL.md" });
    await drawer.getByText("Run the checker.").waitFor();
    await drawer.getByRole("button", { name: "关闭" }).click();

    // A GitHub skill: previewed, then installed at that commit; a double click installs once.
    await tab.getByRole("button", { name: "从 GitHub 安装" }).click();
    let dialog = page.getByRole("dialog", { name: "从 GitHub 安装技能" });
    await dialog.getByRole("textbox", { name: /^仓库/ }).fill(sites.repository);
    await dialog.getByRole("textbox", { name: /^技能目录/ }).fill("skills/deploy");
    await dialog.getByRole("button", { name: "预览" }).click();
    const preview = dialog.getByRole("region", { name: "技能预览" });
    await preview.getByText("Ships the build to staging", { exact: true }).waitFor();
    await preview.getByLabel("SKILL.md").getByText("2. Ship.").waitFor();
    const previewed = JSON.parse(
      (await waitForLine("CALL preview_remote_skill")).slice("CALL preview_remote_skill ".length),
    );
    check(previewed.source.path === "skills/deploy", "the preview names the folder");
    await dialog.getByRole("button", { name: "安装到资源库" }).dblclick();
    await done("已安装“deploy”");
    check(callCount(server, "install_remote_skill") === 1, "one install for a double click");
    const install = JSON.parse((await waitForLine("CALL install_remote_skill")).slice("CALL install_remote_skill ".length));
    check(/^[0-9a-f]{40}$/i.test(install.commit) && /^[0-9a-f]{64}$/.test(install.previewRevision), "installed at the previewed commit and content");

    // Checked for an update from its source and updated; the old copy is kept.
    await skill("deploy").getByRole("button", { name: "检查更新" }).click();
    dialog = page.getByRole("dialog", { name: "更新技能“deploy”" });
    await dialog.getByText(`安装来源：${sites.repository} / skills/deploy（默认分支）`).waitFor();
    await dialog.getByRole("button", { name: "检查远程版本" }).click();
    await dialog.getByText("远程内容与资源库中的版本相同。").waitFor();
    await dialog.getByRole("button", { name: "更新到此版本" }).click();
    await done("已将“deploy”更新到提交");
    const backups = tab.getByRole("region", { name: "卸载备份" });
    await backups.getByRole("listitem").first().waitFor();
    check((await backups.getByRole("listitem").count()) === 1, "the update kept the old copy");
    await backups.getByRole("button", { name: "恢复" }).click();
    await tab.getByText("技能目标已存在或无法创建，未覆盖原目录。").waitFor();
    await skill("deploy").getByRole("button", { name: "卸载" }).click();
    await page.getByRole("dialog", { name: "卸载技能" }).getByRole("button", { name: "卸载" }).click();
    await done("已卸载“deploy”");
    // The notice comes with the answer; the list is read again after it.
    await skill("deploy").waitFor({ state: "detached" });
    await backups.getByRole("listitem").nth(1).waitFor();
    await backups.getByRole("listitem").first().getByRole("button", { name: "恢复" }).click();
    await done("已从备份恢复“deploy”。");
    await skill("deploy").waitFor();
    await shoot(page, "skills");
    await checkAtMinimumSize(page, "resources-skills");

    // Two repositories whose skill cannot be installed, each said by its
    // cause in the user's words: an archive that arrives cut short, and a
    // SKILL.md that is not UTF-8, named as the repository holds it.
    const refused = [
      {
        repository: "acme/damaged",
        headline: "下载的内容已损坏或不完整，未做修改。请重新下载后再试。",
        message: "技能归档已损坏或不完整，未安装。请稍后重新下载。",
        technical: "DOWNLOAD_DAMAGED · unexpected end of the gzip stream",
      },
      {
        repository: "acme/latin1",
        headline: "其中有本应用无法处理的文件或名称，未做修改。请按下方说明处理后重试。",
        message: "GitHub 仓库 acme/latin1 中的 skills/notes/SKILL.md 不是 UTF-8 文本，未安装。请换用其他技能，或在仓库中把它改存为 UTF-8 编码后重试。",
        technical: "CONTENT_UNSUPPORTED",
      },
    ];
    await tab.getByRole("button", { name: "从 GitHub 安装" }).click();
    dialog = page.getByRole("dialog", { name: "从 GitHub 安装技能" });
    for (const r of refused) {
      await dialog.getByRole("textbox", { name: /^仓库/ }).fill(r.repository);
      await dialog.getByRole("textbox", { name: /^技能目录/ }).fill("skills/notes");
      await dialog.getByRole("button", { name: "预览" }).click();
      const alert = dialog.getByRole("alert");
      await alert.locator("strong").getByText(r.headline, { exact: true }).waitFor();
      await alert.locator("p").getByText(r.message, { exact: true }).waitFor();
      check(!(await alert.locator("details").evaluate((d) => d.open)), `${r.repository}: the details are closed`);
      check((await alert.locator("details code").textContent()) === r.technical, `${r.repository}: the details hold ${r.technical}`);
      const said = await dialog.innerText();
      check(!said.includes("文件读写错误") && !said.includes("/tmp"), `${r.repository}: said as a failed disk or a temporary file: ${said}`);
      await checkNoEnglish(dialog, r.repository);
      await checkAtMinimumSize(page, `resources-skills-${r.repository.split("/")[1]}`);
      await shoot(page, `skills-${r.repository.split("/")[1]}`);
    }
    await dialog.getByRole("button", { name: "关闭" }).first().click();
    check((await skill("notes").count()) === 0, "nothing was installed");

    // The directory, page by page; a hit previewed and installed.
    await tab.getByRole("button", { name: "搜索技能目录" }).click();
    dialog = page.getByRole("dialog", { name: "搜索技能目录" });
    await dialog.getByLabel("技能名称").fill("deploy");
    await dialog.getByRole("button", { name: "搜索" }).click();
    const results = dialog.getByRole("region", { name: "搜索结果" });
    await results.getByText("共 25 个结果，第 1–20 个").waitFor();
    await shoot(page, "skills-search");
    await dialog.getByRole("button", { name: "下一页" }).click();
    await results.getByText("共 25 个结果，第 21–25 个").waitFor();
    check(
      (await waitForLine('CALL search_skill_directory {"query":"deploy","offset":20}')) !== undefined,
      "the second page asks from offset 20",
    );
    check(await dialog.getByRole("button", { name: "下一页" }).isDisabled(), "no third page");
    await dialog.getByRole("button", { name: "上一页" }).click();
    await results.getByText("共 25 个结果，第 1–20 个").waitFor();
    await results.getByRole("listitem", { name: "Deploy step 3" }).getByRole("button", { name: "预览" }).click();
    await dialog.getByRole("region", { name: "技能预览" }).getByText("Deploy step 3").first().waitFor();
    await dialog.getByText("skills/deploy-step-3（deploy-step-3）").waitFor();
    await shoot(page, "skills-directory");
    await checkAtMinimumSize(page, "resources-skills-directory");
    await dialog.getByRole("button", { name: "安装到资源库" }).click();
    await done("已安装“deploy-step-3”");
    await skill("deploy-step-3").waitFor();
    checkLibraryRoad(server, from);
    return "resource library skill tab: client skill and folder imported, enabled and disabled, GitHub preview/install/update/uninstall/restore, directory paged and installed";
  },
);

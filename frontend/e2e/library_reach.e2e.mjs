// Finding the resource library again, in Debian's Chromium at 1280x800 and at
// the window's minimum size (768x600), through the loopback host over the real
// back end, on libraries of 500 prompts and 100 skills and a build whose site
// names no skill directory: the navigation leads to the library from any view
// and marks it current, and back from it (the logo to the start page); its
// prompts, skills and a client's own skills are in the order their names
// read ("提示词 2" before "提示词 10", whichever client holds them); the skill tab says
// it has no directory to search instead of offering one; and a settings
// dialog's fields look as the library's do.
// KAVEX_SCREENSHOT_REACH=<file> saves pictures ("-prompts", "-skills", each
// also "-min" at 768x600, and "-fields").
// Usage: node e2e/library_reach.e2e.mjs <e2e server executable>
import { check, checkAtMinimumSize, MINIMUM_VIEWPORT, runPageTest } from "./server.mjs";

const VIEWPORT = { width: 1280, height: 800 };

await runPageTest(
  {
    script: "library_reach.e2e.mjs",
    env: { KAVEX_E2E_RESOURCES: "many" },
    browserOptions: { viewport: VIEWPORT },
  },
  async ({ page, server }) => {
    const nav = page.getByRole("navigation", { name: "主导航" });
    const item = (name) => nav.getByRole("button", { name, exact: true });
    const library = page.getByRole("heading", { name: "资源库", level: 1 });
    const shoot = async (suffix) => {
      const file = process.env.KAVEX_SCREENSHOT_REACH;
      if (!file) return;
      await page.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}.png`) });
      await page.setViewportSize(MINIMUM_VIEWPORT);
      await page.screenshot({ path: file.replace(/(\.png)?$/, `-${suffix}-min.png`) });
      await page.setViewportSize(VIEWPORT);
    };

    // From the tools, from the lines and from the settings: one click each.
    await page.goto(server.entryUrl);
    await item("资源库").click();
    await library.waitFor();
    check((await item("资源库").getAttribute("aria-current")) === "page", "the library is the current item");
    check((await item("工具").getAttribute("aria-current")) === null, "the tools are not current in the library");
    await item("线路").click();
    await page.getByRole("heading", { name: "中转线路", level: 1 }).waitFor();
    await item("资源库").click();
    await library.waitFor();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("heading", { name: "资源备份与恢复" }).waitFor();
    await item("资源库").click();
    await library.waitFor();
    await checkAtMinimumSize(page, "library in the navigation");
    // 工具 still leads to the tools, and the logo to the start page.
    await item("工具").click();
    await page.getByRole("navigation", { name: "工具列表" }).waitFor();
    check((await item("工具").getAttribute("aria-current")) === "page", "the tools are current again");
    await item("资源库").click();
    await library.waitFor();
    await page.getByRole("button", { name: "Kavex 助手首页" }).click();
    await page.getByRole("table", { name: "编程工具" }).waitFor();
    check(new URL(page.url()).hash === "#/overview", `the logo leads to the start page: ${page.url()}`);
    await item("资源库").click();
    await library.waitFor();

    // The prompts by their names as they read, whichever client holds them (Codex's even numbers, Claude Code's odd).
    await page.getByRole("tab", { name: "提示词" }).click();
    const prompts = page.getByRole("list", { name: "提示词列表" });
    await prompts.getByRole("listitem").first().waitFor();
    const names = await prompts.getByRole("listitem").locator("strong").allInnerTexts();
    check(
      JSON.stringify(names.slice(0, 6)) === JSON.stringify(["提示词 0", "提示词 1", "提示词 2", "提示词 3", "提示词 4", "提示词 5"]),
      `the prompts in the order of their text: ${names.slice(0, 6)}`,
    );
    await page.getByLabel("按客户端筛选").selectOption("codex");
    await prompts.getByRole("listitem", { name: "提示词 0（Codex）" }).waitFor();
    const codex = await prompts.getByRole("listitem").locator("strong").allInnerTexts();
    check(JSON.stringify(codex.slice(0, 4)) === JSON.stringify(["提示词 0", "提示词 2", "提示词 4", "提示词 6"]), `Codex's prompts: ${codex.slice(0, 4)}`);
    await shoot("prompts");
    await checkAtMinimumSize(page, "prompts in order");

    // The skills the same way; no directory to search in this build, and the tab says so.
    await page.getByRole("tab", { name: "技能" }).click();
    const skills = page.getByRole("list", { name: "技能列表" });
    await skills.getByRole("listitem").first().waitFor();
    const skillNames = await skills.getByRole("listitem").locator("strong").allInnerTexts();
    check(
      JSON.stringify(skillNames.slice(0, 4)) === JSON.stringify(["技能 0", "技能 1", "技能 2", "技能 3"]),
      `the skills in the order of their text: ${skillNames.slice(0, 4)}`,
    );
    const tab = page.getByRole("region", { name: "技能" });
    // A client's own skills in the same order, not in the order their bytes sort.
    const others = tab.getByRole("region", { name: "客户端中的其他技能" }).getByRole("listitem");
    await others.first().waitFor();
    const otherNames = await others.evaluateAll((items) => items.map((i) => i.getAttribute("aria-label")));
    const expected = Array.from({ length: 12 }, (_, i) => `skill-${i}（Claude Code CLI）`);
    check(JSON.stringify(otherNames) === JSON.stringify(expected), `the clients' own skills in the order of their text: ${otherNames}`);
    await tab.getByText("此版本没有配置技能目录服务，无法搜索技能目录；可以用“从 GitHub 安装”按仓库地址安装技能。").waitFor();
    check((await tab.getByRole("button", { name: "搜索技能目录" }).count()) === 0, "a search that cannot succeed is offered");
    await tab.getByRole("button", { name: "从 GitHub 安装" }).waitFor();
    await shoot("skills");
    await checkAtMinimumSize(page, "skills without a directory");

    // A field of a library dialog and one of a settings dialog look the same.
    // Its frame, corners, padding, type and ground; and, for a text field, its height.
    const look = (field, withHeight = true) =>
      field.evaluate((e, h) => {
        const s = getComputedStyle(e);
        const seen = [s.borderTopWidth, s.borderTopStyle, s.borderTopColor, s.borderRadius, s.paddingLeft, s.fontSize, s.backgroundColor];
        return JSON.stringify(h ? [...seen, Math.round(e.getBoundingClientRect().height)] : seen);
      }, withHeight);
    await tab.getByRole("button", { name: "从 GitHub 安装" }).click();
    const install = page.getByRole("dialog", { name: "从 GitHub 安装技能" });
    const libraryLook = await look(install.getByRole("textbox", { name: /^仓库/ }));
    await install.getByRole("button", { name: "取消" }).click();
    await page.getByRole("button", { name: "设置", exact: true }).click();
    await page.getByRole("button", { name: "连接云端备份" }).click();
    const cloud = page.getByRole("dialog", { name: "WebDAV / S3 加密备份" });
    const settingsLook = await look(cloud.getByLabel("存储密码"));
    check(settingsLook === libraryLook, `a settings field ${settingsLook} looks otherwise than a library field ${libraryLook}`);
    const selectLook = await look(cloud.getByLabel("存储类型"), false);
    check(selectLook === (await look(cloud.getByLabel("存储密码"), false)), `the select ${selectLook} looks otherwise than the fields`);
    if (process.env.KAVEX_SCREENSHOT_REACH) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_REACH.replace(/(\.png)?$/, "-fields.png") });
    await checkAtMinimumSize(page, "settings dialog fields");
    return "the library in the navigation from every view, prompts and skills in reading order, no directory search without a directory, one look for every form";
  },
);

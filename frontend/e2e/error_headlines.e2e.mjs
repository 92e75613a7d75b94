// Refusals that share one error code with an unreadable configuration file,
// in Debian's Chromium at the window's minimum size (768x600), through the
// loopback host over the real back end: each banner's bold line says what
// happened and what to do, the back end's own message stands under it, and
// the technical details, closed, hold the code of what it is (never the code
// of an unreadable file). A table of the refusals a
// user meets on the way: a backup opened with a wrong passphrase, the Codex
// repair of a user who never ran Codex, a skill library over the backup's
// limit, an object key over 1,000 bytes, GitHub and the skill directory
// refusing the connection (their hosts a closed port on loopback, the
// system's words in the details), an MCP server name refused,
// a prompt without a name, a skill folder imported a second time, a WebDAV
// address that is none. The share refusing its password and a wrong
// passphrase on a cloud download are in keyboard.e2e.mjs.
// KAVEX_SCREENSHOT_HEADLINES=<file> saves a picture of each ("-restore", "-repair", "-github", ...).
// Usage: node e2e/error_headlines.e2e.mjs <e2e server executable>
import { closeSync, ftruncateSync, mkdirSync, openSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, checkNoEnglish, closedLoopbackPort, runPageTest } from "./server.mjs";
import { answerFolderDialog, homeFile, openResourceLibrary, tempRoot } from "./resources.mjs";

const PASSPHRASE = "口令口令 correct horse";
const UNREADABLE = "配置文件无法安全解析，未做修改。";
const shot = (suffix) => process.env.KAVEX_SCREENSHOT_HEADLINES?.replace(/(\.png)?$/, `${suffix}.png`);

const closedPort = await closedLoopbackPort();
const nowhere = `https://127.0.0.1:${closedPort}`;
// A closed port refuses the connection: said so, the system's words in the details.
const REFUSED = "127.0.0.1 拒绝了连接。请检查网络连接、防火墙或代理设置后重试。";
const REFUSED_DETAILS = /^SOURCE_UNREACHABLE · Couldn't connect to server; .*Connection refused/;
const INPUT = "填写或选择的内容不符合要求，未做修改。请按下方说明修改后重试。";

const dialogNamed = (page, name) => page.getByRole("dialog", { name });
// The object key the cloud dialog held before a case filled in its own.
let keptKey = "";
// The cloud backup dialog asked to inspect a WebDAV share at `root`, after
// `more` filled in what else the case needs; its banner.
async function checkWebdav(page, root, more = async () => {}) {
  await page.getByRole("button", { name: "连接云端备份" }).click();
  const dialog = dialogNamed(page, "WebDAV / S3 加密备份");
  await dialog.getByLabel("WebDAV 根地址").fill(root);
  await dialog.getByLabel("用户名").fill("kavex");
  await dialog.getByLabel("存储密码").fill("share-password");
  await more(dialog);
  await dialog.getByRole("button", { name: "检查远端版本" }).click();
  return dialog.getByRole("alert");
}
// The close button in a dialog's title bar.
const closeDialog = (page, name) => dialogNamed(page, name).getByRole("button", { name: "关闭" }).first().click();

// Each case takes the road a user takes to the refusal and gives the banner;
// `leave` puts the window back for the next.
const cases = [
  {
    name: "restore",
    code: "WRONG_PASSPHRASE",
    headline: "备份口令不正确，或备份文件已损坏。请核对口令后重试；口令无误时请换一份备份文件。",
    message: "口令不正确，或备份已损坏。",
    reach: async (page, server) => {
      await page.goto(server.entryUrl);
      await page.getByRole("navigation", { name: "主导航" }).waitFor();
      await page.getByRole("button", { name: "设置", exact: true }).click();
      await page.getByRole("button", { name: "预览并恢复备份" }).click();
      await server.waitForLine("OPEN_DIALOG 选择加密资源备份");
      const restore = dialogNamed(page, "恢复资源备份");
      await restore.getByLabel("备份口令").fill("wrong passphrase");
      await restore.getByRole("button", { name: "解密并预览" }).click();
      return restore.getByRole("alert");
    },
    // The right one still opens it: nothing was lost to the refusal.
    leave: async (page) => {
      const restore = dialogNamed(page, "恢复资源备份");
      await restore.getByLabel("备份口令").fill(PASSPHRASE);
      await restore.getByRole("button", { name: "解密并预览" }).click();
      await restore.getByRole("region", { name: "备份预览" }).waitFor();
      await restore.getByRole("button", { name: "取消" }).click();
    },
  },
  {
    // A library over a backup's limit: the limit and the file that passed it named.
    name: "skill-limit",
    code: "TOO_LARGE",
    headline: "内容超出大小或数量限制，未做修改。",
    message: "技能文件“big/model.bin”有 32.1 MiB，超过了备份对单个文件的容量限制（32 MiB），未创建备份。",
    reach: async (page, server) => {
      const skill = join(server.dataDir, "skill-library", "installed", "big");
      mkdirSync(skill, { recursive: true });
      writeFileSync(join(skill, "SKILL.md"), "---\nname: big\n---\n");
      // 32 MiB and one byte, without writing them.
      const file = openSync(join(skill, "model.bin"), "w");
      ftruncateSync(file, 32 * 1024 * 1024 + 1);
      closeSync(file);
      await page.getByRole("button", { name: "导出加密备份" }).click();
      const exporting = dialogNamed(page, "导出加密资源备份");
      await exporting.getByLabel("设置备份口令").fill(PASSPHRASE);
      await exporting.getByLabel("再次输入口令").fill(PASSPHRASE);
      await exporting.getByRole("button", { name: "加密并保存" }).click();
      return exporting.getByRole("alert");
    },
    leave: async (page, server) => {
      await dialogNamed(page, "导出加密资源备份").getByRole("button", { name: "取消" }).click();
      rmSync(join(server.dataDir, "skill-library", "installed", "big"), { recursive: true });
    },
  },
  {
    // An object key over S3's 1,000 bytes: its length and the limit named.
    name: "object-key",
    code: "INPUT_INVALID",
    headline: INPUT,
    message: "远端对象路径有 1001 字节（按 UTF-8 计），超过了 1000 字节的上限。请改用更短的对象路径。",
    reach: (page) =>
      checkWebdav(page, "https://dav.example/share", async (dialog) => {
        const key = dialog.getByLabel("远端对象路径");
        keptKey = await key.inputValue();
        await key.fill("backups/" + "备".repeat(331));
      }),
    leave: async (page) => {
      await dialogNamed(page, "WebDAV / S3 加密备份").getByLabel("远端对象路径").fill(keptKey);
      await closeDialog(page, "WebDAV / S3 加密备份");
    },
  },
  {
    name: "webdav",
    code: "INPUT_INVALID",
    headline: INPUT,
    message: "远端地址无效，请填写完整 HTTP(S) 地址。",
    reach: (page) => checkWebdav(page, "dav.example 上的共享"),
    leave: (page) => closeDialog(page, "WebDAV / S3 加密备份"),
  },
  {
    name: "repair",
    code: "CODEX_HOME_MISSING",
    headline: "尚未找到 Codex 数据目录。请先运行一次 Codex，再回来检测。",
    // This home's clients have resources of their own: its Codex folder is
    // set aside for the case, as a machine that never ran Codex has none.
    reach: async (page, server) => {
      renameSync(homeFile(server, ".codex"), homeFile(server, ".codex-away"));
      await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/diagnostics");
      await page.getByRole("heading", { name: "诊断与恢复" }).waitFor();
      await page.getByRole("button", { name: "检查并修复" }).click();
      return dialogNamed(page, "Codex 一键修复").getByRole("alert").first();
    },
    leave: async (page, server) => {
      await closeDialog(page, "Codex 一键修复");
      renameSync(homeFile(server, ".codex-away"), homeFile(server, ".codex"));
    },
  },
  {
    name: "github",
    code: "SOURCE_UNREACHABLE",
    headline: REFUSED,
    details: REFUSED_DETAILS,
    message: "无法连接 GitHub。",
    reach: async (page, server) => {
      await openResourceLibrary(page, server, "技能");
      await page.getByRole("region", { name: "技能" }).getByRole("button", { name: "从 GitHub 安装" }).click();
      const dialog = dialogNamed(page, "从 GitHub 安装技能");
      await dialog.getByRole("textbox", { name: /^仓库/ }).fill("acme/skills");
      await dialog.getByRole("button", { name: "预览" }).click();
      return dialog.getByRole("alert");
    },
    leave: (page) => closeDialog(page, "从 GitHub 安装技能"),
  },
  {
    name: "directory",
    code: "SOURCE_UNREACHABLE",
    headline: REFUSED,
    details: REFUSED_DETAILS,
    message: "无法连接 127.0.0.1，请稍后重试或使用 GitHub 安装入口。",
    reach: async (page) => {
      await page.getByRole("region", { name: "技能" }).getByRole("button", { name: "搜索技能目录" }).click();
      const dialog = dialogNamed(page, "搜索技能目录");
      await dialog.getByLabel("技能名称").fill("deploy");
      await dialog.getByRole("button", { name: "搜索" }).click();
      return dialog.getByRole("alert");
    },
    leave: (page) => closeDialog(page, "搜索技能目录"),
  },
  {
    name: "skill-twice",
    code: "ALREADY_EXISTS",
    headline: "已有同名的一项，未覆盖。请先处理已有的那一项，或改用其他名称。",
    message: "技能目标已存在或无法创建，未覆盖原目录。",
    reach: async (page, server) => {
      const tab = page.getByRole("region", { name: "技能" });
      for (const time of [1, 2]) {
        answerFolderDialog(server, join(tempRoot(server), "skill-source", "lint"));
        await tab.getByRole("button", { name: "导入文件夹" }).click();
        if (time === 1) await tab.getByRole("status").filter({ hasText: "已导入技能“Lint”。" }).waitFor();
      }
      return tab.getByRole("alert");
    },
  },
  {
    name: "mcp-name",
    code: "INPUT_INVALID",
    headline: INPUT,
    message: "MCP 服务器名称只能包含字母、数字、连字符、下划线和点。",
    reach: async (page) => {
      await page.getByRole("tab", { name: "MCP 服务器" }).click();
      await page.getByRole("region", { name: "MCP 服务器" }).getByRole("button", { name: "添加服务器" }).click();
      const dialog = dialogNamed(page, "添加 MCP 服务器");
      await dialog.getByLabel("名称").fill("my search");
      await dialog.getByLabel("启动命令").fill("npx");
      await dialog.getByRole("button", { name: "保存到资源库" }).click();
      return dialog.getByRole("alert");
    },
    leave: async (page) => dialogNamed(page, "添加 MCP 服务器").getByRole("button", { name: "取消" }).click(),
  },
  {
    name: "prompt-name",
    code: "INPUT_INVALID",
    headline: INPUT,
    message: "提示词名称不能为空且不能超过 160 个字符。",
    reach: async (page) => {
      await page.getByRole("tab", { name: "提示词" }).click();
      await page.getByRole("region", { name: "提示词" }).getByRole("button", { name: "新建提示词" }).click();
      const dialog = dialogNamed(page, "新建提示词");
      await dialog.getByLabel("内容").fill("请用简体中文回答。\n");
      await dialog.getByRole("button", { name: "保存" }).click();
      return dialog.getByRole("alert");
    },
    leave: async (page) => dialogNamed(page, "新建提示词").getByRole("button", { name: "取消" }).click(),
  },
];

await runPageTest(
  {
    script: "error_headlines.e2e.mjs",
    env: {
      KAVEX_E2E_BACKUP: PASSPHRASE,
      KAVEX_E2E_RESOURCES: "sample",
      KAVEX_E2E_SKILL_SITES: JSON.stringify({ github_api: nowhere, github_archive: nowhere, directory: nowhere, ca: "" }),
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    for (const c of cases) {
      const banner = await c.reach(page, server);
      await banner.locator("strong").getByText(c.headline, { exact: true }).waitFor();
      // The back end's own words stand under it as they are; the technical
      // details, closed, hold the code of the refusal (and a system's own words, if any).
      if (c.message) await banner.locator("p").getByText(c.message, { exact: true }).waitFor();
      check(!(await banner.locator("details").evaluate((d) => d.open)), `${c.name}: the technical details are closed`);
      const details = await banner.locator("details code").textContent();
      check(c.details ? c.details.test(details) : details === c.code, `${c.name}: the details hold ${details}`);
      check(!(await banner.innerText()).includes(UNREADABLE), `${c.name}: not headlined as an unreadable file`);
      await checkNoEnglish(banner, c.name);
      // The headline is in sight, however far below it the button was: inside
      // the window and every box that scrolls around it (up to a fixed box,
      // such as a dialog's backdrop, which the page's own boxes do not clip).
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const hidden = await banner.locator("strong").evaluate((e) => {
        const own = e.getBoundingClientRect();
        const clips = [{ top: 0, bottom: window.innerHeight }];
        for (let box = e.parentElement; box; box = box.parentElement) {
          const style = getComputedStyle(box);
          if (style.overflowY !== "visible") clips.push(box.getBoundingClientRect());
          if (style.position === "fixed") break;
        }
        return clips.some((clip) => own.top < clip.top || own.bottom > clip.bottom);
      });
      check(!hidden, `${c.name}: the headline is in sight`);
      await checkAtMinimumSize(page, `headline-${c.name}`);
      if (shot(`-${c.name}`)) await page.screenshot({ path: shot(`-${c.name}`) });
      if (c.leave) await c.leave(page, server);
    }
    return `error headlines: ${cases.map((c) => c.name).join(", ")} each named by what happened`;
  },
);

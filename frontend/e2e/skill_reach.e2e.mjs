// GitHub and the skill directory out of reach, each cause its own bold line,
// in Debian's Chromium through the loopback host over the real back end and
// the standalone fake GitHub API and skill directory: a connection closed
// without a byte of an answer (acme/silent), an answer that never comes
// (acme/slow, GitHub's time-out shortened), an archive host whose name does
// not resolve, and a directory whose certificate this machine does not trust
// (only GitHub's CA is given). The back end's sentence stands under each
// line, and the system's own words are in the closed technical details.
// Also at 768x600. A refused connection is in error_headlines.e2e.mjs.
// KAVEX_SCREENSHOT_REACH=<folder> saves "reach-<case>.png" there.
// Usage: node e2e/skill_reach.e2e.mjs <e2e server executable> <fake skill sites executable>
import { join } from "node:path";
import { check, checkAtMinimumSize, checkNoEnglish, runPageTest, startFake } from "./server.mjs";
import { openResourceLibrary } from "./resources.mjs";

const [serverPath, sitesPath] = process.argv.slice(2);
if (!serverPath || !sitesPath) {
  console.error("usage: skill_reach.e2e.mjs <server> <fake skill sites>");
  process.exit(2);
}
const { info: sites } = await startFake(sitesPath);
const UNRESOLVED = "no-such-host.invalid";

const dialogNamed = (page, name) => page.getByRole("dialog", { name });
const preview = (repository) => async (page) => {
  const dialog = dialogNamed(page, "从 GitHub 安装技能");
  if (!(await dialog.isVisible())) {
    await page.getByRole("region", { name: "技能" }).getByRole("button", { name: "从 GitHub 安装" }).click();
  }
  await dialog.getByRole("textbox", { name: /^仓库/ }).fill(repository);
  await dialog.getByRole("button", { name: "预览" }).click();
  return dialog.getByRole("alert");
};

const cases = [
  {
    name: "no-answer",
    reach: preview("acme/silent"),
    headline: "127.0.0.1 接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。",
    message: "无法连接 GitHub。",
    details: /^SOURCE_UNREACHABLE · Server returned nothing/,
  },
  {
    name: "timeout",
    reach: preview("acme/slow"),
    headline: "127.0.0.1 在限定时间内没有回应。请检查网络连接或代理设置，稍后重试。",
    message: "无法连接 GitHub。",
    details: /^SOURCE_UNREACHABLE · Timeout was reached/,
  },
  {
    name: "dns",
    reach: preview(sites.repository),
    headline: `找不到 ${UNRESOLVED} 的地址（域名解析失败）。请检查网络连接、DNS 或代理设置后重试。`,
    message: "无法下载 GitHub 技能归档。",
    details: /^SOURCE_UNREACHABLE · Couldn't resolve host name/,
  },
  {
    name: "certificate",
    reach: async (page) => {
      await dialogNamed(page, "从 GitHub 安装技能").getByRole("button", { name: "关闭" }).first().click();
      await page.getByRole("region", { name: "技能" }).getByRole("button", { name: "搜索技能目录" }).click();
      const dialog = dialogNamed(page, "搜索技能目录");
      await dialog.getByLabel("技能名称").fill("deploy");
      await dialog.getByRole("button", { name: "搜索" }).click();
      return dialog.getByRole("alert");
    },
    headline:
      "127.0.0.1 的证书未被本机信任，连接已中止。若网络中的代理或安全软件会替换证书，请先在系统中信任它的根证书，再重试。",
    message: "无法连接 127.0.0.1，请稍后重试或使用 GitHub 安装入口。",
    details: /^SOURCE_UNREACHABLE · SSL peer certificate or SSH remote key was not OK; .*certificate/,
  },
];

await runPageTest(
  {
    script: "skill_reach.e2e.mjs",
    env: {
      KAVEX_E2E_RESOURCES: "sample",
      KAVEX_E2E_SKILL_SITES: JSON.stringify({
        github_api: sites.github_api,
        github_archive: `https://${UNRESOLVED}`,
        directory: sites.directory,
        ca: sites.github_ca,
        github_timeout_ms: 5000,
      }),
    },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    await openResourceLibrary(page, server, "技能");
    for (const c of cases) {
      const banner = await c.reach(page);
      await banner.locator("strong").getByText(c.headline, { exact: true }).waitFor();
      await banner.locator("p").getByText(c.message, { exact: true }).waitFor();
      check(!(await banner.locator("details").evaluate((d) => d.open)), `${c.name}: the technical details are closed`);
      const details = await banner.locator("details code").textContent();
      check(c.details.test(details), `${c.name}: the details hold ${details}`);
      await checkNoEnglish(banner, c.name);
      await checkAtMinimumSize(page, `skill-reach-${c.name}`);
      const folder = process.env.KAVEX_SCREENSHOT_REACH;
      if (folder) await page.screenshot({ path: join(folder, `reach-${c.name}.png`) });
    }
    return `skill reach: ${cases.map((c) => c.name).join(", ")} each headlined by its cause`;
  },
);

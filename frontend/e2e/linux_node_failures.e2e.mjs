// A Linux user without Node.js and npm whose Codex CLI install fails twice
// before it passes, in Debian's Chromium at the window's default size and at
// its minimum (768x600), through the loopback host over the real back end, as
// a user's process (held by permission checks), against the standalone fake
// platform and fake install sites. The mirror cuts the Node.js archive off
// halfway: the page says in Chinese which site did and that nothing was
// installed, the transfer's English only in the closed details. Then the data
// folder's tools folder is one this user cannot write: the page names the
// folder and says how to mend it. Mended, "重新检测并继续" installs, and no
// download is kept behind.
// KAVEX_SCREENSHOT=<file> saves "-cut", "-cut-min", "-unwritable" and
// "-unwritable-min" (768x600).
// Usage: node e2e/linux_node_failures.e2e.mjs <e2e server> <fake_platform> <fake_install_sites> <fake_tool>
import { chmodSync, existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, prepareCodexCliSetup, runPageTest, startLinuxInstallWorld } from "./server.mjs";

const DEFAULT_VIEWPORT = { width: 960, height: 640 };
const { sites, env } = await startLinuxInstallWorld(
  "linux_node_failures.e2e.mjs",
  { KAVEX_E2E_WITHOUT_NODE: "1" },
  ["--cut-archive", "1"],
);
const shot = (suffix) => process.env.KAVEX_SCREENSHOT?.replace(/(\.png)?$/, `-${suffix}.png`);
const HAN = /[\u3400-\u9fff]/;

await runPageTest(
  { script: "linux_node_failures.e2e.mjs", env, asUser: true, browserOptions: { viewport: DEFAULT_VIEWPORT } },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const tools = join(server.dataDir, "tools");
    const archive = `node-v${sites.node_version}-linux-x64.tar.xz`;
    const banner = page.getByRole("alert");

    // The banner's lines in the program's words: no English sentence outside the details.
    const spokenLines = async () => (await banner.locator(":scope > strong, :scope > p").allInnerTexts()).join("\n");
    const technical = async () => {
      await banner.getByText("查看技术详情").click();
      const text = await banner.locator("details code").innerText();
      await banner.getByText("查看技术详情").click();
      return text;
    };
    const pictures = async (name) => {
      await checkAtMinimumSize(page, `linux-node-${name}`);
      if (!shot(name)) return;
      await banner.scrollIntoViewIfNeeded();
      await page.screenshot({ path: shot(name) });
      await page.setViewportSize(MINIMUM_VIEWPORT);
      await banner.scrollIntoViewIfNeeded();
      await page.screenshot({ path: shot(`${name}-min`) });
      await page.setViewportSize(DEFAULT_VIEWPORT);
    };

    await prepareCodexCliSetup(page, server.entryUrl);
    await page.getByRole("button", { name: "安装并配置" }).click();

    // A cut archive: which site, what happened, nothing installed; the English in the details.
    await page.getByText("安装没有完成").waitFor({ timeout: 90_000 });
    await banner.getByText("下载失败。", { exact: true }).waitFor();
    await banner.getByText(`各下载源：127.0.0.1：下载中途断开，收到的文件不完整，已丢弃`, { exact: false }).waitFor();
    const cutWords = await spokenLines();
    check(cutWords.includes(`的 ${archive}，没有安装任何内容。`), `the banner: ${cutWords}`);
    check(!/download|mismatch|bytes/i.test(cutWords), `English outside the details: ${cutWords}`);
    const cutDetails = await technical();
    check(/^DOWNLOAD_FAILED · 127\.0\.0\.1: download size mismatch: expected \d+ bytes, got \d+$/.test(cutDetails), `the details: ${cutDetails}`);
    check(!existsSync(tools), "a cut download left a tools folder");
    await pictures("cut");

    // A tools folder this user cannot write: named, with what to do.
    mkdirSync(tools, { recursive: true });
    chmodSync(tools, 0o555);
    await page.getByRole("button", { name: "重新检测并继续" }).click();
    await banner.getByText(`无法写入工具文件夹 ${tools}：当前用户没有写入它的权限`, { exact: false }).waitFor({ timeout: 90_000 });
    const deniedWords = await spokenLines();
    check(deniedWords.includes(`ls -ld "${tools}"`), `the banner does not say how to look: ${deniedWords}`);
    check(deniedWords.includes("也可以删除这个文件夹，助手会重新创建它。"), `the banner: ${deniedWords}`);
    check(!/os error|Permission denied/.test(deniedWords), `the system's words outside the details: ${deniedWords}`);
    const deniedDetails = await technical();
    check(deniedDetails.startsWith("IO · ") && deniedDetails.includes("(os error 13)") && !HAN.test(deniedDetails.slice(5)),
      `the details: ${deniedDetails}`);
    await pictures("unwritable");

    // Mended, the next attempt installs, and the download does not stay.
    chmodSync(tools, 0o755);
    await page.getByRole("button", { name: "重新检测并继续" }).click();
    await page.getByRole("heading", { name: "配置已保存" }).waitFor({ timeout: 90_000 });
    check(existsSync(join(tools, "bin", "npx")), "npx is not in the tools folder's bin");
    check(!existsSync(join(root, "home", ".kavex", "runtime", "node-cache")), "the Node.js download stayed");
    return "linux node failures: a cut archive and an unwritable tools folder said in Chinese with the details in English, then installed";
  },
);

// A Linux user whose machine has Node.js and npm installs the Codex CLI and
// every npm registry fails, in Debian's Chromium at the window's default size
// and at its minimum (768x600), through the loopback host over the real back
// end, against the standalone fake platform and fake install sites. The
// first registry answers with a certificate of a CA nobody trusts; the second
// has no Codex CLI. The fake npm trusts no CA of its own, only what the
// program hands it (NODE_EXTRA_CA_CERTS), so reaching the second shows that
// npm is given the program's CA. The page says for each registry, in Chinese, why it
// failed and what to check, npm's English only in the closed details.
// KAVEX_SCREENSHOT=<file> saves "-npm" and "-npm-min" (768x600).
// Usage: node e2e/codex_npm_failures.e2e.mjs <e2e server> <fake_platform> <fake_install_sites> <fake_tool>
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, prepareCodexCliSetup, runPageTest, startLinuxInstallWorld } from "./server.mjs";

const DEFAULT_VIEWPORT = { width: 960, height: 640 };
const { sites, env } = await startLinuxInstallWorld(
  "codex_npm_failures.e2e.mjs",
  { KAVEX_E2E_NPM_WITHOUT_CA: "1" },
  ["--untrusted-registry"],
);
// The registries: the mirror behind the untrusted certificate, the public one without the package.
env.KAVEX_TEST_REGISTRY = sites.untrusted_registry;
env.KAVEX_TEST_PUBLIC_REGISTRY = `${sites.registry}/gone`;
const shot = (suffix) => process.env.KAVEX_SCREENSHOT?.replace(/(\.png)?$/, `-${suffix}.png`);
const bare = (address) => address.replace(/^https:\/\//, "");

await runPageTest(
  { script: "codex_npm_failures.e2e.mjs", env, browserOptions: { viewport: DEFAULT_VIEWPORT } },
  async ({ page, server }) => {
    const banner = page.getByRole("alert");
    await prepareCodexCliSetup(page, server.entryUrl);
    await page.getByRole("button", { name: "安装并配置" }).click();

    await page.getByText("安装没有完成").waitFor({ timeout: 120_000 });
    await banner.getByText("下载失败。", { exact: true }).waitFor();
    const said = (await banner.locator(":scope > p").allInnerTexts()).join("\n");
    const expected =
      `无法用 npm 安装 Codex CLI，尝试过的 npm 仓库都没有成功：` +
      `${bare(sites.untrusted_registry)}：服务器的证书未通过 npm 的验证（SELF_SIGNED_CERT_IN_CHAIN）；` +
      `${bare(sites.registry)}/gone：仓库中没有 @openai/codex 或它所需的版本（E404）。`;
    check(said.startsWith(expected), `the banner says: ${said}`);
    check(said.includes("请把它的根证书加入系统信任，或用 npm 的 cafile 设置指定它"), `no word of the certificate: ${said}`);
    check(said.includes("请确认这个仓库地址是一个完整的 npm 仓库"), `no word of the registry: ${said}`);
    check(!/npm error|failed|Not Found/.test(said), `npm's English outside the details: ${said}`);
    await banner.getByText("查看技术详情").click();
    const details = await banner.locator("details code").innerText();
    check(details.startsWith("DOWNLOAD_FAILED · Codex CLI npm install failed: ") && details.includes("npm error code SELF_SIGNED_CERT_IN_CHAIN"),
      `the details: ${details}`);
    await banner.getByText("查看技术详情").click();

    await checkAtMinimumSize(page, "codex-npm-failure");
    if (shot("npm")) {
      await banner.scrollIntoViewIfNeeded();
      await page.screenshot({ path: shot("npm") });
      await page.setViewportSize(MINIMUM_VIEWPORT);
      await banner.scrollIntoViewIfNeeded();
      await page.screenshot({ path: shot("npm-min") });
      await page.setViewportSize(DEFAULT_VIEWPORT);
    }
    return "codex npm failures: each registry's cause said in Chinese with what to check, npm given the program's CA";
  },
);

// A Linux user without Node.js and npm connects the Codex CLI, in Debian's
// Chromium at the window's default size and at its minimum (768x600),
// through the loopback host over the real back end, against the standalone
// fake platform and the fake install sites: no node, npm or Windows program
// is on the search path (the machine's own node and npm neither). "安装并配置"
// downloads the mirror's Linux build, checks it against the checksum list,
// unpacks it into the data folder's tools folder without asking for any
// authorisation, installs the CLI with that Node.js first on the search path
// and ends in "配置已保存"; the tools folder's bin joins the user's search
// path at the next login, and the page says so.
// KAVEX_SCREENSHOT=<file> saves "-unpack" (when seen in time), "-result" and
// "-result-min" (768x600); KAVEX_HEADED=1 runs the browser with a window.
// Usage: node e2e/linux_node.e2e.mjs <e2e server> <fake_platform> <fake_install_sites> <fake_tool>
import { existsSync, readFileSync, readlinkSync } from "node:fs";
import { dirname, join } from "node:path";
import {
  MINIMUM_VIEWPORT,
  check,
  checkAtMinimumSize,
  installTextsSeen,
  prepareCodexCliSetup,
  runPageTest,
  stagesOf,
  startLinuxInstallWorld,
  watchInstallTexts,
} from "./server.mjs";

const DEFAULT_VIEWPORT = { width: 960, height: 640 };
const { sites, relay, key: KEY, env } = await startLinuxInstallWorld("linux_node.e2e.mjs", { KAVEX_E2E_WITHOUT_NODE: "1" });
const shot = (suffix) => process.env.KAVEX_SCREENSHOT?.replace(/(\.png)?$/, `-${suffix}.png`);

await runPageTest(
  {
    script: "linux_node.e2e.mjs",
    env,
    browserOptions: { viewport: DEFAULT_VIEWPORT },
  },
  async ({ page, server }) => {
    const root = dirname(server.dataDir);
    const tools = join(server.dataDir, "tools");
    const folder = `node-v${sites.node_version}-linux-x64`;

    await prepareCodexCliSetup(page, server.entryUrl);
    await watchInstallTexts(page);
    await page.getByRole("button", { name: "安装并配置" }).click();
    await page.getByRole("heading", { name: "正在准备 Codex CLI" }).waitFor();
    const steps = page.getByRole("list", { name: "安装步骤" });
    await steps.getByText("安装 Node.js 运行环境").waitFor();
    if (shot("unpack"))
      await page
        .locator(".install-headline")
        .getByText("正在把 Node.js 解压到你的工具文件夹")
        .waitFor({ timeout: 5_000 })
        .then(() => page.screenshot({ path: shot("unpack") }))
        .catch(() => undefined);
    await page.getByRole("heading", { name: "配置已保存" }).waitFor({ timeout: 90_000 });

    // What the page showed: Node.js fetched, checked and unpacked, then the CLI; nobody asked to authorise.
    const seen = await installTextsSeen(page);
    const stages = stagesOf(seen);
    for (const stage of ["node-install", "node-lts", "verified", "node-unpack", "node-installed", "npm-install-npmmirror"])
      check(stages.includes(stage), `the stage ${stage} was not shown: ${stages.join(", ")}`);
    check(stages.indexOf("node-unpack") < stages.indexOf("npm-install-npmmirror"), "Node.js came before the CLI");
    check(!stages.includes("permissions"), `an authorisation was asked for: ${seen.join(" | ")}`);
    const spoken = (t) => t.replaceAll("不需要管理员权限", "").replaceAll("无需管理员权限", "");
    check(!seen.some((t) => /授权|管理员权限|pkexec|sudo|Windows|msiexec|MSI/.test(spoken(t))),
      `a stage spoke of an authorisation or of Windows: ${seen.join(" | ")}`);
    check(seen.some((t) => t.includes("正在把 Node.js 解压到你的工具文件夹")), "the unpacking was not shown");
    // The checked archive is said to be unpacked next: nothing installs in the background here.
    check(seen.some((t) => t.startsWith("verified ") && t.includes("安装包校验通过，准备解压到你的工具文件夹")),
      `the checked archive was not said to be unpacked next: ${seen.join(" | ")}`);
    check(!seen.some((t) => t.includes("后台安装")), `a stage spoke of a background install: ${seen.join(" | ")}`);

    // Codex's configuration is written, and the result says where the tools are and when the search path has them.
    const config = readFileSync(join(root, "home/.codex/config.toml"), "utf8");
    check(config.includes(relay) && config.includes("gpt-5.1"), "Codex's configuration names the line and the model");
    await page.getByText("配置已保存。现在点击“启动 Codex CLI”即可使用；下次登录桌面后，在桌面上打开的新终端中也能直接运行 codex。").waitFor();
    await page.getByText(`${tools}/bin`, { exact: true }).waitFor();
    await page.getByText(/下次登录桌面时加入命令搜索路径/).waitFor();
    // Where that path does not hold, and what to write there.
    await page.getByText(/登录 shell（SSH 登录、文字控制台或 bash -l）不读这个文件/).waitFor();
    await page.getByText(`export PATH="${tools}/bin:$PATH"`, { exact: true }).waitFor();
    // Unpacked, the archive is not kept: nothing of it stays when the program goes.
    check(!existsSync(join(root, "home/.kavex/runtime/node-cache")), "the Node.js download cache stayed");
    check(!(await page.content()).includes(KEY), "the key text reached the page");

    // The Linux build is in the tools folder, the CLI beside it, and npm ran with that Node.js first.
    check(readlinkSync(join(tools, "node")) === folder, "the node link names the version");
    check(existsSync(join(tools, folder, "bin", "node")), "the unpacked node");
    check(readlinkSync(join(tools, "bin", "codex")) === "../lib/node_modules/@openai/codex/bin/codex.js", "the CLI's link in the tools folder's bin");
    const npmRuns = readFileSync(join(tools, folder, "calls.log"), "utf8").split("\n").filter((l) => l.startsWith("install "));
    check(npmRuns.length === 1, `npm installed ${npmRuns.length} times`);
    check(npmRuns[0].includes(`--prefix=${tools}`), `npm installed elsewhere: ${npmRuns[0]}`);
    check(npmRuns[0].includes(` PATH=${tools}/bin:`), `npm ran without that Node.js first: ${npmRuns[0]}`);
    const pathFile = readFileSync(join(root, "config", "environment.d", "90-kavex-path.conf"), "utf8");
    check(pathFile.includes(`${tools}/bin`), `the tools folder's bin is not on the login search path: ${pathFile}`);
    // Nothing of Windows ran.
    const calls = existsSync(join(root, "tools", "calls.jsonl")) ? readFileSync(join(root, "tools", "calls.jsonl"), "utf8") : "";
    check(!calls.includes(".exe"), "a Windows program was run");

    await checkAtMinimumSize(page, "linux-node-result");
    if (shot("result")) {
      await page.screenshot({ path: shot("result"), fullPage: true });
      await page.setViewportSize(MINIMUM_VIEWPORT);
      await page.screenshot({ path: shot("result-min"), fullPage: true });
      await page.setViewportSize(DEFAULT_VIEWPORT);
    }

    // Started in a terminal from the page, as the search path does not have it yet.
    await page.getByRole("button", { name: "启动 Codex CLI" }).click();
    await page.getByText("终端已打开，可在新窗口中使用。").waitFor();
    return "linux node test: Node.js unpacked into the tools folder without authorisation, the CLI installed with it, configured and started";
  },
);

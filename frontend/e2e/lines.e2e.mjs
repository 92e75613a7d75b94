// The lines page in Debian's Chromium at the window's minimum size (768x600),
// through the loopback host over the real back end, against three standalone
// fake relay lines of different speed (TLS, pinned to loopback) and the fake
// platform that holds the key: measure every line and see the fastest marked,
// run a probe with the key and see the recommendation and the chart, then
// make the recommended line the default. KAVEX_SCREENSHOT_LINES=<file> saves
// a picture of the page after the probe.
// Usage: node e2e/lines.e2e.mjs <e2e server> <fake_platform> <fake_relay_line>
import { check, checkAtMinimumSize, pickKey, runPageTest, startFake } from "./server.mjs";

const [serverPath, platformPath, linePath] = process.argv.slice(2);
if (!serverPath || !platformPath || !linePath) {
  console.error("usage: lines.e2e.mjs <server> <fake_platform> <fake_relay_line>");
  process.exit(2);
}

const TOKEN = "e2e-access-token-5e1a90";
const { info: platform } = await startFake(platformPath, ["--token", TOKEN]);
// The secret of the account's key the probe is run with.
const KEY = platform.user_key;
const specs = [
  { id: "main", name: "主线路", host: "line-main.e2e.test", latency: 250, firstDelta: 600 },
  { id: "hk", name: "香港线路", host: "line-hk.e2e.test", latency: 0, firstDelta: 200 },
  { id: "us", name: "美国线路", host: "line-us.e2e.test", latency: 120, firstDelta: 400 },
];
const lines = [];
for (const s of specs) {
  const { info } = await startFake(linePath, [
    "--tls-host", s.host, "--key", KEY, "--latency", String(s.latency), "--first-delta", String(s.firstDelta),
  ]);
  lines.push({ id: s.id, name: s.name, origin: `https://${s.host}:${new URL(info.origin).port}`, ca: info.ca });
}

await runPageTest(
  {
    script: "lines.e2e.mjs",
    env: {
      KAVEX_E2E_PLATFORM: platform.platform,
      KAVEX_E2E_TOKEN: TOKEN,
      KAVEX_E2E_LINES: JSON.stringify(lines.map(({ id, name, origin }) => ({ id, name, origin }))),
      KAVEX_E2E_LINES_CA: lines.map((l) => l.ca).join("\n"),
    },
    browserOptions: { viewport: { width: 768, height: 600 } },
  },
  async ({ page, server }) => {
    const base = server.entryUrl.replace(/#.*$/, "");
    await page.goto(`${base}#/lines`);
    await page.getByRole("heading", { name: "中转线路" }).waitFor();
    const card = (id) => page.locator(`.line-card[data-line="${id}"]`);
    await card("main").getByText("当前默认").waitFor();

    // Measure: every line answers, the one without added latency is fastest.
    await page.getByRole("button", { name: "一键测速" }).click();
    await card("hk").getByText("本次最快").waitFor({ timeout: 30_000 });
    for (const l of lines) await card(l.id).getByText("连接正常").waitFor({ timeout: 30_000 });
    check((await page.getByText("本次最快").count()) === 1, "one line is the fastest");
    await checkAtMinimumSize(page, "lines-measured");

    // Probe with the platform key: the recommendation and the chart.
    await pickKey(page, "选择密钥");
    await page.getByRole("button", { name: "开始实测" }).click();
    await page.getByRole("button", { name: "停止实测" }).waitFor();
    await page.getByText("推荐线路：").waitFor({ timeout: 60_000 });
    const recommended = await page.locator(".probe-result strong").innerText();
    check(recommended === "香港线路", `the fast line is recommended, not ${recommended}`);
    const chart = page.getByRole("img", { name: "各线路首字时间与成功率" });
    await chart.waitFor();
    check((await chart.locator("g[data-line]").count()) === 3, "the chart has a bar per line");
    check((await chart.locator(".chart-best").count()) === 1, "one bar is marked best");
    await checkAtMinimumSize(page, "lines-probed");
    await chart.scrollIntoViewIfNeeded();
    if (process.env.KAVEX_SCREENSHOT_LINES) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT_LINES, fullPage: true });

    // Make it the default: no tool is connected, so it switches at once.
    await card("hk").getByRole("button", { name: "设为默认线路" }).click();
    await page.getByRole("heading", { name: "线路更新完成" }).waitFor({ timeout: 30_000 });
    await page.getByText("已切换到“香港线路”。下次配置工具时将使用此线路。").waitFor();
    await card("hk").getByText("当前默认").waitFor();
    await card("hk").getByRole("button", { name: "正在使用" }).waitFor();
    check((await server.waitForLine("CALL switch_line")).includes('"lineId":"hk"'), "switch_line was called for hk");

    check(!(await page.content()).includes(KEY), "the key text reached the page");
    check(!server.lines.some((l) => l.includes(KEY)), "the key text is in the server's output");
    return "lines measured, probed and switched";
  },
);

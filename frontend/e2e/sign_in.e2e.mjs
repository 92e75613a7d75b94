// Signing in from the welcome page in Debian's Chromium, through the loopback
// host over the real back end, with the fake OpenID Connect provider and the
// fake browser: welcome page, on to the workbench, sign in, the browser comes
// back, the frame shows the account; then sign out. Signed out, connecting a
// tool from its setup view says so and offers the sign-in before anything
// reaches the network. KAVEX_SCREENSHOT=<file> saves a picture of the
// signed-in window (and "-signed-out-setup", the refused connection).
// Usage: node e2e/sign_in.e2e.mjs <e2e server executable> <fake OIDC provider executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, runPageTest, startFake } from "./server.mjs";

const [serverPath, providerPath] = process.argv.slice(2);
if (!serverPath || !providerPath) {
  console.error("usage: sign_in.e2e.mjs <server> <fake OIDC provider>");
  process.exit(2);
}

const CLIENT_ID = "kvx_e2e_desktop";
const { info: providerInfo } = await startFake(providerPath, [
  "--client-id",
  CLIENT_ID,
  "--username",
  "ann",
  "--name",
  "Ann Example",
]);

await runPageTest(
  {
    script: "sign_in.e2e.mjs",
    // A line nothing answers on (nothing here reaches it): with it the server
    // puts Codex and Claude Code on PATH as installed stand-ins.
    env: { KAVEX_E2E_ISSUER: providerInfo.issuer, KAVEX_E2E_CLIENT_ID: CLIENT_ID, KAVEX_E2E_RELAY: "https://relay.e2e.test:9" },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    // The welcome page, without the frame.
    await page.goto(`${server.entryUrl.split("#")[0]}#/onboarding`);
    await page.getByText("专注下一行代码。").waitFor();
    await checkAtMinimumSize(page, "welcome");
    check((await page.getByRole("navigation", { name: "主导航" }).count()) === 0, "no frame on the welcome page");
    await page.getByRole("button", { name: "同意并先逛逛工作台 →" }).click();
    await page.waitForFunction(() => location.hash === "#/overview");
    const accepted = await server.waitForLine("CALL update_settings");
    check(accepted.includes('"disclosure_accepted":true'), `disclosure saved: ${accepted}`);

    // Signed out: the frame offers the sign-in.
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    check((await page.locator(".status-bar").innerText()).includes("账户未登录"), "signed out at first");
    await checkAtMinimumSize(page, "signed-out");
    check(
      (await page.getByLabel("登录入口").inputValue()) === "main",
      "the main sign-in entry is chosen by default",
    );
    // Whichever entry is chosen, the header's selector shows its name whole,
    // at the window's default size and at its minimum; the host is its hover text.
    const entry = page.getByLabel("登录入口");
    const shown = () =>
      entry.evaluate((select) => {
        const option = select.options[select.selectedIndex];
        const style = getComputedStyle(select);
        const probe = document.createElement("span");
        probe.style.cssText = `position:absolute;visibility:hidden;white-space:pre;font:${style.font}`;
        probe.textContent = option.text;
        document.body.append(probe);
        const needed = probe.getBoundingClientRect().width;
        probe.remove();
        // The drop-down arrow is painted in the right padding, beside the text.
        const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { text: option.text, title: select.title, needed, room, arrow: parseFloat(style.paddingRight) };
      });
    const entryIds = await entry.evaluate((select) => [...select.options].map((o) => o.value));
    for (const size of [{ width: 960, height: 640 }, { width: 768, height: 600 }]) {
      await page.setViewportSize(size);
      for (const id of entryIds) {
        await entry.selectOption(id);
        const s = await shown();
        check(s.needed <= s.room, `at ${size.width} px the entry "${s.text}" is cut (${s.needed} of ${s.room} px)`);
        check(s.arrow >= 20, `the arrow has ${s.arrow} px beside the text`);
        check(s.title.startsWith(s.text), `the entry's hover text names it: ${s.title}`);
      }
      await checkAtMinimumSize(page, "signed-out-entry");
    }
    check((await shown()).title.includes(" · "), "the hover text names the entry's host");
    await entry.selectOption("main");
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.getByRole("button", { name: "使用浏览器登录" }).click();
    const login = await server.waitForLine("CALL login");
    check(login === 'CALL login {"route":"main"}', `login arguments: ${login}`);
    const opened = await server.waitForLine("BROWSER ");
    check(opened.startsWith(`BROWSER ${providerInfo.issuer}/connect/authorize?response_type=code`), `browser opened: ${opened}`);

    // The fake browser finished at the provider and came back: signed in.
    await page.locator(".status-bar", { hasText: "已连接 · Ann Example" }).waitFor();
    await page.locator(".account-control", { hasText: "Ann Example" }).waitFor();
    await checkAtMinimumSize(page, "signed-in");
    // At the window's minimum the header has room for the whole name.
    await page.setViewportSize({ width: 768, height: 600 });
    const name = page.locator(".account-control .account-name");
    check(await name.evaluate((el) => el.scrollWidth <= el.clientWidth), "the header cuts the account's name at 768 px");
    await page.setViewportSize({ width: 1200, height: 800 });
    const vault = JSON.parse(readFileSync(join(server.dataDir, "..", "vault.json"), "utf8"));
    check(JSON.stringify(vault).includes("oidc-session"), "the session is in the vault");
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT });

    // Sign out, confirmed.
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByText("退出当前账户？").waitFor();
    await page.getByRole("dialog").getByRole("button", { name: "退出登录" }).click();
    await page.locator(".status-bar", { hasText: "账户未登录" }).waitFor();
    await page.getByRole("button", { name: "使用浏览器登录" }).waitFor();

    // Signed out, "连接" on an installed tool says that nobody is signed in
    // before anything reaches the network (no platform call, no browser),
    // offers the sign-in, and goes on once the browser is back.
    const calls = () => server.lines.filter((l) => l.startsWith("CALL ") || l.startsWith("BROWSER "));
    const since = calls().length;
    await page.getByRole("button", { name: "连接 Claude Code" }).click();
    await page.getByRole("button", { name: "连接 Kavex" }).click();
    const setup = page.locator(".setup-view");
    await setup.getByRole("alert").getByText("尚未登录账户，请先登录后再连接。", { exact: true }).first().waitFor();
    const refused = calls().slice(since);
    check(refused.some((l) => l.startsWith("CALL configure_agent")), `the connection was asked: ${refused.join(" | ")}`);
    check(
      !refused.some((l) => l.startsWith("CALL login") || l.startsWith("BROWSER ") || l.startsWith("CALL refresh_desktop_config")),
      `nothing reached the network before the user chose to sign in: ${refused.join(" | ")}`,
    );
    check(!(await setup.innerText()).includes("无法连接到服务器"), "no network failure is shown");
    await checkAtMinimumSize(page, "signed-out-setup");
    if (process.env.KAVEX_SCREENSHOT)
      await page.screenshot({ path: process.env.KAVEX_SCREENSHOT.replace(/(\.png)?$/, "-signed-out-setup.png") });
    await setup.getByRole("button", { name: "使用浏览器登录" }).click();
    await page.locator(".status-bar", { hasText: "已连接 · Ann Example" }).waitFor();
    const asked = calls().slice(since);
    const configured = asked.findIndex((l) => l.startsWith("CALL configure_agent"));
    const signedIn = asked.findIndex((l) => l.startsWith("CALL login"));
    check(configured >= 0 && signedIn > configured, `the sign-in follows the refusal: ${asked.join(" | ")}`);
    // Signed in, the connection runs again (and ends on this test's unreachable platform).
    await page.getByRole("button", { name: "重试连接" }).waitFor({ timeout: 30_000 });
    check(calls().slice(since).filter((l) => l.startsWith("CALL configure_agent")).length === 2, "connected again after the sign-in");
    await page.getByRole("button", { name: "返回工具" }).first().click();
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "退出登录" }).click();
    await page.locator(".status-bar", { hasText: "账户未登录" }).waitFor();

    // A further client's dialog says that nobody is signed in and offers the sign-in.
    await page.getByRole("button", { name: "配置 API WorkBuddy" }).click();
    const dialog = page.getByRole("dialog", { name: "配置 WorkBuddy" });
    await dialog.getByRole("button", { name: "保存并应用" }).click();
    await dialog.getByText("尚未登录账户，请先登录后再连接。", { exact: true }).first().waitFor();
    const refusal = await dialog.getByRole("alert").innerText();
    check(!refusal.includes("安装"), `the refusal does not speak of installing: ${refusal}`);
    await checkAtMinimumSize(page, "signed-out-connect");
    await dialog.getByRole("button", { name: "使用浏览器登录" }).click();
    await page.locator(".status-bar", { hasText: "已连接 · Ann Example" }).waitFor();
    await dialog.getByText("尚未登录账户，请先登录后再连接。", { exact: true }).first().waitFor({ state: "detached" });
    return "sign-in page test: welcome page, browser sign-in, account shown, signed out, connecting signed out asks for the sign-in";
  },
);

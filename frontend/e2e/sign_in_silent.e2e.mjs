// A sign-in whose server takes the request and closes without a byte of
// answer, in Debian's Chromium at the window's default size (960x640) and at
// its minimum (768x600), through the loopback host over the real back end:
// the notice says what the server did, by the cause the back end names (no
// "server error"), and what to do, and so does the account page's banner for
// its own sign-in (at 768x600); no browser is opened.
// KAVEX_SCREENSHOT=<file> saves a picture of the notice ("-min" at 768x600,
// "-account" of the account page).
// Usage: node e2e/sign_in_silent.e2e.mjs <e2e server executable>
import { createServer } from "node:net";
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, runPageTest } from "./server.mjs";

const VIEWPORT = { width: 960, height: 640 };

// Reads whatever comes and closes without a byte of answer.
const silent = createServer((socket) => {
  socket.on("data", () => socket.destroy());
  socket.on("error", () => {});
});
await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
process.on("exit", () => silent.close());
const host = `127.0.0.1:${silent.address().port}`;

await runPageTest(
  {
    script: "sign_in_silent.e2e.mjs",
    env: { KAVEX_E2E_ISSUER: `http://${host}`, KAVEX_E2E_CLIENT_ID: "kvx_e2e_desktop" },
    browserOptions: { viewport: VIEWPORT },
  },
  async ({ page, server }) => {
    await page.goto(`${server.entryUrl.split("#")[0]}#/overview`);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "使用浏览器登录" }).click();
    await server.waitForLine("CALL login");
    const notice = page.locator(".toast").filter({ hasText: "登录未开始" });
    await notice.waitFor();
    const text = await notice.innerText();
    check(
      text ===
        `登录未开始：${host} 接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。也可以换一个登录入口。`,
      `the notice: ${text}`,
    );
    check(!text.includes("服务器返回了错误"), "a closed connection is called a server error");
    check(!server.lines.some((l) => l.startsWith("BROWSER ")), "a browser was opened");
    const shot = process.env.KAVEX_SCREENSHOT;
    if (shot) {
      await page.screenshot({ path: shot });
      await page.setViewportSize(MINIMUM_VIEWPORT);
      await page.screenshot({ path: shot.replace(/(\.png)?$/, "-min.png") });
      await page.setViewportSize(VIEWPORT);
    }
    await checkAtMinimumSize(page, "sign-in-silent");
    // The sign-in can be asked for again at once.
    await page.getByRole("button", { name: "使用浏览器登录" }).and(page.locator(":enabled")).waitFor();

    // The account page's own sign-in says the same by the same cause, in its
    // banner; the system's words stay in the closed details.
    await page.setViewportSize(MINIMUM_VIEWPORT);
    await page.goto(`${server.entryUrl.split("#")[0]}#/account`);
    await page.getByRole("button", { name: "使用系统浏览器登录" }).click();
    const banner = page.locator(".account-page").getByRole("alert");
    await banner.waitFor();
    const headline = await banner.locator("strong").innerText();
    check(headline === `${host} 接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。`, `the account page's headline: ${headline}`);
    check(!(await banner.innerText()).includes("服务器返回了错误"), "the account page calls a closed connection a server error");
    check(!(await banner.locator("details").evaluate((d) => d.open)), "the technical details are closed");
    const details = await banner.locator("details code").textContent();
    check(/^API_ERROR · Server returned nothing/.test(details), `the account page's details: ${details}`);
    if (shot) await page.screenshot({ path: shot.replace(/(\.png)?$/, "-account.png") });
    await checkAtMinimumSize(page, "sign-in-silent-account");
    check(!server.lines.some((l) => l.startsWith("BROWSER ")), "a browser was opened");
    return "silent sign-in: the notice and the account page say the server closed without an answer, not that it gave an error";
  },
);

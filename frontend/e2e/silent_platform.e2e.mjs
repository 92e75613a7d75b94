// The platform key page against a platform that takes each request and
// answers nothing (it closes the connection), in Debian's Chromium at
// 1280x800 and at the window's minimum size (768x600), through the loopback
// host over the real back end with a stored session: the banner's bold line
// says in the user's words that the server could not be used, and the
// system library's own text ("Server returned nothing …") stays in technical
// details that are closed until asked for, and shows when they are opened.
// KAVEX_SCREENSHOT_SILENT=<file> saves a picture ("-open" with the details open).
// Usage: node e2e/silent_platform.e2e.mjs <e2e server executable>
import { createServer } from "node:net";
import { check, checkAtMinimumSize, checkNoEnglish, runPageTest } from "./server.mjs";

// Reads whatever comes and closes without a byte of answer.
const silent = createServer((socket) => {
  socket.on("data", () => socket.destroy());
  socket.on("error", () => {});
});
await new Promise((resolve) => silent.listen(0, "127.0.0.1", resolve));
process.on("exit", () => silent.close());
const origin = `http://127.0.0.1:${silent.address().port}`;

await runPageTest(
  {
    script: "silent_platform.e2e.mjs",
    env: { KAVEX_E2E_PLATFORM: origin, KAVEX_E2E_TOKEN: "e2e-access-token-silent" },
    browserOptions: { viewport: { width: 1280, height: 800 } },
  },
  async ({ page, server }) => {
    await page.goto(server.entryUrl.replace(/#.*$/, "") + "#/keys/legacy");
    const main = page.locator("main");
    await main.getByRole("heading", { name: "平台密钥" }).waitFor();
    const banner = main.getByRole("alert").first();
    await banner.locator("strong").waitFor();
    const details = banner.locator("details");
    check(!(await details.evaluate((d) => d.open)), "the technical details are closed");
    await checkNoEnglish(main, "the key page");
    await checkAtMinimumSize(page, "silent-platform-keys");
    const shot = process.env.KAVEX_SCREENSHOT_SILENT;
    if (shot) await page.screenshot({ path: shot });
    // Asked for, the details hold the code and the library's own text.
    await details.locator("summary").click();
    const technical = await details.locator("code").innerText();
    check(/^[A-Z_]+ · .*Server returned nothing/.test(technical), `the details: ${technical}`);
    if (shot) await page.screenshot({ path: shot.replace(/(\.png)?$/, "-open.png") });
    check(server.lines.some((l) => l.startsWith("CALL list_user_keys")), "the page asked for the keys");
    return `silent platform: the key page says "${await banner.locator("strong").innerText()}", the library's words only in its closed details`;
  },
);

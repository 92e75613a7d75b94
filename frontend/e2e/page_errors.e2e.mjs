// Failures of the page's own code, in Debian's Chromium at the window's
// default size (960x640) and at its minimum (768x600), through the loopback
// host over the real back end: an error thrown that nothing handled and a
// rejected promise nobody awaited are said in Chinese over the page, which
// goes on, with a reload offered; a page that cannot draw (here the lazy
// pages' script refused by the network) shows what happened and the reload
// instead of a blank window, and the reload brings the page back whole.
// KAVEX_SCREENSHOT_PAGE_ERRORS=<folder> saves a picture of each ("note",
// "failure", each also "-min").
// Usage: node e2e/page_errors.e2e.mjs <e2e server executable>
import { join } from "node:path";
import { MINIMUM_VIEWPORT, check, checkAtMinimumSize, checkNoEnglish, runPageTest, withPageErrorsExpected } from "./server.mjs";

const VIEWPORT = { width: 960, height: 640 };
const NOTE = "页面出现了错误，部分内容可能不再更新。";
const FAILURE = "页面出现错误，无法继续显示";

const shoot = async (page, name) => {
  const folder = process.env.KAVEX_SCREENSHOT_PAGE_ERRORS;
  if (!folder) return;
  await page.screenshot({ path: join(folder, `${name}.png`) });
  await page.setViewportSize(MINIMUM_VIEWPORT);
  await page.screenshot({ path: join(folder, `${name}-min.png`) });
  await page.setViewportSize(VIEWPORT);
};

await runPageTest({ script: "page_errors.e2e.mjs", browserOptions: { viewport: VIEWPORT } }, async ({ page, server }) => {
  const nav = page.getByRole("navigation", { name: "主导航" });
  await page.goto(server.entryUrl);
  await nav.waitFor();

  await withPageErrorsExpected(page, async () => {
    // A thrown error nothing caught: the note, over a page that still works.
    await page.evaluate(() => setTimeout(() => {
      throw new Error("render step failed");
    }));
    const note = page.getByRole("alert").filter({ hasText: NOTE });
    await note.waitFor();
    await note.getByText("重新加载页面即可继续：数据保存在程序中，正在进行的操作也会继续。").waitFor();
    check(await note.getByRole("button", { name: "重新加载页面" }).isVisible(), "the note offers the reload");
    // The error's own text stays in the closed details.
    await checkNoEnglish(note, "the page error note");
    check((await note.locator("details code").textContent()) === "render step failed", "the details hold the error");
    await checkAtMinimumSize(page, "page-errors-note");
    await shoot(page, "note");
    await note.getByRole("button", { name: "关闭" }).click();
    await note.waitFor({ state: "detached" });
    // (Not one of the pages loaded on their first visit: the reload below comes back to it.)
    await nav.getByRole("button", { name: "线路", exact: true }).click();
    await page.locator("nav.frame-nav [aria-current=page]", { hasText: "线路" }).waitFor();

    // A promise nobody awaited: the same note; its reload brings the page back without it.
    await page.evaluate(() => {
      void Promise.reject(new Error("lost promise"));
    });
    await note.waitFor();
    await Promise.all([page.waitForEvent("load"), note.getByRole("button", { name: "重新加载页面" }).click()]);
    await nav.waitFor();
    check((await page.getByText(NOTE).count()) === 0, "the reloaded page has no note");

    // A page that cannot draw: the lazy pages' script does not come.
    const started = new Set(await page.evaluate(() => [...document.scripts].map((s) => s.src).filter(Boolean)));
    const refuse = (route) => (started.has(route.request().url()) ? route.continue() : route.abort());
    await page.route(/\.js(\?.*)?$/, refuse);
    await nav.getByRole("button", { name: "资源库", exact: true }).click();
    const failure = page.getByRole("alert").filter({ has: page.getByRole("heading", { name: FAILURE }) });
    await failure.waitFor();
    await failure.getByText("重新加载页面即可继续：数据保存在程序中，正在进行的操作也会继续。").waitFor();
    await checkNoEnglish(failure, "the page failure");
    await checkAtMinimumSize(page, "page-errors-failure");
    await shoot(page, "failure");
    await page.unroute(/\.js(\?.*)?$/, refuse);
    await Promise.all([page.waitForEvent("load"), failure.getByRole("button", { name: "重新加载页面" }).click()]);
  });
  // Whole again: the library opens.
  await nav.waitFor();
  await nav.getByRole("button", { name: "资源库", exact: true }).click();
  await page.locator("nav.frame-nav [aria-current=page]", { hasText: "资源库" }).waitFor();
  check((await page.getByRole("heading", { name: FAILURE }).count()) === 0, "the failure view is gone");
  return "page errors: said with the reload, and the page comes back";
});

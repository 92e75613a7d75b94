// A provider with a 222-character name, in Debian's Chromium at the window's
// minimum size (768x600), through the loopback host over the real back end,
// on every page that lists providers: the access configuration page (its
// provider cards, the provider in use, the connection mode's default and its
// route members, the preview's two columns) and the tool's own page (the
// provider it is connected to), and a confirmation that names the provider
// in its sentence. No page grows wider
// than the window; the long name is cut with "…" and its whole text is the
// tooltip (the `title`) of what shows it.
// KAVEX_SCREENSHOT_NAMES=<file> saves a picture of each ("-access", "-confirm", "-preview", "-tool").
// Usage: node e2e/provider_names.e2e.mjs <e2e server executable> <fake_model_provider executable>
import { check, checkAtMinimumSize, MINIMUM_VIEWPORT, runPageTest, startFake } from "./server.mjs";

const [serverPath, fakePath] = process.argv.slice(2);
if (!serverPath || !fakePath) {
  console.error("usage: provider_names.e2e.mjs <server> <fake_model_provider>");
  process.exit(2);
}
const { info } = await startFake(fakePath);

// 222 characters, with no place to break a line.
const NAME = `团队网关${"OpenAICompatibleGateway".repeat(9)}${"X".repeat(11)}`;
if ([...NAME].length !== 222) throw new Error(`the name has ${[...NAME].length} characters`);
const shot = (suffix) => process.env.KAVEX_SCREENSHOT_NAMES?.replace(/(\.png)?$/, `${suffix}.png`);

// Every element whose own text shows the long name (whole or cut), and what
// of it is seen: whether its text is cut with "…" or clipped by an ellipsis,
// whether the whole name is its tooltip, and whether it reaches past the window.
async function shownNames(page, scope) {
  return page.evaluate(
    ({ name, scope }) => {
      const head = name.slice(0, 12);
      const root = document.querySelector(scope) ?? document.body;
      const found = [];
      for (const el of root.querySelectorAll("*")) {
        const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("");
        if (!own.includes(head)) continue;
        const style = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        const clipped = style.textOverflow === "ellipsis" && el.scrollWidth > el.clientWidth;
        const tip = el.closest("[title]")?.getAttribute("title") ?? el.parentElement?.closest("[title]")?.getAttribute("title") ?? "";
        found.push({
          tag: el.tagName,
          whole: own.includes(name),
          cut: own.includes("…") || clipped,
          tip: tip.includes(name),
          right: Math.round(box.right),
        });
      }
      return found;
    },
    { name: NAME, scope },
  );
}

function checkNames(found, label) {
  check(found.length > 0, `${label}: the long name is nowhere`);
  for (const f of found) {
    check(f.cut, `${label}: ${f.tag} shows the whole long name uncut`);
    check(f.tip, `${label}: ${f.tag} has not the whole name as its tooltip`);
    if (f.tag !== "OPTION") check(f.right <= MINIMUM_VIEWPORT.width, `${label}: ${f.tag} reaches ${f.right} px`);
  }
}

// The page and everything in the main area fit the window.
async function checkFits(page, label) {
  const wide = await page.evaluate((width) => {
    const out = [];
    if (document.documentElement.scrollWidth > width) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    for (const el of document.querySelectorAll("main *")) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > width + 1 && !el.closest("pre, .diff-text, [data-scrolls]")) {
        out.push(`${el.tagName}.${el.className} reaches ${Math.round(r.right)} px`);
        if (out.length > 4) break;
      }
    }
    return out;
  }, MINIMUM_VIEWPORT.width);
  check(wide.length === 0, `${label}: ${wide.join("; ")}`);
}

await runPageTest(
  {
    script: "provider_names.e2e.mjs",
    env: { KAVEX_E2E_MODE_PROVIDER: info.base_url, KAVEX_E2E_MODE_PROVIDER_NAME: NAME },
    browserOptions: { viewport: MINIMUM_VIEWPORT },
  },
  async ({ page, server }) => {
    const base = server.entryUrl.replace(/#.*$/, "");

    // The access configuration page: the cards, then the long-named one in use.
    await page.goto(`${base}#/keys?client=codex&section=direct`);
    const card = page.getByRole("region", { name: NAME });
    await card.waitFor();
    await card.getByRole("button", { name: "启用" }).click();
    await card.getByRole("button", { name: "使用中" }).waitFor();
    await page.getByRole("region", { name: "当前实际接入" }).getByText(NAME.slice(0, 12)).waitFor();
    checkNames(await shownNames(page, ".access-providers"), "provider cards");
    checkNames(await shownNames(page, ".access-current"), "the provider in use");
    await card.scrollIntoViewIfNeeded();
    if (shot("-access")) await page.screenshot({ path: shot("-access") });

    // A confirmation names the provider in its sentence: cut there too, the
    // whole name in its tooltip, nothing wider than the dialog.
    await card.getByRole("button", { name: `更多操作 ${NAME}` }).click();
    await card.getByRole("menuitem", { name: "恢复接入前配置" }).click();
    const confirm = page.getByRole("dialog", { name: "恢复接入前配置" });
    await confirm.getByText(/^确认恢复「/).waitFor();
    checkNames(await shownNames(page, "[role=dialog]"), "the confirmation");
    const spill = await confirm.evaluate((d) =>
      [d, ...d.querySelectorAll("*")].filter((e) => e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== "visible").map((e) => e.className),
    );
    check(spill.length === 0, `the confirmation scrolls sideways: ${spill.join(", ")}`);
    await checkFits(page, "the confirmation");
    if (shot("-confirm")) await page.screenshot({ path: shot("-confirm") });
    await confirm.getByRole("button", { name: "取消" }).click();

    // The connection mode: the long name as the default, routed with the other.
    const panel = page.getByRole("region", { name: "接入模式" });
    await panel.getByLabel("经本地代理路由").check();
    await panel.getByLabel("默认服务商").selectOption("cx2");
    const chosen = await panel.getByLabel("默认服务商").evaluate((s) => ({ title: s.title, text: s.selectedOptions[0].textContent }));
    check(chosen.title.includes(NAME) && chosen.text.includes("…"), `the default provider: ${JSON.stringify(chosen)}`);
    checkNames(await shownNames(page, ".mode-panel"), "the connection mode");
    await panel.getByRole("button", { name: "预览变更" }).click();
    await panel.getByRole("heading", { name: "预览变更" }).waitFor();
    await checkFits(page, "the mode's preview");
    const after = await panel.getByText("变更后").first().evaluate((el) => Math.round(el.getBoundingClientRect().right));
    check(after <= MINIMUM_VIEWPORT.width, `变更后 reaches ${after} px`);
    if (shot("-preview")) await page.screenshot({ path: shot("-preview") });
    await checkAtMinimumSize(page, "provider-names-mode");
    await panel.getByRole("button", { name: "取消" }).click();

    // The tool's own page names the provider it is connected to.
    await page.goto(`${base}#/tools/codex`);
    const current = page.getByRole("region", { name: "当前接入" });
    await current.getByText("已配置 API").waitFor();
    checkNames(await shownNames(page, ".tool-detail"), "the tool's page");
    await checkFits(page, "the tool's page");
    await current.scrollIntoViewIfNeeded();
    if (shot("-tool")) await page.screenshot({ path: shot("-tool") });

    return "a 222-character provider name: cut with its whole text in a tooltip on every page that lists it, no page wider than the window";
  },
);

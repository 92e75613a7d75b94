// The resource library's long lists beside the sessions list, in Debian's
// Chromium through the loopback host over the real back end: 500 prompts and
// 100 skills against 500 chat sessions. For each list it measures, over
// several rounds, the time from the click that opens it to the first frame
// that shows its rows (and, of that, the part after the list's answer came
// in: the page's own work), and the time from a search keystroke to the
// frame that shows the filtered rows. It reports medians and the ratio to
// the sessions list; it gates nothing.
// Usage: node bench/resource_lists_bench.mjs <e2e server executable> [rounds]
// (run from frontend/, or through `ninja bench_resource_lists`).
import { launchChromium } from "../frontend/e2e/chromium.mjs";
import { startE2eServer } from "../frontend/e2e/server.mjs";

const [serverPath, roundsText] = process.argv.slice(2);
if (!serverPath) {
  console.error("usage: resource_lists_bench.mjs <e2e server> [rounds]");
  process.exit(2);
}
const ROUNDS = Number(roundsText ?? 9);

const server = startE2eServer(serverPath, { KAVEX_E2E_RESOURCES: "many" });
await server.ready;
const browser = await launchChromium({ viewport: { width: 1200, height: 800 } });
const page = await browser.context.newPage();
page.setDefaultTimeout(120_000);
await page.goto(server.entryUrl);
await page.getByRole("navigation", { name: "主导航" }).waitFor();

// In the page: clicks what `open` names, waits for a row of `rows`, then for
// the frame after; gives the whole time and the time since `call` answered.
async function timeOpen(open, call, rows) {
  return page.evaluate(
    async ({ open, call, rows }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      performance.clearResourceTimings();
      const start = performance.now();
      const target = open.startsWith("text=")
        ? [...document.querySelectorAll('nav[aria-label="主导航"] button')].find((b) => b.textContent.trim() === open.slice(5))
        : document.querySelector(open);
      target.click();
      while (!document.querySelector(rows)) await new Promise((r) => requestAnimationFrame(r));
      await frame();
      const end = performance.now();
      const answered = performance.getEntriesByType("resource").filter((e) => e.name.includes(`/ipc/${call}`)).at(-1);
      return { total: end - start, page: answered ? end - answered.responseEnd : NaN, shown: document.querySelectorAll(rows).length };
    },
    { open, call, rows },
  );
}

// In the page: types `text` into the search field and waits for the frame
// that shows the filtered rows (once the list's count says so).
async function timeFilter(field, text, count) {
  return page.evaluate(
    async ({ field, text, count }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const input = document.querySelector(field);
      const before = document.querySelector(count)?.textContent;
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const start = performance.now();
      setter.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      while (document.querySelector(count)?.textContent === before) await new Promise((r) => requestAnimationFrame(r));
      await frame();
      return performance.now() - start;
    },
    { field, text, count },
  );
}

const lists = {
  sessions: {
    away: "#/overview",
    ready: 'nav[aria-label="主导航"]',
    open: "text=会话",
    call: "list_local_sessions",
    rows: ".session-list .session-row",
    field: ".session-filters input[type=search]",
    count: ".session-count",
    query: "会话 4",
  },
  prompts: {
    away: "#/tools/resources?tab=mcp",
    ready: '[aria-label="MCP 服务器"] .empty-state, [aria-label="MCP 服务器列表"]',
    open: "#resources-tab-prompts",
    call: "list_local_prompts",
    rows: '[aria-label="提示词列表"] [role="listitem"]',
    field: 'input[aria-label="搜索提示词"]',
    count: ".resource-count",
    query: "提示词 4",
  },
  skills: {
    away: "#/tools/resources?tab=mcp",
    ready: '[aria-label="MCP 服务器"] .empty-state, [aria-label="MCP 服务器列表"]',
    open: "#resources-tab-skills",
    call: "list_local_skills",
    rows: '[aria-label="技能列表"] [role="listitem"]',
    field: 'input[aria-label="搜索技能"]',
    count: ".resource-count",
    query: "技能 4",
  },
};

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
};
const results = {};
try {
  // The first round of each loads what is loaded once (the sessions page's script) and is not counted.
  for (let round = 0; round <= ROUNDS; round++) {
    for (const [name, list] of Object.entries(lists)) {
      await page.evaluate((hash) => (location.hash = hash), list.away);
      await page.locator(list.ready).first().waitFor();
      const opened = await timeOpen(list.open, list.call, list.rows);
      const filtered = await timeFilter(list.field, list.query, list.count);
      await timeFilter(list.field, "", list.count);
      if (round === 0) continue;
      (results[name] ??= { total: [], page: [], filter: [], shown: opened.shown }).total.push(opened.total);
      results[name].page.push(opened.page);
      results[name].filter.push(filtered);
    }
  }
  const base = results.sessions;
  console.log(`${ROUNDS} rounds, medians in ms (ratio to the sessions list)`);
  console.log("list        rows drawn   click→rows   of it the page's work   search keystroke→rows");
  for (const [name, r] of Object.entries(results)) {
    const cell = (key) => {
      const m = median(r[key]);
      return `${m.toFixed(1)} (${(m / median(base[key])).toFixed(2)}×)`;
    };
    console.log(`${name.padEnd(12)}${String(r.shown).padEnd(13)}${cell("total").padEnd(13)}${cell("page").padEnd(24)}${cell("filter")}`);
  }
} finally {
  await browser.close();
  await server.stop();
}

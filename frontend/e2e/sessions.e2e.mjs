// The sessions page in Debian's Chromium, through the loopback host over the
// real back end, on a temp home with sessions of Codex, Claude Code, Gemini
// CLI and OpenCode (database and JSON storage): list, filter, open, page,
// export and delete. KAVEX_SCREENSHOT=<file> also saves a picture of the list.
// Usage: node e2e/sessions.e2e.mjs <e2e server executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, runPageTest } from "./server.mjs";

await runPageTest(
  {
    script: "sessions.e2e.mjs",
    env: { KAVEX_E2E_SESSIONS: "1" },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const { lines, waitForLine } = server;
    await page.goto(server.entryUrl);
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    await page.getByRole("button", { name: "会话", exact: true }).click();
    await page.locator(".session-count", { hasText: "6 个会话" }).waitFor();
    for (const title of ["修复构建", "问候", "列出文件", "新会话", "旧会话", "长对话"])
      await page.getByRole("listitem", { name: new RegExp(title) }).first().waitFor();
    if (process.env.KAVEX_SCREENSHOT) await page.screenshot({ path: process.env.KAVEX_SCREENSHOT });
    await checkAtMinimumSize(page, "sessions-list");

    // Filter by client, then by text.
    await page.getByLabel("客户端").selectOption("gemini");
    await page.locator(".session-count", { hasText: "1 个会话" }).waitFor();
    await page.getByLabel("客户端").selectOption("all");
    await page.getByLabel("搜索会话").fill("/work/oc");
    await page.locator(".session-count", { hasText: "1 个会话" }).waitFor();
    await page.getByLabel("搜索会话").fill("");

    // Open the long session and page through it.
    await page.getByRole("listitem", { name: /长对话/ }).click();
    await page.getByText("已加载 100 / 151 条记录").waitFor();
    check((await waitForLine("CALL read_local_session")).includes('"offset":0,"limit":100'), "first page read");
    await page.getByRole("button", { name: "加载更多消息" }).click();
    await page.getByText("已加载 151 / 151 条记录").waitFor();
    await checkAtMinimumSize(page, "session-open");
    check(lines.some((l) => l.startsWith("CALL read_local_session") && l.includes('"offset":100')), "second page read");
    check((await page.getByRole("button", { name: "加载更多消息" }).count()) === 0, "no more pages");

    // Export it: the recorded dialog answers, the file is written.
    await page.getByRole("button", { name: "导出 Markdown" }).click();
    await waitForLine("SAVE_DIALOG 导出会话 Markdown");
    await page.getByText(/已导出到 .*session\.md/).waitFor();
    const exported = readFileSync(join(server.dataDir, "..", "exports", "session.md"), "utf8");
    check(exported.startsWith("# 长对话\n\n客户端：claude\n\n项目：/work/long\n"), `export text: ${exported.slice(0, 60)}`);
    check(exported.includes("    第 149 条\n"), "export holds the last message");

    // Back to the list; open the OpenCode database session and delete it.
    await page.getByRole("button", { name: "‹ 返回会话列表" }).click();
    await page.getByRole("listitem", { name: /新会话/ }).click();
    await page.getByText("已加载 2 / 2 条记录").waitFor();
    await page.getByText("管理会话").click();
    await page.getByRole("button", { name: "删除会话" }).click();
    await page.getByText("这会从 OpenCode 数据库删除所选会话及其消息记录；其他会话会保留。").waitFor();
    await page.getByRole("button", { name: "确认删除" }).click();
    await page.getByText("所选会话已删除，其他会话、关联目录及文件均保留。").waitFor();
    const del = await waitForLine("CALL delete_local_session");
    check(/"revision":"[0-9a-f]{64}"/.test(del), `delete sends the revision: ${del}`);
    await page.locator(".session-count", { hasText: "5 个会话" }).waitFor();
    check((await page.getByRole("listitem", { name: /新会话/ }).count()) === 0, "the deleted session is gone");
    return "sessions page test: listed, filtered, paged, exported and deleted through the back end";
  },
);

// The resource library's prompt tab in Debian's Chromium through the loopback
// host over the real back end, on a temp home whose Codex has an AGENTS.md of
// its own: the clients' prompt files shown, Codex's imported, a new Claude
// Code prompt saved and enabled into CLAUDE.md, a second one refused while
// the first is on (as the library words it), the first disabled (CLAUDE.md
// gone again, as before), and an imported prompt enabled over AGENTS.md and
// disabled to its bytes; then filtered, edited and deleted; at last a Latin-1
// AGENTS.md shown as unreadable beside the listed prompts, and one the user
// may not read (the system's words in the details). Also at 768x600.
// KAVEX_SCREENSHOT_RESOURCES=<folder> saves "prompts.png" there.
// Usage: node e2e/resources_prompts.e2e.mjs <e2e server executable>
import { chmodSync, readFileSync, writeFileSync } from "node:fs";
import { check, checkAtMinimumSize, runPageTest } from "./server.mjs";
import { bytesOf, checkLibraryRoad, homeFile, openResourceLibrary, shoot } from "./resources.mjs";

await runPageTest(
  {
    script: "resources_prompts.e2e.mjs",
    env: { KAVEX_E2E_RESOURCES: "sample" },
    // Held by permissions as a user's process is, so that a file can be unreadable.
    asUser: true,
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const agents = homeFile(server, ".codex", "AGENTS.md");
    const claudeMd = homeFile(server, ".claude", "CLAUDE.md");
    const agentsBefore = bytesOf(agents);
    const from = server.lines.length;
    await openResourceLibrary(page, server, "提示词");
    const tab = page.getByRole("region", { name: "提示词" });
    await tab.getByText("还没有提示词").waitFor();
    const files = tab.getByRole("list", { name: "客户端提示词文件" });
    const codexFile = files.getByRole("listitem").filter({ hasText: "Codex · AGENTS.md" });
    await codexFile.getByText("有内容").waitFor();
    check(await files.getByRole("listitem").filter({ hasText: "Claude Code CLI · CLAUDE.md" }).getByRole("button").isDisabled(), "nothing to import from a missing file");

    // Codex's current file becomes a disabled prompt; the file stays.
    await codexFile.getByRole("button", { name: "导入当前内容" }).click();
    await page.getByText("已导入 Codex 当前的 AGENTS.md，新提示词未启用。").waitFor();
    const row = (name) => tab.getByRole("listitem", { name });
    await row("当前 Codex 提示词（Codex）").getByText("未启用").waitFor();

    // A new prompt for Claude Code, enabled into CLAUDE.md.
    const add = async (name, content) => {
      await tab.getByRole("button", { name: "新建提示词" }).click();
      const dialog = page.getByRole("dialog", { name: "新建提示词" });
      await dialog.getByLabel("客户端").selectOption("claude");
      await dialog.getByLabel("名称").fill(name);
      await dialog.getByLabel("说明").fill(`${name}的说明`);
      await dialog.getByLabel("内容").fill(content);
      await dialog.getByRole("button", { name: "保存" }).click();
      await page.getByText(`已保存“${name}”。`).waitFor();
    };
    await add("回复风格", "请用简体中文回答，先给结论。\n");
    await add("发布说明", "写发布说明时列出破坏性变更。\n");
    check(bytesOf(claudeMd) === null, "saving writes no client file");
    await row("回复风格（Claude Code CLI）").getByRole("button", { name: "启用" }).click();
    await page.getByText("已启用“回复风格”，写入 Claude Code CLI 的 CLAUDE.md。").waitFor();
    check(readFileSync(claudeMd, "utf8") === "请用简体中文回答，先给结论。\n", "CLAUDE.md holds the prompt");
    await row("回复风格（Claude Code CLI）").getByText("已启用").waitFor();
    check((await row("回复风格（Claude Code CLI）").getByRole("button", { name: "编辑" }).count()) === 0, "an enabled prompt is not edited");

    // One enabled prompt per client: the library's refusal is shown.
    await row("发布说明（Claude Code CLI）").getByRole("button", { name: "启用" }).click();
    await tab.getByText("此客户端已有启用的提示词，请先停用再切换。").waitFor();
    await shoot(page, "prompts");
    await checkAtMinimumSize(page, "resources-prompts");
    await row("回复风格（Claude Code CLI）").getByRole("button", { name: "停用" }).click();
    await page.getByText("已停用“回复风格”，CLAUDE.md 已恢复原内容。").waitFor();
    check(bytesOf(claudeMd) === null, "CLAUDE.md is gone again, as before");

    // The imported prompt over Codex's own AGENTS.md, and back to its bytes.
    await row("当前 Codex 提示词（Codex）").getByRole("button", { name: "启用" }).click();
    await page.getByText(/^已启用“当前 codex 提示词”/).waitFor();
    check(bytesOf(agents).equals(agentsBefore), "the imported text is the file's own");
    await row("当前 Codex 提示词（Codex）").getByRole("button", { name: "停用" }).click();
    await page.getByText(/^已停用“当前 codex 提示词”/).waitFor();
    check(bytesOf(agents).equals(agentsBefore), "AGENTS.md keeps its bytes");

    // Filter and search, view, edit and delete.
    await tab.getByLabel("按客户端筛选").selectOption("codex");
    await tab.getByText("1 / 3 个").waitFor();
    await tab.getByLabel("按客户端筛选").selectOption("all");
    await tab.getByLabel("搜索提示词").fill("发布");
    await tab.getByText("1 / 3 个").waitFor();
    await row("发布说明（Claude Code CLI）").getByRole("button", { name: "查看" }).click();
    const drawer = page.getByRole("dialog", { name: "发布说明" });
    await drawer.getByText("写发布说明时列出破坏性变更。").waitFor();
    await drawer.getByRole("button", { name: "关闭" }).click();
    await row("发布说明（Claude Code CLI）").getByRole("button", { name: "编辑" }).click();
    const editor = page.getByRole("dialog", { name: "编辑提示词" });
    check(await editor.getByLabel("客户端").isDisabled(), "a prompt keeps its client");
    await editor.getByLabel("名称").fill("发布说明（英文）");
    await editor.getByRole("button", { name: "保存" }).click();
    await page.getByText("已保存“发布说明（英文）”。").waitFor();
    const save = server.lines.filter((l) => l.startsWith("CALL save_local_prompt")).at(-1);
    check(/"expected_revision":"[^"]+"/.test(save) && /"id":"prompt-[0-9a-f]{12}"/.test(save), `an edit names its prompt and revision: ${save}`);
    await tab.getByLabel("搜索提示词").fill("");
    await row("发布说明（英文）（Claude Code CLI）").getByRole("button", { name: "删除" }).click();
    await page.getByRole("dialog", { name: "删除提示词" }).getByRole("button", { name: "删除" }).click();
    await page.getByText("已删除“发布说明（英文）”。").waitFor();
    await tab.getByText("共 2 个").waitFor();

    // A Codex AGENTS.md in Latin-1 hides nothing: the prompts stay listed and
    // that file is named as unreadable, with its path and what to do.
    writeFileSync(agents, Buffer.from("R\xe9ponds en fran\xe7ais.\n", "latin1"));
    await tab.getByRole("button", { name: "刷新" }).click();
    await codexFile.getByText("无法读取", { exact: true }).waitFor();
    await codexFile
      .getByText(`无法读取 ${agents}：提示词文件必须为 UTF-8。请用文本编辑器把它另存为 UTF-8 编码，然后刷新。`, { exact: true })
      .waitFor();
    await tab.getByText("共 2 个").waitFor();
    await row("当前 Codex 提示词（Codex）").waitFor();
    check(await codexFile.getByRole("button", { name: "导入当前内容" }).isDisabled(), "nothing to import from an unreadable file");
    check((await tab.getByRole("alert").count()) === 0, "the listing itself is not refused");
    await shoot(page, "prompts-unreadable");
    await checkAtMinimumSize(page, "resources-prompts-unreadable");

    // One the system will not let the user read: what to do in words, the
    // system's own words only in the closed details under them.
    chmodSync(agents, 0o000);
    await tab.getByRole("button", { name: "刷新" }).click();
    const denied = codexFile.locator(".prompt-file-error");
    await denied.getByText(`无法读取 ${agents}。请确认当前用户可以读取它，然后刷新。`, { exact: true }).waitFor();
    check(!(await denied.locator("details").evaluate((d) => d.open)), "the system's words are closed away");
    const said = await denied.locator("details code").textContent();
    check(/^\S.* \(os error 13\)$/.test(said), `the details hold the system's words: ${said}`);
    check(!(await denied.innerText()).includes("os error"), "the system's words are in the row's sentence");
    await shoot(page, "prompts-denied");
    chmodSync(agents, 0o644);
    writeFileSync(agents, agentsBefore);
    await tab.getByRole("button", { name: "刷新" }).click();
    await codexFile.getByText("有内容").waitFor();
    checkLibraryRoad(server, from);
    return "resource library prompt tab: imported, enabled into CLAUDE.md, one per client, disabled back, filtered, edited, deleted, an unreadable file named";
  },
);

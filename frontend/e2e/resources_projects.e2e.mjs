// The resource library's project tab in Debian's Chromium through the
// loopback host over the real back end, on a temp home whose Codex has an MCP
// server of its own: the server (and Claude Code's skill folder) taken into
// the library, a project saved from the folder dialog with a snapshot of what
// is on now, the server disabled, the snapshot applied (the server enabled
// again, each step shown with its client and resource named, the skill whose
// client copy differs counted apart as needing attention), a
// relative folder refused as the library words it, a project without a
// snapshot that cannot be applied, a rename that keeps the snapshot, and a
// removal. Also at 768x600.
// KAVEX_SCREENSHOT_RESOURCES=<folder> saves "projects.png" and "projects-applied.png" there.
// Usage: node e2e/resources_projects.e2e.mjs <e2e server executable>
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, checkNoEnglish, runPageTest } from "./server.mjs";
import { answerFolderDialog, bytesOf, checkLibraryRoad, homeFile, openResourceLibrary, shoot, tempRoot } from "./resources.mjs";

await runPageTest(
  {
    script: "resources_projects.e2e.mjs",
    env: { KAVEX_E2E_RESOURCES: "sample" },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const { waitForLine } = server;
    const config = homeFile(server, ".codex", "config.toml");
    const original = bytesOf(config);
    const from = server.lines.length;
    await openResourceLibrary(page, server);
    const mcp = page.getByRole("region", { name: "MCP 服务器" });
    const docs = mcp.getByRole("listitem", { name: "docs（Codex）" });
    await docs.getByRole("button", { name: "纳入资源库" }).click();
    await docs.getByText("已启用").waitFor();
    // Claude Code's skill folder too: the library's copy is not the client's (it has no receipt).
    await page.getByRole("tab", { name: "技能" }).click();
    const others = page.getByRole("region", { name: "客户端中的其他技能" });
    await others.getByRole("listitem", { name: "会议纪要（Claude Code CLI）" }).getByRole("button", { name: "纳入资源库" }).click();
    await page.getByRole("list", { name: "技能列表" }).getByRole("listitem", { name: "会议纪要" }).waitFor();

    // A project from the folder dialog, with what is on now.
    await page.getByRole("tab", { name: "项目" }).click();
    const tab = page.getByRole("region", { name: "项目" });
    await tab.getByText("还没有项目").waitFor();
    await tab.getByRole("button", { name: "添加项目" }).click();
    let dialog = page.getByRole("dialog", { name: "添加项目" });
    const folder = join(tempRoot(server), "projects", "demo");
    answerFolderDialog(server, folder);
    await dialog.getByRole("button", { name: "选择目录" }).click();
    await waitForLine("FOLDER_DIALOG 选择项目目录");
    await dialog.getByRole("textbox", { name: "项目目录" }).and(page.locator(`[value="${folder}"]`)).waitFor();
    check(await dialog.getByLabel(/^保存当前配置/).isChecked(), "a new project records what is on now");
    await dialog.getByRole("button", { name: "保存项目" }).click();
    await tab.getByText("已保存项目“demo”。").waitFor();
    const project = tab.getByRole("listitem", { name: "demo" });
    await project.getByText("快照：服务商 0 个 · MCP 1 个 · 技能 0 项 · 提示词 0 个").waitFor();
    const stored = JSON.parse(readFileSync(join(server.dataDir, "project-library", "projects.json"), "utf8"));
    const record = Object.values(stored.projects)[0];
    check(JSON.stringify(record.snapshot.mcp) === '["codex:docs"]', `the snapshot holds the server: ${JSON.stringify(record)}`);

    // The server switched off, then the snapshot brings it back, step by step.
    await page.getByRole("tab", { name: "MCP 服务器" }).click();
    await docs.getByRole("button", { name: "停用" }).click();
    await docs.getByText("已停用").waitFor();
    check(!readFileSync(config, "utf8").includes("[mcp_servers.docs]"), "disabled in Codex");
    await page.getByRole("tab", { name: "项目" }).click();
    await shoot(page, "projects");
    await project.getByRole("button", { name: "应用快照" }).click();
    await page.getByRole("dialog", { name: "应用项目快照" }).getByRole("button", { name: "应用快照" }).click();
    const result = page.getByRole("dialog", { name: "已应用“demo”" });
    // Each step names its client and its resource as the lists do.
    await result.getByRole("region", { name: "已更改" }).getByText("MCP docs（Codex）", { exact: true }).waitFor();
    const unchanged = result.getByRole("region", { name: "未更改" });
    await unchanged.getByText("Codex：快照未保存服务商选择").waitFor();
    // A copy changed in the client is not "unchanged": it is counted apart, for the user to sort out.
    await result.getByRole("region", { name: "需要处理" }).getByText("技能 会议纪要（Claude Code CLI）：客户端副本已变化").waitFor();
    check((await unchanged.getByText("客户端副本已变化", { exact: false }).count()) === 0, "the held step is not listed as unchanged");
    await result.getByText(/^已更改 1 项，需要处理 1 项，未更改 \d+ 项，失败 0 项。$/).waitFor();
    await checkNoEnglish(result, "the applied snapshot");
    const said = await result.innerText();
    check(!/[0-9a-f]{16}|\b(codex|claude|gemini|opencode)[:：]/.test(said), `a raw id or client key in the result: ${said}`);
    const applied = readFileSync(config, "utf8");
    check(applied.startsWith(original.toString("utf8").split("[mcp_servers.docs]")[0]) && applied.includes("[mcp_servers.docs]"), `enabled again: ${applied}`);
    await shoot(page, "projects-applied");
    await checkAtMinimumSize(page, "resources-projects-applied");
    await result.getByRole("button", { name: "完成" }).click();

    // A relative folder is refused as the library words it.
    await tab.getByRole("button", { name: "添加项目" }).click();
    dialog = page.getByRole("dialog", { name: "添加项目" });
    await dialog.getByRole("textbox", { name: "项目目录" }).fill("projects/demo");
    await dialog.getByRole("button", { name: "保存项目" }).click();
    await dialog.getByText("项目目录必须使用绝对路径。").waitFor();

    // Without a snapshot a project cannot be applied.
    await dialog.getByRole("textbox", { name: "项目目录" }).fill(join(tempRoot(server), "projects"));
    await dialog.getByLabel("名称").fill("全部项目");
    await dialog.getByLabel("暂不保存快照").check();
    await dialog.getByRole("button", { name: "保存项目" }).click();
    await tab.getByText("已保存项目“全部项目”。").waitFor();
    const bare = tab.getByRole("listitem", { name: "全部项目" });
    await bare.getByText("未保存配置快照").waitFor();
    check(await bare.getByRole("button", { name: "应用快照" }).isDisabled(), "nothing to apply");

    // A rename keeps the snapshot; a removal drops the project only.
    await project.getByRole("button", { name: "编辑" }).click();
    dialog = page.getByRole("dialog", { name: "编辑项目" });
    check(await dialog.getByLabel(/^保留已保存的快照/).isChecked(), "an edit keeps the snapshot by default");
    await dialog.getByLabel("名称").fill("演示项目");
    await dialog.getByRole("button", { name: "保存项目" }).click();
    const renamed = tab.getByRole("listitem", { name: "演示项目" });
    await renamed.getByText("快照：服务商 0 个 · MCP 1 个 · 技能 0 项 · 提示词 0 个").waitFor();
    await bare.getByRole("button", { name: "移除" }).click();
    await page.getByRole("dialog", { name: "移除项目" }).getByRole("button", { name: "移除" }).click();
    await tab.getByText("已移除项目“全部项目”。").waitFor();
    check((await tab.getByRole("listitem").count()) === 1, "one project left");
    checkLibraryRoad(server, from);
    return "resource library project tab: saved from the folder dialog with a snapshot, applied step by step, refusal shown, renamed, removed";
  },
);

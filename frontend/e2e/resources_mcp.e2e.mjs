// The resource library's MCP tab in Debian's Chromium through the loopback
// host over the real back end, on a temp home whose Codex and Claude Code
// have servers of their own (Claude Code's with a secret header): reached
// from the overview's card, a client's server taken into the library, a new
// server with a secret header entered in a password field and never shown
// again, enabled into Codex's config.toml and disabled to its bytes before,
// a conflicting name refused as the library words it, edited with its
// secret kept, and removed; servers listed by name as a person reads it
// (server-2 before server-10). Also at 768x600.
// KAVEX_SCREENSHOT_RESOURCES=<folder> saves "overview.png", "mcp-editor.png", "mcp.png" and "mcp-order.png" there.
// Usage: node e2e/resources_mcp.e2e.mjs <e2e server executable>
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check, checkAtMinimumSize, runPageTest } from "./server.mjs";
import { bytesOf, checkLibraryRoad, homeFile, openResourceLibrary, shoot } from "./resources.mjs";

const SECRET = "sk-search-secret-7f3a";

await runPageTest(
  {
    script: "resources_mcp.e2e.mjs",
    env: { KAVEX_E2E_RESOURCES: "sample" },
    browserOptions: { viewport: { width: 1200, height: 800 } },
  },
  async ({ page, server }) => {
    const config = homeFile(server, ".codex", "config.toml");
    const original = bytesOf(config);
    const journal = join(server.dataDir, "mcp", "servers.transaction.json");
    const from = server.lines.length;
    await openResourceLibrary(page, server);
    const tab = page.getByRole("region", { name: "MCP 服务器" });
    const row = (name) => tab.getByRole("listitem", { name });

    // The clients' own servers, their secrets masked or not shown at all.
    await row("docs（Codex）").getByText("客户端自有").waitFor();
    await row("github（Claude Code CLI）").getByText("请求头：Authorization（值不显示）").waitFor();
    check(!(await page.innerText("body")).includes("sk-own-github-secret"), "a client's header value is never shown");
    await row("docs（Codex）").getByRole("button", { name: "纳入资源库" }).click();
    await page.getByText("已将 docs（Codex） 纳入资源库。").waitFor();
    await row("docs（Codex）").getByText("已启用").waitFor();
    check(bytesOf(config).equals(original), "an import leaves the client's file as it was");

    // A new server with a secret header, typed into a password field.
    await tab.getByRole("button", { name: "添加服务器" }).click();
    let dialog = page.getByRole("dialog", { name: "添加 MCP 服务器" });
    await dialog.getByLabel("名称").fill("search");
    await dialog.getByLabel("传输方式").selectOption("http");
    check((await dialog.getByRole("option", { name: "SSE（Codex 不支持）" }).getAttribute("disabled")) !== null, "Codex offers no SSE");
    await dialog.getByLabel("地址").fill("https://search.example/mcp");
    await dialog.getByRole("button", { name: "添加请求头" }).click();
    await dialog.getByLabel("请求头名称").fill("Authorization");
    const value = dialog.getByLabel("请求头的值");
    check((await value.getAttribute("type")) === "password", "a header value is a password field");
    await value.fill(`Bearer ${SECRET}`);
    await shoot(page, "mcp-editor");
    await checkAtMinimumSize(page, "resources-mcp-editor");
    await dialog.getByRole("button", { name: "保存到资源库" }).click();
    await page.getByText("已保存 search（Codex）的本地副本；启用后写入客户端。").waitFor();
    await row("search（Codex）").getByText("已停用").waitFor();
    await row("search（Codex）").getByText("请求头：authorization（值不显示）").waitFor();
    check(!(await page.innerText("body")).includes(SECRET), "the secret is not shown back");
    check(readFileSync(join(server.dataDir, "mcp", "servers.json"), "utf8").includes(SECRET), "the library keeps the value");
    check(bytesOf(config).equals(original), "saving writes no client file");

    // Enabled into Codex's file through the journaled transaction, then disabled to the bytes before.
    await row("search（Codex）").getByRole("button", { name: "启用" }).click();
    await page.getByText("已在 Codex 中启用 search。").waitFor();
    const enabled = readFileSync(config, "utf8");
    check(enabled.startsWith(original.toString("utf8")) && enabled.includes("[mcp_servers.search]"), `enabled: ${enabled}`);
    check(enabled.includes(SECRET), "the client's file holds the real value");
    check(bytesOf(journal) === null, "no transaction is left behind");
    check((await row("search（Codex）").getByRole("button", { name: "编辑" }).count()) === 0, "an enabled copy is not edited");
    await shoot(page, "mcp");
    await checkAtMinimumSize(page, "resources-mcp");
    await row("search（Codex）").getByRole("button", { name: "停用" }).click();
    await page.getByText("已在 Codex 中停用 search。").waitFor();
    check(bytesOf(config).equals(original), "disabling gives back the file's bytes");

    // A name the library already has is refused as the library words it.
    await tab.getByRole("button", { name: "添加服务器" }).click();
    dialog = page.getByRole("dialog", { name: "添加 MCP 服务器" });
    await dialog.getByLabel("名称").fill("docs");
    await dialog.getByLabel("启动命令").fill("other-docs");
    await dialog.getByRole("button", { name: "保存到资源库" }).click();
    await dialog.getByText("本地目录已有同名 MCP 服务器，请从编辑入口修改。").waitFor();
    await dialog.getByRole("button", { name: "取消" }).click();

    // Edited while disabled: the saved header is kept unless replaced.
    await row("search（Codex）").getByRole("button", { name: "编辑" }).click();
    dialog = page.getByRole("dialog", { name: "编辑 MCP 服务器" });
    check((await dialog.getByLabel("authorization 的处理").inputValue()) === "keep", "a saved header is kept by default");
    await dialog.getByLabel("地址").fill("https://search.example/v2/mcp");
    await dialog.getByRole("button", { name: "保存到资源库" }).click();
    await row("search（Codex）").getByText("HTTP：https://search.example/v2/mcp").waitFor();
    const library = readFileSync(join(server.dataDir, "mcp", "servers.json"), "utf8");
    check(library.includes(SECRET) && library.includes("/v2/mcp"), "the edit kept the secret");
    const save = server.lines.filter((l) => l.startsWith("CALL save_local_mcp")).at(-1);
    check(!save.includes(SECRET) && save.includes('"header_changes":{}'), `an edit does not send the kept secret: ${save}`);

    // Removed from the library; the client's file is not touched.
    await row("search（Codex）").getByRole("button", { name: "移除" }).click();
    await page.getByRole("dialog", { name: "移除 MCP 本地副本" }).getByRole("button", { name: "移除" }).click();
    await page.getByText("已移除 search（Codex） 的本地副本。").waitFor();
    check((await row("search（Codex）").count()) === 0, "the copy is gone");
    check(bytesOf(config).equals(original), "removing writes no client file");
    checkLibraryRoad(server, from);

    // Listed by name as a person reads it, as prompts and skills are: server-2 before server-10.
    const ids = ["server-100", "server-10", "server-2", "server-1", "server-0"];
    writeFileSync(config, original.toString("utf8") + ids.map((id) => `\n[mcp_servers.${id}]\ncommand = "npx"\n`).join(""));
    await page.reload();
    await row("server-100（Codex）").waitFor();
    const shown = (await tab.getByRole("list", { name: "MCP 服务器列表" }).getByRole("listitem").evaluateAll((items) =>
      items.map((i) => i.getAttribute("aria-label")),
    )).filter((label) => label.startsWith("server-"));
    check(
      JSON.stringify(shown) === JSON.stringify(["server-0", "server-1", "server-2", "server-10", "server-100"].map((id) => `${id}（Codex）`)),
      `MCP servers in natural order: ${shown.join(", ")}`,
    );
    await shoot(page, "mcp-order");
    return "resource library MCP tab: imported, added with a hidden secret, enabled and disabled to the same bytes, conflict refused, edited, removed, listed in natural order";
  },
);

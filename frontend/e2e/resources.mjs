// What the resource library's page tests share: opening the library from the
// overview's card, answering the folder dialog, reading the temp home's
// files, and the check that the page reached the clients only through the
// library's commands.
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { check } from "./server.mjs";

// The temp folder of the e2e server: its home, data folder and folder-dialog answer.
export function tempRoot(server) {
  return join(server.dataDir, "..");
}

export function homeFile(server, ...parts) {
  return join(tempRoot(server), "home", ...parts);
}

// The file's bytes, or null when it is missing.
export function bytesOf(path) {
  return existsSync(path) ? readFileSync(path) : null;
}

// The next folder dialog chooses `path`; without one it is cancelled.
export function answerFolderDialog(server, path) {
  const answer = join(tempRoot(server), "folder-answer");
  if (path) writeFileSync(answer, `${path}\n`);
  else rmSync(answer, { force: true });
}

// The overview's card leads to the library; `tab` is then chosen.
export async function openResourceLibrary(page, server, tab) {
  await page.goto(server.entryUrl);
  await page.getByRole("navigation", { name: "主导航" }).waitFor();
  const card = page.getByRole("list", { name: "资源库" });
  await card.getByRole("button", { name: "打开资源库" }).waitFor();
  if (process.env.KAVEX_SCREENSHOT_RESOURCES && !tab) {
    await card.scrollIntoViewIfNeeded();
    await page.screenshot({ path: join(process.env.KAVEX_SCREENSHOT_RESOURCES, "overview.png") });
  }
  await card.getByRole("button", { name: "打开资源库" }).click();
  await page.getByRole("heading", { name: "资源库", level: 1 }).waitFor();
  if (tab) await page.getByRole("tab", { name: tab }).click();
  check((await page.getByRole("tab", { name: tab ?? "MCP 服务器" }).getAttribute("aria-selected")) === "true", `${tab} is open`);
}

// The commands the library view may call. Whatever else the page called
// after `from` came from the frame (the snapshot, the tool views); none of
// those writes a client's file either, but none is the view's.
const LIBRARY_COMMANDS = new Set([
  "list_local_mcp",
  "save_local_mcp",
  "import_local_mcp",
  "toggle_local_mcp",
  "remove_local_mcp",
  "list_local_prompts",
  "save_local_prompt",
  "import_current_prompt",
  "toggle_local_prompt",
  "delete_local_prompt",
  "list_local_skills",
  "read_local_skill",
  "import_skill_folder",
  "import_existing_skill",
  "toggle_local_skill",
  "uninstall_local_skill",
  "restore_local_skill",
  "preview_remote_skill",
  "preview_discovered_skill",
  "install_remote_skill",
  "remote_skill_source",
  "update_remote_skill",
  "search_skill_directory",
  "list_local_projects",
  "pick_project_folder",
  "save_local_project",
  "remove_local_project",
  "apply_project_snapshot",
  "list_local_providers",
]);
const FRAME_READS = new Set([
  "get_snapshot",
  "agents_view",
  "additional_clients_view",
  "connection_mode_view",
  "get_announcements",
  "get_app_update_status",
  "check_app_update",
  "fetch_account",
  "fetch_account_analytics",
  "pending_resource_link",
  "refresh_desktop_config",
]);

// The calls made since line `from`: each is a library command or a frame read.
export function checkLibraryRoad(server, from) {
  const calls = server.lines.slice(from).flatMap((l) => (l.startsWith("CALL ") ? [l.split(" ")[1]] : []));
  const strange = calls.filter((name) => !LIBRARY_COMMANDS.has(name) && !FRAME_READS.has(name));
  check(strange.length === 0, `the page called more than the library: ${strange.join(", ")}`);
  return calls.filter((name) => LIBRARY_COMMANDS.has(name));
}

// The number of calls of `name` so far.
export function callCount(server, name) {
  return server.lines.filter((l) => l.startsWith(`CALL ${name} `)).length;
}

// The screenshot a tab test saves when asked (KAVEX_SCREENSHOT_RESOURCES=<folder>).
export async function shoot(page, name) {
  const folder = process.env.KAVEX_SCREENSHOT_RESOURCES;
  if (!folder) return;
  await page.getByRole("heading", { name: "资源库", level: 1 }).scrollIntoViewIfNeeded();
  await page.screenshot({ path: join(folder, `${name}.png`), fullPage: false });
}

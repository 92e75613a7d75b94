// The command layer: every back-end call of the front end goes through these
// operations. Their argument and result types come from the back end's command
// table and records (generated/commands.ts, written by the build), so a call
// that no longer matches the back end fails the type check.
import { invoke, listen } from "../ipc/invoke";
import type { CommandArgs, CommandName, CommandResults } from "./generated/commands";

type Handler = (payload: unknown) => void;
export type WayBackAction = "disconnect" | "restore_original" | "uninstall";
// The type of one argument of a command.
type Arg<K extends CommandName, A extends keyof CommandArgs[K]> = CommandArgs[K][A];
// The arguments object may be left out when the command needs none.
type ArgList<K extends CommandName> =
  Record<string, never> extends CommandArgs[K] ? [args?: CommandArgs[K]] : [args: CommandArgs[K]];

function call<K extends CommandName>(name: K, ...args: ArgList<K>): Promise<CommandResults[K]> {
  return invoke<CommandResults[K]>(name, (args[0] ?? {}) as Record<string, unknown>);
}

export const core = {
  snapshot: () => call("get_snapshot"),
  refreshDesktopConfig: (force = false) => call("refresh_desktop_config", { force }),
  login: (route?: string) => call("login", { route: route ? route : "main" }),
  cancelLogin: () => call("cancel_login"),
  logout: () => call("logout"),
  account: () => call("fetch_account"),
  analytics: (period: string, timezoneOffsetMinutes: number) =>
    call("fetch_account_analytics", { period, timezoneOffsetMinutes }),
  announcements: () => call("get_announcements"),
  acknowledgeAnnouncements: (scope: string, ids: string[]) => call("acknowledge_announcements", { scope, ids }),
  models: () => call("fetch_models"),
  mintKey: (deviceLabel: string, group?: string | null) => call("mint_key", { deviceLabel, group }),
  adoptKey: (key: string) => call("adopt_key", { key }),
  listKeys: () => call("list_keys"),
  revokeKey: (keyId: number) => call("revoke_key", { keyId }),
  listUserKeys: (page = 1, pageSize = 20) => call("list_user_keys", { page, pageSize }),
  getUserKey: (keyId: number) => call("get_user_key", { keyId }),
  createUserKey: (req: Arg<"create_user_key", "req">) => call("create_user_key", { req }),
  updateUserKey: (req: Arg<"update_user_key", "req">, statusOnly = false) => call("update_user_key", { req, statusOnly }),
  selectUserKey: (keyId: number) => call("select_user_key", { keyId }),
  deleteUserKey: (keyId: number) => call("delete_user_key", { keyId }),
  agents: (forceRefresh = false) => call("agents_view", { forceRefresh }),
  // 断开接入, 恢复原始配置 and the revert before an uninstall as one operation
  // of the back end: the move back when chosen, the connection modes' way back, the config's.
  wayBack: (agent: string, action: WayBackAction, moveBack: boolean) =>
    call("way_back", { agent, action, keepProviderId: true, moveBack }),
  installCodex: () => call("install_codex"),
  installClaude: () => call("install_claude"),
  launchAgent: (agent: "codex" | "claude") => call("launch_agent", { agent }),
  supportReport: () => call("support_report"),
  codexFinalDiagnostics: () => call("codex_final_diagnostics"),
  // Replies with the saved settings record.
  updateSettings: (patch: Arg<"update_settings", "patch">) => call("update_settings", { patch }),
  openUrl: (url: string) => call("open_url", { url }),
  openPath: (path: string) => call("open_path", { path }),
  testNotification: () => call("test_notification"),
  onEvent: (handler: Handler) => listen("app-event", handler),
};

// The diagnostics view: the Codex connection check and the support report's export.
export const diagnostics = {
  connectionCheck: () => call("codex_connection_check"),
  // The saved path, or null when the user cancelled the save dialog.
  exportSupportReport: () => call("export_support_report"),
};

export const additionalClients = {
  view: (force = false) => call("additional_clients_view", { force }),
  install: (tool: string) => call("additional_client_install", { tool }),
  configure: (req: Arg<"additional_client_configure", "req">) => call("additional_client_configure", { req }),
  launch: (tool: string) => call("additional_client_launch", { tool }),
  restoreDesktop: () => call("restore_claude_desktop"),
  restoreAntigravity: () => call("restore_antigravity"),
  restoreWorkbuddy: () => call("restore_workbuddy"),
  stopProcesses: (target: string) => call("stop_client_processes", { target }),
};

export const agentConfig = {
  configure: (req: Arg<"configure_agent", "req">) => call("configure_agent", { req }),
  saveCredential: (targetTools: string[], credentialRef: Arg<"save_credential_selection", "credentialRef">) =>
    call("save_credential_selection", { targetTools, credentialRef }),
  defaultCredentialRef: () => call("default_credential_ref"),
  preview: (req: Arg<"preview_agent_config", "req">) => call("preview_agent_config", { req }),
  apply: (previewId: string) => call("apply_agent_config", { previewId }),
};

export const appUpdates = {
  status: () => call("get_app_update_status"),
  check: (force = false) => call("check_app_update", { force }),
  download: () => call("download_app_update"),
  install: () => call("install_app_update"),
  onStatus: (handler: Handler) => listen("app-update", handler),
};

export const announcements = {
  get: () => call("get_announcements"),
  acknowledge: (scope: string, ids: string[]) => call("acknowledge_announcements", { scope, ids }),
};

export const localProviders = {
  list: (agent?: string) => call("list_local_providers", { agent }),
  switch: (req: Arg<"switch_local_provider", "req">) => call("switch_local_provider", { req }),
  restore: (req: Arg<"restore_local_client", "req">) => call("restore_local_client", { req }),
  delete: (id: string, expectedRevision: string) => call("delete_local_provider", { id, expectedRevision }),
  balance: (id: string, expectedRevision: string) => call("query_provider_balance", { id, expectedRevision }),
};

export const platformProviders = {
  models: (
    credential: Arg<"platform_provider_models", "credential">,
    lineId: string,
    apiBaseUrl: string | null,
    apiFormat: string | null,
  ) =>
    call("platform_provider_models", { credential, lineId, apiBaseUrl, apiFormat }),
  save: (req: Arg<"save_platform_provider", "req">) => call("save_platform_provider", { req }),
};

export const connectionModes = {
  view: (client: string) => call("connection_mode_view", { client }),
  preview: (req: Arg<"preview_connection_mode", "req">) => call("preview_connection_mode", { req }),
  apply: (req: Arg<"apply_connection_mode", "req">) => call("apply_connection_mode", { req }),
  restore: (req: Arg<"restore_connection_mode", "req">) => call("restore_connection_mode", { req }),
};

// The local proxy's provider table: the saved providers and the signed-in
// official accounts that have a chosen model.
export const localProxy = {
  providers: () => call("local_proxy_providers"),
};

export const providerMigration = {
  scan: () => call("migrate_scan"),
  // The command only previews: it refuses a call without dryRun.
  preview: (rewriteJsonl: boolean) => call("migrate_run", { rewriteJsonl, dryRun: true }),
  restore: (dir: string) => call("migrate_restore", { dir }),
};

export const migrationRecovery = {
  switchOfficialPreview: () => call("codex_switch_official_preview"),
  switchOfficial: () => call("codex_switch_official"),
  moveBackStatus: () => call("migration_move_back_status"),
  moveBack: () => call("migration_move_back"),
  status: (target: Arg<"migration_recovery_status", "target">) => call("migration_recovery_status", { target }),
  recover: (target: Arg<"migration_recover", "target">) => call("migration_recover", { target }),
};

export const userKeyOptions = {
  options: () => call("get_user_key_options"),
  copy: (keyId: number) => call("copy_user_key", { keyId }),
};

export const codexRecovery = {
  scan: () => call("codex_recovery_scan"),
  run: (scanToken: string) => call("codex_recovery_run", { scanToken }),
  restore: (backupId: string) => call("codex_recovery_restore", { backupId }),
  reopen: () => call("codex_recovery_reopen"),
};

export const legacyRepair = {
  scan: () => call("codex_legacy_repair_scan"),
  run: (scanToken: string) => call("codex_legacy_repair_run", { scanToken }),
  restore: (backupId: string) => call("codex_legacy_repair_restore", { backupId }),
};

export const lines = {
  measureConnection: (lineId: string) => call("measure_line_connection", { lineId }),
  startProbe: (req: Arg<"start_line_probe", "req">) => call("start_line_probe", { req }),
  getProbe: (runId: string) => call("get_line_probe", { runId }),
  cancelProbe: (runId: string) => call("cancel_line_probe", { runId }),
  previewSwitch: (lineId: string) => call("preview_line_switch", { lineId }),
  switch: (lineId: string, expectedScope: string) => call("switch_line", { lineId, expectedScope }),
};

export const finalDiagnostics = {
  retryRecommendedLine: (expectedLineId: string, expectedBinding: Arg<"codex_final_diagnostics_retry", "expectedBinding">) =>
    call("codex_final_diagnostics_retry", { expectedLineId, expectedBinding }),
  exportSupportReport: () => call("export_support_report"),
};

export const officialAccounts = {
  list: () => call("list_official_accounts"),
  start: (kind: string) => call("start_official_auth", { kind }),
  poll: (handle: string) => call("poll_official_auth", { handle }),
  cancel: (handle: string) => call("cancel_official_auth", { handle }),
  open: (kind: string) => call("open_official_auth", { kind }),
  importCodex: () => call("import_official_codex"),
  remove: (id: string) => call("remove_official_account", { id }),
  model: (id: string, model: string) => call("set_official_account_model", { id, model }),
};

export const resourceBackup = {
  choose: (save: boolean) => call("choose_resource_backup", { save }),
  export: (path: string, password: string) => call("export_resource_backup", { path, password }),
  preview: (path: string, password: string) => call("preview_resource_backup", { path, password }),
  restore: (path: string, password: string, expectedToken: string) =>
    call("restore_resource_backup", { path, password, expectedToken }),
  inspectRemote: (remote: Arg<"inspect_resource_remote", "remote">) => call("inspect_resource_remote", { remote }),
  uploadRemote: (
    remote: Arg<"upload_resource_remote", "remote">,
    expected: Arg<"upload_resource_remote", "expected">,
    password: string,
  ) => call("upload_resource_remote", { remote, expected, password }),
  downloadRemote: (
    remote: Arg<"download_resource_remote", "remote">,
    expected: Arg<"download_resource_remote", "expected">,
    path: string,
    password: string,
  ) => call("download_resource_remote", { remote, expected, path, password }),
  // Stops the remote operations under way: each then ends as stopped.
  cancelRemote: () => call("cancel_resource_remote"),
};

export const accountAnalytics = {
  fetch: (period: string, timezoneOffsetMinutes: number) =>
    call("fetch_account_analytics", { period, timezoneOffsetMinutes }),
};

export const sessions = {
  list: () => call("list_local_sessions"),
  read: (id: string, offset: number, limit: number) =>
    call("read_local_session", { id, offset, limit }),
  copyResume: (id: string) => call("copy_session_resume", { id }),
  exportMarkdown: (id: string) => call("export_local_session", { id }),
  archive: (id: string, archived: boolean) => call("archive_local_session", { id, archived }),
  remove: (id: string, revision: string | null) => call("delete_local_session", { id, revision }),
};

// The resource libraries: each MCP, prompt and project command answers with
// its whole library as it stands after the call.
export const mcpLibrary = {
  list: () => call("list_local_mcp"),
  save: (input: Arg<"save_local_mcp", "input">) => call("save_local_mcp", { input }),
  import: (id: string, source: string) => call("import_local_mcp", { id, source }),
  toggle: (id: string, source: string, enabled: boolean) => call("toggle_local_mcp", { id, source, enabled }),
  remove: (id: string, source: string) => call("remove_local_mcp", { id, source }),
};

export const promptLibrary = {
  list: () => call("list_local_prompts"),
  save: (input: Arg<"save_local_prompt", "input">) => call("save_local_prompt", { input }),
  importCurrent: (client: string) => call("import_current_prompt", { client }),
  toggle: (client: string, id: string, enabled: boolean) => call("toggle_local_prompt", { client, id, enabled }),
  remove: (client: string, id: string) => call("delete_local_prompt", { client, id }),
};

export const skillLibrary = {
  list: () => call("list_local_skills"),
  read: (id: string) => call("read_local_skill", { id }),
  // The new record, or null when the folder dialog was cancelled.
  importFolder: () => call("import_skill_folder"),
  importExisting: (id: string) => call("import_existing_skill", { id }),
  toggle: (id: string, revision: string, agent: string, enabled: boolean) =>
    call("toggle_local_skill", { id, revision, agent, enabled }),
  uninstall: (id: string, revision: string) => call("uninstall_local_skill", { id, revision }),
  restore: (backupId: string) => call("restore_local_skill", { id: backupId }),
  preview: (source: Arg<"preview_remote_skill", "source">) => call("preview_remote_skill", { source }),
  previewDiscovered: (source: Arg<"preview_discovered_skill", "source">, skillId: string) =>
    call("preview_discovered_skill", { source, skillId }),
  // Installs exactly what the preview showed: its commit and its revision.
  install: (source: Arg<"install_remote_skill", "source">, commit: string, previewRevision: string) =>
    call("install_remote_skill", { source, commit, previewRevision }),
  remoteSource: (id: string) => call("remote_skill_source", { id }),
  update: (id: string, revision: string, commit: string, previewRevision: string) =>
    call("update_remote_skill", { id, revision, commit, previewRevision }),
  search: (query: string, offset: number) => call("search_skill_directory", { query, offset }),
};

export const projectLibrary = {
  list: () => call("list_local_projects"),
  // The chosen folder's path, or null when the dialog was cancelled.
  pickFolder: () => call("pick_project_folder"),
  save: (input: Arg<"save_local_project", "input">) => call("save_local_project", { input }),
  remove: (id: string) => call("remove_local_project", { id }),
  apply: (id: string) => call("apply_project_snapshot", { id }),
};

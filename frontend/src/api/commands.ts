// The command layer: every back-end call of the front end goes through these
// operations, with the argument keys the commands read.
import { invoke, listen } from "../ipc/invoke";
import type { Snapshot, SnapshotSettings } from "../core/types";
import type { AccountAnalytics, AccountQuotaView, AnnouncementView } from "../core/account";

type Obj = Record<string, unknown>;
type Handler = (payload: unknown) => void;

export const core = {
  snapshot: () => invoke<Snapshot>("get_snapshot"),
  refreshDesktopConfig: (force = false) => invoke<Snapshot>("refresh_desktop_config", { force }),
  login: (route?: string) => invoke<null>("login", { route: route ? route : "main" }),
  cancelLogin: () => invoke<null>("cancel_login"),
  logout: () => invoke<null>("logout"),
  account: () => invoke<AccountQuotaView>("fetch_account"),
  analytics: (period: string, timezoneOffsetMinutes: number) =>
    invoke<AccountAnalytics>("fetch_account_analytics", { period, timezoneOffsetMinutes }),
  announcements: () => invoke<AnnouncementView>("get_announcements"),
  acknowledgeAnnouncements: (scope: string, ids: string[]) =>
    invoke<AnnouncementView>("acknowledge_announcements", { scope, ids }),
  models: () => invoke("fetch_models"),
  mintKey: (deviceLabel: string, group?: string | null) => invoke("mint_key", { deviceLabel, group }),
  adoptKey: (key: string) => invoke("adopt_key", { key }),
  listKeys: () => invoke("list_keys"),
  revokeKey: (keyId: string) => invoke("revoke_key", { keyId }),
  listUserKeys: (page = 1, pageSize = 20) => invoke("list_user_keys", { page, pageSize }),
  getUserKey: (keyId: number) => invoke("get_user_key", { keyId }),
  createUserKey: (req: Obj) => invoke("create_user_key", { req }),
  updateUserKey: (req: Obj, statusOnly = false) => invoke("update_user_key", { req, statusOnly }),
  selectUserKey: (keyId: number) => invoke("select_user_key", { keyId }),
  deleteUserKey: (keyId: number) => invoke("delete_user_key", { keyId }),
  agents: (forceRefresh = false) => invoke("agents_view", { forceRefresh }),
  disconnect: (agent: string, keepProviderId: boolean) => invoke("disconnect_agent", { agent, keepProviderId }),
  restoreOriginal: (agent: string) => invoke("restore_agent_original", { agent }),
  installCodex: () => invoke("install_codex"),
  installClaude: () => invoke("install_claude"),
  launchAgent: (agent: "codex" | "claude") => invoke("launch_agent", { agent }),
  uninstallRevert: () => invoke("uninstall_revert"),
  supportReport: () => invoke("support_report"),
  codexFinalDiagnostics: () => invoke("codex_final_diagnostics"),
  // Replies with the saved settings record.
  updateSettings: (patch: Obj) => invoke<SnapshotSettings>("update_settings", { patch }),
  openUrl: (url: string) => invoke<null>("open_url", { url }),
  openPath: (path: string) => invoke<null>("open_path", { path }),
  testNotification: () => invoke<null>("test_notification"),
  onEvent: (handler: Handler) => listen("app-event", handler),
};

export const additionalClients = {
  view: (force = false) => invoke("additional_clients_view", { force }),
  install: (tool: string) => invoke("additional_client_install", { tool }),
  configure: (req: Obj) => invoke("additional_client_configure", { req }),
  launch: (tool: string) => invoke("additional_client_launch", { tool }),
  restoreDesktop: () => invoke("restore_claude_desktop"),
  restoreAntigravity: () => invoke("restore_antigravity"),
  restoreWorkbuddy: () => invoke("restore_workbuddy"),
  stopProcesses: (target: string) => invoke("stop_client_processes", { target }),
};

export const agentConfig = {
  configure: (req: Obj) => invoke("configure_agent", { req }),
  saveCredential: (targetTools: string[], credentialRef: Obj | null) =>
    invoke("save_credential_selection", { targetTools, credentialRef }),
  defaultCredentialRef: () => invoke("default_credential_ref"),
  preview: (req: Obj) => invoke("preview_agent_config", { req }),
  apply: (previewId: string) => invoke("apply_agent_config", { previewId }),
};

export const appUpdates = {
  status: () => invoke("get_app_update_status"),
  check: (force = false) => invoke("check_app_update", { force }),
  download: () => invoke("download_app_update"),
  install: () => invoke("install_app_update"),
  onStatus: (handler: Handler) => listen("app-update", handler),
};

export const announcements = {
  get: () => invoke("get_announcements"),
  acknowledge: (scope: string, ids: string[]) => invoke("acknowledge_announcements", { scope, ids }),
};

export const localProviders = {
  list: (agent?: string) => invoke("list_local_providers", { agent }),
  switch: (req: Obj) => invoke("switch_local_provider", { req }),
  restore: (req: Obj) => invoke("restore_local_client", { req }),
  delete: (id: string, expectedRevision: string) => invoke("delete_local_provider", { id, expectedRevision }),
};

export const platformProviders = {
  models: (credential: Obj | null, lineId: string | null, apiBaseUrl: string | null, apiFormat: string | null) =>
    invoke("platform_provider_models", { credential, lineId, apiBaseUrl, apiFormat }),
  save: (req: Obj) => invoke("save_platform_provider", { req }),
};

export const connectionModes = {
  view: (client: string) => invoke("connection_mode_view", { client }),
  apply: (req: Obj) => invoke("apply_connection_mode", { req }),
  restore: (req: Obj) => invoke("restore_connection_mode", { req }),
};

export const migrationRecovery = {
  switchOfficial: () => invoke("codex_switch_official"),
  status: (target: string) => invoke("migration_recovery_status", { target }),
  recover: (target: string) => invoke("migration_recover", { target }),
};

export const userKeyOptions = {
  options: () => invoke("get_user_key_options"),
  copy: (keyId: number) => invoke("copy_user_key", { keyId }),
};

export const codexRecovery = {
  scan: () => invoke("codex_recovery_scan"),
  run: (scanToken: string) => invoke("codex_recovery_run", { scanToken }),
  restore: (backupId: string) => invoke("codex_recovery_restore", { backupId }),
  reopen: () => invoke("codex_recovery_reopen"),
};

export const legacyRepair = {
  scan: () => invoke("codex_legacy_repair_scan"),
  run: (scanToken: string) => invoke("codex_legacy_repair_run", { scanToken }),
  restore: (backupId: string) => invoke("codex_legacy_repair_restore", { backupId }),
};

export const lines = {
  measureConnection: (lineId: string) => invoke("measure_line_connection", { lineId }),
  previewSwitch: (lineId: string) => invoke("preview_line_switch", { lineId }),
  switch: (lineId: string, expectedScope: unknown) => invoke("switch_line", { lineId, expectedScope }),
};

export const finalDiagnostics = {
  retryRecommendedLine: (expectedLineId: string, expectedBinding: Obj) =>
    invoke("codex_final_diagnostics_retry", { expectedLineId, expectedBinding }),
  exportSupportReport: () => invoke("export_support_report"),
};

export const officialAccounts = {
  list: () => invoke("list_official_accounts"),
  start: (kind: string) => invoke("start_official_auth", { kind }),
  poll: (handle: string) => invoke("poll_official_auth", { handle }),
  cancel: (handle: string) => invoke("cancel_official_auth", { handle }),
  open: (kind: string) => invoke("open_official_auth", { kind }),
  importCodex: () => invoke("import_official_codex"),
  remove: (id: string) => invoke("remove_official_account", { id }),
  model: (id: string, model: string | null) => invoke("set_official_account_model", { id, model }),
};

export const resourceBackup = {
  choose: (save: boolean) => invoke("choose_resource_backup", { save }),
  export: (path: string, password: string) => invoke("export_resource_backup", { path, password }),
  preview: (path: string, password: string) => invoke("preview_resource_backup", { path, password }),
  restore: (path: string, password: string, expectedToken: string) =>
    invoke("restore_resource_backup", { path, password, expectedToken }),
};

export const accountAnalytics = {
  fetch: (period: string, timezoneOffsetMinutes: number) =>
    invoke("fetch_account_analytics", { period, timezoneOffsetMinutes }),
};

export const sessions = {
  list: () => invoke<import("../views/sessions/sessionsModel").SessionList>("list_local_sessions"),
  read: (id: string, offset: number, limit: number) =>
    invoke<import("../views/sessions/sessionsModel").SessionDetail>("read_local_session", { id, offset, limit }),
  copyResume: (id: string) => invoke<null>("copy_session_resume", { id }),
  exportMarkdown: (id: string) => invoke<string | null>("export_local_session", { id }),
  archive: (id: string, archived: boolean) => invoke<null>("archive_local_session", { id, archived }),
  remove: (id: string, revision: string | null) => invoke<null>("delete_local_session", { id, revision }),
};

// The operations a page starts that run longer than a click, and so may
// outlive the page (WebKit's web process lost under it): what each is called
// while it runs, and what its outcome says, in the words and tone of the page
// that started it. The words that only that page knows (how it names the
// operation, what it says once done, the target it chose) come back in the
// call's note; what the outcome itself tells is worded by the same functions
// the page uses.
import type { CommandResults, RecoverReport, WayBackResult } from "../api/generated/commands";
import type { Report } from "../components/Basics";
import { productOf } from "../core/setupModel";
import type { ActivityEntry, InstallTrail } from "../core/installStages";
import { stoppedText } from "../views/access/providerModel";
import { connectionRows, lineCategory } from "../views/diagnostics/diagnosticsModel";
import { switchReport, type TargetResult } from "../views/lines/linesModel";
import { resultReport } from "../views/migration/legacyRepairModel";
import { nothingToMigrate, previewLines, restoreText } from "../views/migration/migrationModel";
import { recoveryReport } from "../views/repair/recoveryModel";
import { appliedReport, skillInstalledText, skillUpdatedText } from "../views/resources/resourcesModel";
import { transferredText } from "../views/settings/cloudBackupModel";
import { exportedText, restoredText } from "../views/settings/resourceBackupModel";
import { officialSwitchLines, reportLines, reportView } from "../views/wayback/transitionModel";
import { moveBackResult, wayBackReport } from "../views/wayback/wayBackModel";

// What a page gives with a call (each field only where the operation uses it).
export interface OperationNote {
  // How the page names the operation, and what it says once it is done.
  name?: string;
  done?: string;
  // The conversation move's target, a skill's commit, a line's and a project's name.
  target?: string;
  commit?: string;
  line?: string;
  project?: string;
  trail?: InstallTrail;
}

export type SystemView = { codex_desktop_available?: boolean } | null | undefined;

interface Operation {
  name: string | ((view: SystemView) => string);
  // What it says once done; without one, that it is done.
  report?: (value: never, note: OperationNote) => Report;
}

const said = (text: string): Report => ({ tone: "ok", lines: [text] });
const text = (value: unknown): string => (typeof value === "string" ? value : "");

function operation<K extends keyof CommandResults>(
  name: Operation["name"],
  report?: (value: CommandResults[K], note: OperationNote) => Report,
): Operation {
  return { name, report: report as Operation["report"] };
}

const OPERATIONS: Readonly<Record<string, Operation>> = {
  install_codex: operation<"install_codex">((view) => `安装 ${view ? productOf("codex", view) : "Codex"}`),
  install_claude: operation<"install_claude">("安装 Claude Code"),
  additional_client_install: operation<"additional_client_install">("安装客户端"),
  additional_client_configure: operation<"additional_client_configure">("配置客户端", (r) => ({
    tone: "ok",
    lines: [r.message, `模型：${r.model}`],
  })),
  configure_agent: operation<"configure_agent">("配置客户端"),
  apply_agent_config: operation<"apply_agent_config">("应用客户端配置"),
  way_back: operation<"way_back">("恢复配置", (r: WayBackResult, note) => wayBackReport(r, note.done ?? "已恢复配置，请重新打开客户端。")),
  codex_switch_official: operation<"codex_switch_official">("切回官方账户", (r) => {
    const done = officialSwitchLines(r);
    return { ...done, lines: [...done.lines, "如需撤销，可在「诊断与维护」中点击“恢复原始配置”。"] };
  }),
  migration_recover: operation<"migration_recover">("Codex 对话迁移", (r: RecoverReport, note) => {
    const view = reportView(r, note.target ?? "");
    return { tone: view.tone, lines: reportLines(view) };
  }),
  migration_move_back: operation<"migration_move_back">("移回对话", (r) => moveBackResult(r)),
  migrate_run: operation<"migrate_run">("迁移预览", (r) =>
    nothingToMigrate(r)
      ? said("所有对话记录已在目标服务商下，无需迁移。")
      : { tone: "info", lines: ["迁移预览已完成：", ...previewLines(r)] },
  ),
  migrate_restore: operation<"migrate_restore">("恢复迁移备份", (n) => said(restoreText(n))),
  codex_recovery_run: operation<"codex_recovery_run">("Codex 一键修复", (s) => recoveryReport(s)),
  codex_recovery_restore: operation<"codex_recovery_restore">("恢复修复备份", (s) => recoveryReport(s)),
  codex_recovery_reopen: operation<"codex_recovery_reopen">("安全重新打开 Codex", (r) => said(r.message)),
  codex_legacy_repair_run: operation<"codex_legacy_repair_run">("修复旧连接", (r) => resultReport(r)),
  codex_legacy_repair_restore: operation<"codex_legacy_repair_restore">("恢复旧连接备份", (r) => resultReport(r)),
  apply_connection_mode: operation<"apply_connection_mode">("应用接入模式"),
  restore_connection_mode: operation<"restore_connection_mode">("恢复接入前配置"),
  stop_client_processes: operation<"stop_client_processes">("关闭客户端进程", (r) => said(stoppedText(r))),
  switch_line: operation<"switch_line">("切换线路", (r, note) =>
    switchReport(note.line ?? "", r.targets as unknown as TargetResult[]),
  ),
  upload_resource_remote: operation<"upload_resource_remote">("上传资源备份", (r) => said(transferredText("upload", r))),
  download_resource_remote: operation<"download_resource_remote">("下载资源备份", (r) =>
    said(transferredText("download", r)),
  ),
  export_resource_backup: operation<"export_resource_backup">("导出资源备份", (r) => said(exportedText(r))),
  restore_resource_backup: operation<"restore_resource_backup">("恢复资源备份", (r) => said(restoredText(r))),
  install_remote_skill: operation<"install_remote_skill">("安装技能", (r, note) =>
    said(skillInstalledText(r.name, note.commit ?? "")),
  ),
  update_remote_skill: operation<"update_remote_skill">("更新技能", (r, note) => said(skillUpdatedText(r.name, note.commit ?? ""))),
  apply_project_snapshot: operation<"apply_project_snapshot">("应用项目快照", (r, note) =>
    appliedReport(note.project ?? "", r, { MCP: new Map(), 技能: new Map(), 提示词: new Map() }),
  ),
  codex_connection_check: operation<"codex_connection_check">("Codex 连接检测", (r) => {
    const rows = connectionRows(r);
    return {
      tone: rows.some((row) => row.tone === "warn" || row.tone === "danger") ? "warn" : "ok",
      lines: ["Codex 连接检测已完成。", ...rows.map((row) => `${row.label}：${row.value}`)],
    };
  }),
  codex_final_diagnostics: operation<"codex_final_diagnostics">("检测模型请求", (r) => diagnosticsReport(r)),
  codex_final_diagnostics_retry: operation<"codex_final_diagnostics_retry">("切换建议线路并重新检测", (r) =>
    diagnosticsReport(r),
  ),
  export_support_report: operation<"export_support_report">("导出脱敏报告", (path) =>
    said(path === null ? "已取消导出" : `最新脱敏报告已保存至：${path}`),
  ),
  install_app_update: operation<"install_app_update">("安装更新"),
};

function diagnosticsReport(r: CommandResults["codex_final_diagnostics"]): Report {
  return {
    tone: r.ok ? "ok" : "warn",
    lines: [
      r.ok ? "模型请求检测通过" : "模型请求检测需要处理",
      `本次请求模型：${r.model}`,
      ...r.lines.map((line) => `${line.display_name}：${lineCategory(line.category).label}`),
    ],
  };
}

// The operation a command is, or nothing for a call the user did not start as one.
export function operationOf(command: string): Operation | undefined {
  return Object.prototype.hasOwnProperty.call(OPERATIONS, command) ? OPERATIONS[command] : undefined;
}

// A note as it came back through the window: what of it is well formed.
export function readNote(value: unknown): OperationNote {
  if (typeof value !== "object" || value === null) return {};
  const v = value as Record<string, unknown>;
  const note: OperationNote = {};
  for (const key of ["name", "done", "target", "commit", "line", "project"] as const) if (text(v[key])) note[key] = text(v[key]);
  const trail = v.trail as Partial<InstallTrail> | undefined;
  if (trail && typeof trail === "object" && Array.isArray(trail.activity))
    note.trail = {
      startedAt: typeof trail.startedAt === "string" ? trail.startedAt : null,
      activity: trail.activity.filter(
        (a): a is ActivityEntry => !!a && typeof a === "object" && typeof a.stage === "string" && typeof a.at === "string",
      ),
    };
  return note;
}

// The operation's name: the page's own where it gave one.
export function nameOf(op: Operation, note: OperationNote, view: SystemView): string {
  if (note.name) return note.name;
  return typeof op.name === "string" ? op.name : op.name(view);
}

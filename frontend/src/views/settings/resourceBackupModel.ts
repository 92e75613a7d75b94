// The pure rules of the resource backup panel: the passphrase rule (bytes of
// UTF-8, as the back end counts them), what a preview adds and keeps, and the
// texts that report an export and a restore.
import type {
  BackupExportResult,
  BackupRestoreResult,
  McpServerList,
  ProjectList,
  PromptListing,
  RestorePreview,
  RestorePreviewEntry,
  SkillListing,
  Settings,
} from "../../api/generated/commands";
import { compareNames, formatTime } from "../../core/format";

export const PASSPHRASE_MIN_BYTES = 12;
export const PASSPHRASE_MAX_BYTES = 1024;
export const PREVIEW_ROWS = 200;

export function passphraseBytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

export function passphraseOk(text: string): boolean {
  const n = passphraseBytes(text);
  return n >= PASSPHRASE_MIN_BYTES && n <= PASSPHRASE_MAX_BYTES;
}

// Export is allowed when the passphrase keeps the rule and its confirmation matches.
export function canExport(passphrase: string, confirmation: string): boolean {
  return passphraseOk(passphrase) && passphrase === confirmation;
}

export interface PreviewCounts {
  added: number;
  kept: number;
}

export function previewCounts(preview: RestorePreview): PreviewCounts {
  const added = preview.entries.filter((e) => e.action === "add").length;
  return { added, kept: preview.entries.length - added };
}

// The backup's time as this machine's clock reads it; a time that cannot be
// read is shown as written.
export function previewSummary(preview: RestorePreview): string {
  const { added, kept } = previewCounts(preview);
  const time = formatTime(preview.created_at);
  return `备份时间：${time === "时间未知" ? preview.created_at : time} · 新增 ${added} 项 · 跳过 ${kept} 项`;
}

// The libraries name their entries by the member that holds them; the table says what they are.
const KIND_LABELS: Readonly<Record<string, string>> = { servers: "MCP 服务器", prompts: "提示词", projects: "项目" };

export function kindLabel(kind: string): string {
  return Object.prototype.hasOwnProperty.call(KIND_LABELS, kind) ? KIND_LABELS[kind] : kind;
}

// The rows the table shows, and the note when it shows only the first of them:
// each kind's together, in the order the backup gives the kinds, and by name
// as a person reads them within a kind.
export function previewRows(preview: RestorePreview): { rows: RestorePreviewEntry[]; note: string | null } {
  const kinds = new Map<string, number>();
  for (const entry of preview.entries) if (!kinds.has(entry.kind)) kinds.set(entry.kind, kinds.size);
  const rows = [...preview.entries]
    .sort((a, b) => kinds.get(a.kind)! - kinds.get(b.kind)! || compareNames(a.name, b.name))
    .slice(0, PREVIEW_ROWS);
  const note = preview.entries.length > PREVIEW_ROWS ? `共 ${preview.entries.length} 项，预览显示前 ${PREVIEW_ROWS} 项。` : null;
  return { rows, note };
}

export function actionText(action: string): string {
  return action === "add" ? "新增到库" : "保留本机 / 跳过";
}

export function exportedText(result: BackupExportResult): string {
  return `已保存 ${result.resources} 项资源至 ${result.path}。SHA-256：${result.sha256}`;
}

export function restoredText(result: BackupRestoreResult): string {
  return `已恢复 ${result.added} 项资源，保留本机已有或不兼容资源 ${result.skipped} 项。服务商请到接入配置中按需启用；旧版资源仅保留备份兼容。`;
}

// The dialog's main button.
export function mainButtonText(mode: "export" | "restore", busy: boolean, preview: RestorePreview | null): string {
  if (busy) return "正在处理…";
  if (mode === "export") return "加密并保存";
  if (preview) return `确认恢复 ${previewCounts(preview).added} 项`;
  return "解密并预览";
}

export const NOTHING_TO_EXPORT = "本机还没有可备份的资源：服务商、网关、MCP 服务器、提示词、项目和技能都为空。添加后再导出加密备份。";

// Whether the settings name a provider or a gateway, which a backup holds.
export function settingsHoldResources(settings: Pick<Settings, "local_providers" | "provider_gateways">): boolean {
  return Object.keys(settings.local_providers).length > 0 || Object.keys(settings.provider_gateways).length > 0;
}

// Whether the libraries certainly hold nothing a backup would: no library
// entry in any of them (an MCP server of a client's own is not one), and no
// warning, which may stand for an entry that could not be read.
export function librariesEmpty(mcp: McpServerList, prompts: PromptListing, projects: ProjectList, skills: SkillListing): boolean {
  const warnings = mcp.warnings.length + prompts.warnings.length + projects.warnings.length + skills.warnings.length;
  return (
    warnings === 0 &&
    mcp.servers.every((s) => !s.managed) &&
    prompts.prompts.length === 0 &&
    projects.projects.length === 0 &&
    skills.managed.length === 0
  );
}

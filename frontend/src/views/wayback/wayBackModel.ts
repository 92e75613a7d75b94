// The words of the way back: what the move back of the conversations a move
// to the site changed would do (offered in the confirmations of disconnect,
// restore and the revert before an uninstall), what the official switch would
// change before it runs, and what the restore of the originals has to give
// back. The dialogs only keep state and call the back end.
import type {
  MoveBackStatus,
  OfficialSwitchPreview,
  OriginalCopy,
  RecoverReport,
  RouteSetting,
  WayBackResult,
} from "../../api/generated/commands";
import type { NoteTone, Report } from "../../components/Basics";
import { recoveryLine } from "../settings/settingsModel";

// A provider the record names, or what it says when it names none (a record
// of an older release): the move back then leaves that conversation and says so.
function providerName(provider: string): string {
  return provider === "" ? "原服务商未记录" : provider;
}

// "openai" alone, or "openai 2 段、custom 1 段" when they came from several.
function providersText(status: MoveBackStatus): string {
  if (status.providers.length === 1) return providerName(status.providers[0].provider);
  return status.providers.map((p) => `${providerName(p.provider)} ${p.threads} 段`).join("、");
}

export interface MoveBackView {
  offer: string;
  // The same move on its own, and what is left where until it runs.
  move: string;
  left: string;
  hint: string;
  // What stays where when the user declines.
  decline: string;
  staying: string | null;
  running: string | null;
}

// None when nothing is to go back.
export function moveBackView(status: MoveBackStatus): MoveBackView | null {
  if (status.threads === 0) return null;
  const from = status.from.join("、");
  return {
    offer: `同时把 ${status.threads} 段对话移回接入前的服务商（${providersText(status)}）`,
    move: `将把 ${status.threads} 段对话移回接入前的服务商（${providersText(status)}）。`,
    left: `${status.threads} 段对话仍记录在本站服务商（${from}）下，当前的 Codex 不会列出它们。`,
    hint: `迁移到本站时，这些对话的服务商被改为 ${from}。移回后，Codex 会在原服务商下照常列出并继续它们。`,
    decline: `不移回：这 ${status.threads} 段对话仍记录在 ${from} 下，之后的 Codex 不会列出它们，也无法继续；对话文件本身保留，可稍后在「诊断与维护」中再移回。`,
    // Whether they began there during the connection or were there before it
    // (the user's own provider may have the site's id), no move put them there.
    staying:
      status.staying > 0
        ? `另有 ${status.staying} 段对话不是迁移移过去的（接入期间在本站开始，或接入前就在该服务商下），将保留在 ${from} 下。`
        : null,
    running:
      status.running_processes.length > 0
        ? `Codex 正在运行（${status.running_processes.join("、")}）：请先保存工作并完全退出 Codex，否则无法移回对话。`
        : null,
  };
}

// What a way back says in its confirmation when the record of where the
// moved conversations came from cannot be read: nothing can go back by it,
// and going on sets it aside. None when it reads.
export function damagedRecordText(status: MoveBackStatus): string | null {
  if (!status.damaged_record) return null;
  return `接入前对话来源的记录（${status.damaged_record}）已损坏，无法据此移回迁移过的对话。继续后会先把它另存为副本；迁移过的对话仍在本站服务商下，对话文件本身不受影响。`;
}

const DAMAGED_RECORD_CODE = "THREAD_ORIGINS_DAMAGED";
const LEFT_BEHIND_WAY_ON = "处理好上述问题后，可在「诊断与维护」中点击“移回原服务商”，移回剩下的对话。";

// The report of a move back, as one note. Everything it reports is something
// it left on the site's provider (it says nothing of what never moved).
export function moveBackResult(report: RecoverReport): { tone: NoteTone; lines: string[] } {
  const damaged = report.issues.find((i) => i.code === DAMAGED_RECORD_CODE);
  if (damaged) return { tone: "warn", lines: ["迁移过的对话未能移回。", damaged.message] };
  const lines = [`已把 ${report.threads_recovered} 段对话移回接入前的服务商。`];
  if (report.files_skipped > 0 || report.issue_count > 0) {
    lines.push(
      report.files_skipped > 0
        ? `${report.files_skipped} 个会话文件未移回，仍在本站服务商下：`
        : "部分对话未移回，仍在本站服务商下：",
    );
    lines.push(...new Set(report.issues.map((i) => i.message)));
    lines.push(LEFT_BEHIND_WAY_ON);
  }
  return { tone: lines.length > 1 ? "warn" : "ok", lines };
}

// What a way back says once done: the words of the page that started it,
// then what the move back did (or could not do), then the uninstall's lines.
export function wayBackReport(result: WayBackResult, done: string): Report {
  const moved = result.moved ? moveBackResult(result.moved) : null;
  return { tone: moved?.tone ?? "ok", lines: [done, ...(moved?.lines ?? []), ...result.lines.map(recoveryLine)] };
}

// Whether the undo of the official switch is a way back of a move to the
// site, and so offers the move back: it gives back the file from before this
// program first changed Codex, or the one from just before the switch when
// that one names another provider than the moved conversations are on now
// (under the same one they stay where that file lists them).
export function undoMovesBack(preview: OfficialSwitchPreview, status: MoveBackStatus): boolean {
  return !preview.first_change || !status.from.includes(preview.current_provider ?? "openai");
}

// Whether the switch back to the official account has anything to do: Codex
// is on another provider now, or this program still routes it.
export function officialSwitchApplies(
  modelProvider: string | null | undefined,
  hasConnectionMode: boolean,
  connected: boolean,
): boolean {
  return (!!modelProvider && modelProvider !== "openai") || hasConnectionMode || connected;
}

function settingLine(s: RouteSetting): string {
  if (s.before === null) return `${s.key} = ${s.after}（新增）`;
  if (s.after === null) return `${s.key} = ${s.before}（删除）`;
  return `${s.key}：${s.before} → ${s.after}`;
}

export interface SwitchPreviewView {
  file: string;
  changes: string[];
  kept: string[];
  undo: string;
  login: string | null;
}

export function switchPreviewView(preview: OfficialSwitchPreview): SwitchPreviewView {
  return {
    file: `将修改 ${preview.config_path}：`,
    changes: preview.changes.map(settingLine),
    kept: preview.kept.map((s) => `${s.key} = ${s.before}`),
    undo: preview.first_change
      ? "切换前会保存这份文件的副本；之后点击“恢复原始配置”（此处或「诊断与维护」中），即可原样恢复。"
      : "之后点击“恢复原始配置”（此处或「诊断与维护」中），可恢复为本应用首次修改前的配置。",
    login: preview.login_required ? "Codex 中尚未登录 ChatGPT 会员：切换后请在 Codex 中登录。" : null,
  };
}

// "2026-01-02T03:04:05.123+08:00" as "2026-01-02 03:04".
function shownTime(text: string): string {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})/.exec(text);
  return m ? `${m[1]} ${m[2]}` : text;
}

// What "恢复原始配置" has to give back, one line per file; none: nothing.
export function originalsLines(originals: OriginalCopy[]): string[] {
  return originals.map((o) => {
    const name = o.path.split("/").pop() ?? o.path;
    const when = o.saved_at ? `，保存于 ${shownTime(o.saved_at)}` : "";
    return o.existed
      ? `${name}：恢复为本应用首次修改前的副本${when}（${o.path}）`
      : `${name}：本应用首次修改前不存在，恢复时删除（${o.path}）`;
  });
}

// Why "恢复原始配置" has nothing to give back, as the back end says it (a
// records file that could not be read named, and what is left to do).
export function nothingToRestore(note: string | null | undefined): string {
  return note ?? "本应用没有修改过 Codex 配置文件的记录，没有可恢复的原始配置。";
}

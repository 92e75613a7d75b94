// The pure rules of the cloud backup panel: the remote form a new dialog
// starts from, which actions an inspection allows, whether an inspection
// still stands after a failure, and the texts of the inspection and of a
// finished transfer.
import type { ErrorValue } from "../../core/errors";

export interface RemoteForm {
  kind: "webdav" | "s3";
  endpoint: string;
  object_key: string;
  username: string;
  password: string;
  access_key_id: string;
  secret_access_key: string;
  region: string;
  bucket: string;
  session_token: string;
}

export interface RemoteState {
  exists: boolean;
  etag?: string | null;
  sha256?: string | null;
}

export interface Transfer {
  bytes: number;
  sha256: string;
}

export type CloudAction = "upload" | "download";

export function defaultRemoteForm(): RemoteForm {
  return {
    kind: "webdav",
    endpoint: "",
    object_key: "Kavex/resources.kavex-backup",
    username: "",
    password: "",
    access_key_id: "",
    secret_access_key: "",
    region: "us-east-1",
    bucket: "",
    session_token: "",
  };
}

// The SHA-256 of no bytes: an empty object, which a WebDAV lock on a new
// path or an upload cut off before its first byte leaves, is no backup.
const EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

export function holdsBackup(state: RemoteState): boolean {
  return state.exists && state.sha256 !== EMPTY_SHA256;
}

// The choices an inspection offers, with their buttons' texts.
export function actionChoices(state: RemoteState): { action: CloudAction; label: string }[] {
  const upload = { action: "upload" as const, label: holdsBackup(state) ? "准备替换远端备份" : "准备上传本机备份" };
  return holdsBackup(state) ? [upload, { action: "download", label: "准备下载远端备份" }] : [upload];
}

export function inspectionText(state: RemoteState): string {
  if (state.exists && !holdsBackup(state))
    return "该路径是一个空文件（0 字节），不是备份：可能是中断的上传或 WebDAV 锁定留下的。可上传本机资源替换它。";
  return state.exists
    ? "远端已有备份。上传将以本机当前资源库替换这个备份文件；本机资源不会被远端自动覆盖。"
    : "该路径没有备份，可上传本机资源。";
}

export function remoteDigestText(state: RemoteState): string | null {
  return state.sha256 ? `远端 SHA-256：${state.sha256}` : null;
}

export function transferredText(action: CloudAction, result: Transfer): string {
  const tail = `${result.bytes} 字节 · SHA-256：${result.sha256}`;
  return action === "upload"
    ? `已上传，远端内容已核对（读回整份核对哈希，或抽查多段与本机备份比对）。${tail}`
    : `已下载并验证解密。请使用“预览并恢复备份”检查内容后恢复。${tail}`;
}

// The dialog closes while it works too: its work is then stopped.
export function closeButtonText(busy: boolean): string {
  return busy ? "停止并关闭" : "关闭";
}

// What the card says between the dialog's close and the stopped transfer's outcome.
export function stoppingText(action: CloudAction): string {
  return action === "upload" ? "正在停止上传，结果会显示在这里。" : "正在停止下载，结果会显示在这里。";
}

export function transferButtonText(action: CloudAction, busy: boolean): string {
  if (busy) return "正在传输…";
  return action === "upload" ? "确认加密并上传" : "选择位置并下载";
}

// What the back end answers when the object is no longer the one inspected.
const REMOTE_CHANGED = new Set(["远端备份已变化，请重新检查。", "远端备份不存在。"]);

// Whether the inspection still describes the remote after `action` failed.
// A download writes nothing there: unless the back end found the object
// changed or gone, the user only corrects the passphrase or the place and
// tries again. An upload may have reached the server, so it must be inspected
// again.
export function inspectionSurvives(action: CloudAction, error: ErrorValue): boolean {
  return action === "download" && !REMOTE_CHANGED.has(error.message);
}

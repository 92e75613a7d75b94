// The update control's rules: which notice and texts a status shows, the
// download progress line, and the sizes in the update dialog.

export type UpdatePhase =
  | "idle"
  | "checking"
  | "current"
  | "available"
  | "downloading"
  | "ready"
  | "installing"
  | "error"
  | "unavailable";

export interface UpdateStatus {
  phase: UpdatePhase;
  current_version: string;
  available_version: string | null;
  notes: string | null;
  downloaded: number;
  total: number | null;
  error: string | null;
  last_checked_at: string | null;
}

export function initialUpdateStatus(version: string): UpdateStatus {
  return {
    phase: "idle",
    current_version: version,
    available_version: null,
    notes: null,
    downloaded: 0,
    total: null,
    error: null,
    last_checked_at: null,
  };
}

export const BUSY_PHASES: ReadonlySet<UpdatePhase> = new Set(["checking", "downloading", "installing"]);
// Phases after which the control checks again by itself.
export const RECHECK_PHASES: ReadonlySet<UpdatePhase> = new Set(["idle", "current", "error"]);

// The status-bar notice that opens the dialog, or none.
export function updateNotice(s: UpdateStatus): string | null {
  const offered = ["available", "downloading", "ready", "installing"].includes(s.phase);
  if (s.available_version && offered) {
    if (s.phase === "ready") return "更新已就绪";
    if (s.phase === "downloading") return "正在下载更新";
    if (s.phase === "installing") return "正在安装更新";
    return "发现新版本";
  }
  if (s.phase === "error") return s.available_version ? "更新未完成" : "更新检查失败";
  return null;
}

export function phaseText(s: UpdateStatus): string | null {
  switch (s.phase) {
    case "idle":
      return "检查是否有可用更新。";
    case "checking":
      return "正在检查更新…";
    case "current":
      return "当前已是最新版本。";
    case "available":
      return "发现新版本，可先下载，稍后安装。";
    case "unavailable":
      return s.error || "当前安装方式暂不支持在线更新。请先安装本站提供的正式版。";
    case "ready":
      return "更新已下载并校验。点击“安装并重启”后，助手将关闭并完成更新。";
    case "installing":
      return "正在启动安装程序，助手即将重启…";
    default:
      return null;
  }
}

// The alert of the dialog: the error in every phase but "unavailable".
export function alertText(s: UpdateStatus): string | null {
  if (s.phase === "unavailable") return null;
  if (s.error) return s.error;
  if (s.phase === "error") return "更新未完成，请重试。当前版本仍可正常使用。";
  return null;
}

// Below 1 MiB in whole kilobytes, else megabytes with one decimal.
export function updateSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) bytes = 0;
  if (bytes < 1_048_576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function downloadProgress(s: UpdateStatus): { line: string; percent: number | null } {
  if (s.total !== null && s.total > 0) {
    const percent = Math.min(100, Math.max(0, Math.round((s.downloaded / s.total) * 100)));
    return { line: `${percent}% · ${updateSize(s.downloaded)} / ${updateSize(s.total)}`, percent };
  }
  return { line: updateSize(s.downloaded), percent: null };
}

// The action the dialog offers in this phase, if any.
export type UpdateAction = { kind: "check" | "download" | "install"; label: string } | null;
export function dialogAction(s: UpdateStatus): UpdateAction {
  if (s.phase === "ready") return { kind: "install", label: "安装并重启" };
  if (s.phase === "available" || (s.phase === "error" && s.available_version))
    return { kind: "download", label: s.phase === "error" ? "重新下载" : "下载更新" };
  if (["idle", "current", "unavailable", "error"].includes(s.phase))
    return { kind: "check", label: s.phase === "error" ? "重试检查" : "重新检查" };
  return null;
}

export function failureText(rejected: unknown): string {
  if (rejected && typeof rejected === "object" && "message" in rejected) {
    const m = (rejected as { message: unknown }).message;
    if (typeof m === "string" && m) return m;
  }
  if (typeof rejected === "string" && rejected) return rejected;
  return "更新服务暂时无法连接，请重试。";
}

// What an installation's progress stages mean to the user: the step of the
// install each stage belongs to, its message and hint, whether it asks the
// user to act or shows a download; and how one install_progress event
// changes a running task.
import { PRODUCTS } from "./setupModel";

export type InstallProduct = "codex" | "claude";
export type InstallStep = "prepare" | "node" | "codex" | "desktop" | "verify";

export interface InstallProgressEvent {
  kind: "install_progress";
  stage: string;
  downloaded: number;
  total: number | null;
}

export interface StageText {
  message: string;
  hint?: string;
  attention?: boolean;
  download?: boolean;
}

export interface StageInfo extends StageText {
  step: InstallStep;
}

const WAIT = "这一步通常需要 1–3 分钟，取决于网速，不需要你操作。";

// "context" stages stay on the step the install is on.
type StageStep = InstallStep | "context";

interface StageRow {
  step: StageStep;
  // The texts for every product, "Codex" standing for it; absent for stages
  // that only a Codex install reports.
  base?: StageText;
  // Codex's own texts where they differ.
  codex?: StageText;
}

// The install worker is started with administrator rights through pkexec,
// which asks for the user's password in a window of the system's own; sudo,
// where pkexec is missing, asks in the terminal the assistant was started
// from. The stage comes only when that question is asked, for the step it
// serves: Node.js and the CLI where the worker installs Node.js, the CLI
// alone where Node.js is ready (or goes into the user's own tools folder,
// which needs no authorisation).
const ASK_PASSWORD = "请在系统授权窗口中输入当前账号的密码";
const WHO_ASKS = "系统通过 pkexec 询问（没有 pkexec 时由 sudo 在启动助手的终端中询问）";

function permissionsStage(product: InstallProduct, nodeReady: boolean): StageInfo {
  const after =
    product === "claude"
      ? "如果没有看到窗口，它可能被其他窗口挡住了。"
      : nodeReady
        ? "授权后，CLI 安装程序在后台运行。"
        : "授权后，Node.js 与 CLI 安装程序在后台运行。";
  return {
    step: nodeReady && product === "codex" ? "codex" : "node",
    message: ASK_PASSWORD,
    hint: `安装需要管理员权限，${WHO_ASKS}。${after}`,
    attention: true,
  };
}

// The archive checked, before it is unpacked ("node-unpack").
const UNPACK_NEXT: StageText = {
  message: "安装包校验通过，准备解压到你的工具文件夹",
  hint: "装在当前用户自己的文件夹里，不需要管理员权限。",
};

const STAGES: Readonly<Record<string, StageRow>> = {
  checking: {
    step: "prepare",
    base: { message: "正在检查电脑上已有的组件", hint: "先看看 Codex 是否已经装好。" },
    codex: { message: "正在检测 Codex CLI", hint: "检查已有版本，并准备所需组件。" },
  },
  "checking-node": { step: "context", base: { message: "正在检查 Node.js", hint: "Codex 需要 Node.js 才能运行。" } },
  "checking-npm": { step: "context", base: { message: "正在检查 npm", hint: "npm 随 Node.js 一起提供，用来下载 Codex。" } },
  "node-install": {
    step: "node",
    base: { message: "电脑上还没有 Node.js，准备自动安装", hint: "接下来会下载并安装 Node.js，不需要你操作。" },
  },
  "node-lts": { step: "node", base: { message: "正在获取 Node.js 的下载地址", hint: "会自动选择可用的下载源。" } },
  download: { step: "node", base: { message: "正在下载 Node.js 安装包", download: true } },
  "cache-verified": {
    step: "node",
    base: { message: "已找到之前下载的安装包，校验通过", hint: "不需要重新下载。", download: true },
  },
  "node-unpack": {
    step: "node",
    base: { message: "正在把 Node.js 解压到你的工具文件夹", hint: "装在当前用户自己的文件夹里，不需要管理员权限。" },
  },
  "node-installed": { step: "node", base: { message: "Node.js 安装完成", hint: "接下来再检查一次。" } },
  "manual-handoff": {
    step: "node",
    base: {
      message: "请在打开的安装程序中完成 Node.js 安装",
      hint: "安装完成后回到这里，助手 会自动继续。",
      attention: true,
    },
  },
  recheck: { step: "node", base: { message: "正在重新检查 Node.js 与 npm" } },
  "npm-install-npmmirror": { step: "codex", base: { message: "正在下载并安装 Codex", hint: `正在使用国内镜像。${WAIT}` } },
  "npm-install-npmjs": { step: "codex", base: { message: "正在下载并安装 Codex", hint: `正在使用官方源。${WAIT}` } },
  "npm-install-custom": { step: "codex", base: { message: "正在下载并安装 Codex", hint: `正在使用指定的下载源。${WAIT}` } },
  "npm-fallback": { step: "codex", base: { message: "这个下载源暂时不可用，正在换一个", hint: "会自动重试，不需要操作。" } },
  "native-bootstrap": { step: "codex", base: { message: "正在准备安装 Codex" } },
  "native-fallback": { step: "codex", base: { message: "正在准备安装 Codex" } },
  "cli-checking-update": {
    step: "codex",
    codex: { message: "正在检查 Codex CLI 最新版本", hint: "查询官方 npm registry，不会降级已安装版本。" },
  },
  "cli-updating": { step: "codex", codex: { message: "正在后台更新 Codex CLI", hint: WAIT } },
  "cli-verifying": { step: "codex", codex: { message: "正在验证更新后的 Codex CLI" } },
  "cli-updated": { step: "codex", codex: { message: "Codex CLI 更新与版本验证完成" } },
  "cli-up-to-date": { step: "codex", codex: { message: "Codex CLI 当前版本无需更新" } },
  "cli-update-skipped": {
    step: "codex",
    codex: { message: "CLI 已可用，最新版本检查未完成", hint: "保留当前版本，稍后可以重试版本检查。" },
  },
  "desktop-checking": { step: "desktop", codex: { message: "正在检测 Codex App" } },
  "desktop-winget": { step: "desktop", codex: { message: "正在通过 Microsoft Store 安装 Codex App", hint: WAIT } },
  "desktop-download": { step: "desktop", codex: { message: "正在下载 Codex App 安装包", download: true } },
  "desktop-install": {
    step: "desktop",
    codex: { message: "正在安装 Codex App", hint: "安装程序在后台运行，不需要你操作。" },
  },
  "desktop-shortcut": { step: "desktop", codex: { message: "正在创建桌面快捷方式" } },
  "desktop-installed": { step: "verify", codex: { message: "Codex App 安装验证通过" } },
  "desktop-store": { step: "desktop", codex: { message: "自动安装未成功，正在打开 Microsoft Store" } },
  "desktop-manual": {
    step: "desktop",
    codex: {
      message: "请在 Microsoft Store 中完成 Codex App 安装",
      hint: "当前尚未安装。完成后回到这里，点击「重新检测并继续」。",
      attention: true,
    },
  },
};

export const DOWNLOAD_STAGES: ReadonlySet<string> = new Set(["download", "cache-verified", "desktop-download"]);
const MANUAL_STAGES: ReadonlySet<string> = new Set(["manual-handoff", "desktop-manual"]);

function forProduct(text: StageText, product: InstallProduct): StageText {
  if (product === "codex") return text;
  const swap = (s: string) => s.replaceAll("Codex", "Claude Code");
  return { ...text, message: swap(text.message), ...(text.hint !== undefined ? { hint: swap(text.hint) } : {}) };
}

// The step and texts of a stage for a product, `current` being the step the
// install is on: "context" stages and unknown ones stay there, a stage of the
// first step never leads back to it once the install has gone on (the worker
// looks again for what the desktop found), and "verified" is the Node.js
// package on the Node.js step and the tool itself elsewhere. `nodeReady`:
// the view showed Node.js and npm before the install began. `intoToolsFolder`:
// Node.js comes as the official archive, unpacked into the user's own tools
// folder (Linux), not as an installer that runs in the background.
export function stageInfo(
  stage: string,
  product: InstallProduct,
  current: InstallStep,
  nodeReady = false,
  intoToolsFolder = false,
): StageInfo {
  if (stage === "permissions") return permissionsStage(product, nodeReady);
  if (stage === "verified") {
    if (current === "node" && intoToolsFolder) return { step: "node", ...UNPACK_NEXT };
    if (current === "node")
      return product === "codex"
        ? { step: "node", message: "安装包校验通过，正在后台安装 Node.js", hint: WAIT }
        : { step: "node", message: "安装包校验通过，正在安装 Node.js", hint: "安装程序在后台运行，通常需要 1–3 分钟。" };
    return {
      step: "codex",
      message: product === "codex" ? "Codex CLI 安装完成，版本验证通过" : `${PRODUCTS.claude} 安装完成，版本验证通过`,
    };
  }
  const row = STAGES[stage];
  const text = row && (product === "codex" ? (row.codex ?? row.base) : row.base);
  if (!row || !text) return { step: current, message: "正在处理" };
  const back = row.step === "prepare" && current !== "prepare";
  return { ...forProduct(text, product), step: row.step === "context" || back ? current : row.step };
}

export function isInstallProgress(payload: unknown): payload is InstallProgressEvent {
  return (
    typeof payload === "object" &&
    payload !== null &&
    (payload as { kind?: unknown }).kind === "install_progress" &&
    typeof (payload as { stage?: unknown }).stage === "string"
  );
}

export interface ActivityEntry {
  stage: string;
  at: string; // ISO time
}

// An install's trail as its task shows it: when it began and the stages it went through.
export interface InstallTrail {
  startedAt: string | null;
  activity: ActivityEntry[];
}

export interface DownloadBytes {
  downloaded: number;
  total: number;
}

// The part of the workflow state that install progress moves.
export interface ProgressState {
  phase: string;
  stage: string;
  progress: number | null;
  bytes: DownloadBytes | null;
  activity: ActivityEntry[];
}

export function downloadPercent(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0) || !Number.isFinite(downloaded)) return null;
  return Math.min(100, Math.max(0, Math.round((downloaded / total) * 100)));
}

// The state after one install_progress event, or null when the task is in a
// phase that takes none. A stage is added to the activity only when it differs
// from the last one there; bytes are kept only for a download stage with a
// known percentage.
export function applyInstallProgress<S extends ProgressState>(s: S, event: InstallProgressEvent, now: string): S | null {
  if (s.phase !== "installing" && s.phase !== "manual") return null;
  const percent = downloadPercent(event.downloaded, event.total);
  const last = s.activity[s.activity.length - 1];
  return {
    ...s,
    stage: event.stage,
    progress: percent,
    bytes:
      percent !== null && DOWNLOAD_STAGES.has(event.stage)
        ? { downloaded: event.downloaded, total: event.total as number }
        : null,
    activity: last && last.stage === event.stage ? s.activity : [...s.activity, { stage: event.stage, at: now }],
    phase: MANUAL_STAGES.has(event.stage) ? "manual" : "installing",
  };
}

// The wait before the next automatic re-check while a manual installer runs,
// after `polls` re-checks: 3 s three times, then doubling up to every 30 s.
export function manualPollDelay(polls: number): number {
  return Math.min(30_000, 3_000 * 2 ** Math.max(0, polls - 2));
}

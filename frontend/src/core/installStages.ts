// What an installation's progress stages mean to the user: each stage's
// message and hint, whether it shows a download, and the running state of
// one install task built from the install_progress events.

export type InstallProduct = "codex" | "claude";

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

const WAIT = "这一步通常需要 1–3 分钟，取决于网速，不需要你操作。";

// The base texts; "Codex" stands for the product.
const BASE: Readonly<Record<string, StageText>> = {
  permissions: {
    message: "请在弹出的窗口中点击「是」",
    hint: "Windows 正在询问是否允许 助手 安装软件。如果没有看到窗口，它可能被其他窗口挡住了。",
    attention: true,
  },
  checking: { message: "正在检查电脑上已有的组件", hint: "先看看 Codex 是否已经装好。" },
  "checking-node": { message: "正在检查 Node.js", hint: "Codex 需要 Node.js 才能运行。" },
  "checking-npm": { message: "正在检查 npm", hint: "npm 随 Node.js 一起提供，用来下载 Codex。" },
  "node-install": { message: "电脑上还没有 Node.js，准备自动安装", hint: "接下来会下载并安装 Node.js，不需要你操作。" },
  "node-lts": { message: "正在获取 Node.js 的下载地址", hint: "会自动选择可用的下载源。" },
  download: { message: "正在下载 Node.js 安装包", download: true },
  "cache-verified": { message: "已找到之前下载的安装包，校验通过", hint: "不需要重新下载。", download: true },
  "node-installed": { message: "Node.js 安装完成", hint: "接下来再检查一次。" },
  recheck: { message: "正在重新检查 Node.js 与 npm" },
  "npm-install-npmmirror": { message: "正在下载并安装 Codex", hint: `正在使用国内镜像。${WAIT}` },
  "npm-install-npmjs": { message: "正在下载并安装 Codex", hint: `正在使用官方源。${WAIT}` },
  "npm-install-custom": { message: "正在下载并安装 Codex", hint: `正在使用指定的下载源。${WAIT}` },
  "npm-fallback": { message: "这个下载源暂时不可用，正在换一个", hint: "会自动重试，不需要操作。" },
};

// Codex's own texts, where they differ.
const CODEX: Readonly<Record<string, StageText>> = {
  permissions: {
    message: "请在 Windows 授权窗口中点击「是」",
    hint: "授权后，Node.js 与 CLI 安装程序在后台运行。",
    attention: true,
  },
  checking: { message: "正在检测 Codex CLI", hint: "检查已有版本，并准备所需组件。" },
  "cli-checking-update": { message: "正在检查 Codex CLI 最新版本", hint: "查询官方 npm registry，不会降级已安装版本。" },
  "cli-updating": { message: "正在后台更新 Codex CLI", hint: WAIT },
  "cli-verifying": { message: "正在验证更新后的 Codex CLI" },
  "cli-updated": { message: "Codex CLI 更新与版本验证完成" },
  "cli-up-to-date": { message: "Codex CLI 当前版本无需更新" },
  "cli-update-skipped": { message: "CLI 已可用，最新版本检查未完成", hint: "保留当前版本，稍后可以重试版本检查。" },
  "desktop-checking": { message: "正在检测 Codex App" },
  "desktop-winget": { message: "正在通过 Microsoft Store 安装 Codex App", hint: WAIT },
  "desktop-download": { message: "正在下载 Codex App 安装包", download: true },
  "desktop-install": { message: "正在安装 Codex App", hint: "安装程序在后台运行，不需要你操作。" },
  "desktop-shortcut": { message: "正在创建桌面快捷方式" },
  "desktop-installed": { message: "Codex App 安装验证通过" },
  "desktop-store": { message: "自动安装未成功，正在打开 Microsoft Store" },
  "desktop-manual": {
    message: "请在 Microsoft Store 中完成 Codex App 安装",
    hint: "当前尚未安装。完成后回到这里，点击「重新检测并继续」。",
    attention: true,
  },
};

function forProduct(text: StageText, product: InstallProduct): StageText {
  if (product === "codex") return text;
  const swap = (s?: string) => s?.replaceAll("Codex", "Claude Code");
  return { ...text, message: swap(text.message) ?? text.message, hint: swap(text.hint) };
}

// The texts of a stage; "verified" depends on whether Node.js is being installed.
export function stageText(stage: string, product: InstallProduct, onNodeStep = false): StageText {
  if (stage === "verified") {
    if (onNodeStep)
      return product === "codex"
        ? { message: "安装包校验通过，正在后台安装 Node.js", hint: WAIT }
        : { message: "安装包校验通过，正在安装 Node.js", hint: "安装程序在后台运行，通常需要 1–3 分钟。" };
    return { message: product === "codex" ? "Codex CLI 安装完成，版本验证通过" : "Claude Code 安装完成，版本验证通过" };
  }
  const own = product === "codex" ? CODEX[stage] : undefined;
  const text = own ?? BASE[stage];
  return text ? forProduct(text, product) : { message: "正在处理" };
}

const NODE_STAGES = new Set(["node-install", "node-lts", "download", "cache-verified"]);

export interface InstallTask {
  product: InstallProduct;
  stages: string[]; // each stage once, in the order it first came
  last: string | null;
  percent: number | null;
  downloaded: number | null;
  total: number | null;
  onNodeStep: boolean;
}

export function newTask(product: InstallProduct): InstallTask {
  return { product, stages: [], last: null, percent: null, downloaded: null, total: null, onNodeStep: false };
}

// The task after one event: a new stage is appended; the percentage is kept
// for download stages with a known total.
export function applyProgress(task: InstallTask, event: InstallProgressEvent): InstallTask {
  const text = stageText(event.stage, task.product, task.onNodeStep);
  const known = event.total !== null && event.total > 0;
  const percent = known ? Math.min(100, Math.max(0, Math.round((event.downloaded / (event.total as number)) * 100))) : null;
  return {
    ...task,
    stages: task.stages.includes(event.stage) ? task.stages : [...task.stages, event.stage],
    last: event.stage,
    percent: text.download && percent !== null ? percent : null,
    downloaded: text.download && percent !== null ? event.downloaded : null,
    total: text.download && percent !== null ? event.total : null,
    onNodeStep: NODE_STAGES.has(event.stage) ? true : event.stage === "node-installed" || event.stage === "recheck" ? false : task.onNodeStep,
  };
}

export function isInstallProgress(payload: unknown): payload is InstallProgressEvent {
  return (
    typeof payload === "object" &&
    payload !== null &&
    (payload as { kind?: unknown }).kind === "install_progress" &&
    typeof (payload as { stage?: unknown }).stage === "string"
  );
}

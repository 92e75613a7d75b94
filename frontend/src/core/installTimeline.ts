// The install side of a setup task as plain rules: what an install returned
// (or what the agents view shows) and whether it counts as installed, and the
// step timeline with its texts that the setup views, the tools page and the
// frame show while a tool is installed.
import type { ErrorValue } from "./errors";
import { formatClock, formatDuration } from "./format";
import {
  DOWNLOAD_STAGES,
  stageInfo,
  type ActivityEntry,
  type StageInfo,
  type DownloadBytes,
  type InstallProduct,
  type InstallStep,
} from "./installStages";
import { codexIsCli, PRODUCTS, productOf } from "./setupModel";

export interface CliUpdate {
  status: string;
  installed_version: string;
  latest_version?: string | null;
  detail: string;
}

export interface CliRecord {
  path: string;
  version: string;
  source?: string;
  update?: CliUpdate;
}

export interface DesktopRecord {
  installed: boolean;
  source: string;
  manual_handoff: boolean;
  store_opened: boolean;
}

// What install_codex / install_claude return, or what the agents view shows.
export interface InstallRecord {
  path: string;
  version: string;
  source: string;
  cli?: CliRecord;
  desktop?: DesktopRecord;
}

interface DetectionLike {
  installed: boolean;
  path: string | null;
  version: string | null;
}

// The parts of the agents view an install looks at.
export interface InstallView {
  codex?: DetectionLike;
  codex_desktop?: DetectionLike;
  codex_desktop_available?: boolean;
  claude?: DetectionLike;
  node?: { version: string | null };
  npm?: { version: string | null };
  node_download_page?: string;
  user_tools_bin?: string;
}

// Whether the install put the Codex CLI into the user's own tools folder,
// whose bin joins the search path only at the next login.
export function cliInUserTools(record: InstallRecord | null | undefined, view: InstallView | null | undefined): boolean {
  const bin = view?.user_tools_bin;
  const path = record?.cli?.path;
  return !!bin && !!path && path.startsWith(`${bin}/`);
}

// Where the view says the desktop app cannot exist, the CLI is Codex.
export function recordShowsInstalled(
  tool: InstallProduct,
  record: InstallRecord | null | undefined,
  view?: InstallView | null,
): boolean {
  if (!record) return false;
  if (tool === "claude") return true;
  return codexIsCli(view) ? !!record.cli?.path : record.desktop?.installed === true;
}

export function viewShowsInstalled(tool: InstallProduct, view: InstallView | null | undefined): boolean {
  if (!view) return false;
  if (tool === "claude") return view.claude?.installed === true;
  return codexIsCli(view) ? view.codex?.installed === true : view.codex_desktop?.installed === true;
}

export function nodeReady(view: InstallView | null | undefined): boolean {
  return !!view?.node?.version && !!view?.npm?.version;
}

// A record made from the agents view; for Codex it keeps the CLI part of the
// last install while the view still shows that CLI version.
export function recordFromView(tool: InstallProduct, view: InstallView, last: InstallRecord | null): InstallRecord {
  const cliOnly = tool === "codex" && codexIsCli(view);
  const entry = tool === "claude" ? view.claude : cliOnly ? view.codex : view.codex_desktop;
  const record: InstallRecord = { path: entry?.path ?? "", version: entry?.version ?? "", source: "existing" };
  if (cliOnly) {
    const cli = last?.cli;
    record.cli =
      cli && view.codex?.version === cli.version
        ? { ...cli, path: view.codex?.path ?? cli.path }
        : { path: view.codex?.path ?? "", version: view.codex?.version ?? "" };
  } else if (tool === "codex") {
    const cli = last?.cli;
    if (cli && view.codex?.version && view.codex.version === cli.version)
      record.cli = { ...cli, path: view.codex.path ?? cli.path };
    record.desktop = { installed: view.codex_desktop?.installed === true, source: "existing", manual_handoff: false, store_opened: false };
  }
  return record;
}

// The task's state while the user finishes the Codex App in the store.
export interface DesktopHandoff {
  installed: InstallRecord;
  phase: "manual";
  step: "environment";
  stage: "desktop-manual";
  progress: null;
  bytes: null;
  error: null;
}

export type Acceptance =
  | { kind: "accepted" }
  | { kind: "manual"; state: DesktopHandoff }
  | { kind: "failed"; error: ErrorValue };

// Whether an install's record can go on: installed, waiting for the user to
// finish the Codex App in the store, or not confirmed.
export function acceptRecord(tool: InstallProduct, record: InstallRecord, view?: InstallView | null): Acceptance {
  if (recordShowsInstalled(tool, record, view)) return { kind: "accepted" };
  if (tool === "codex" && record.desktop?.manual_handoff === true)
    return {
      kind: "manual",
      state: { installed: record, phase: "manual", step: "environment", stage: "desktop-manual", progress: null, bytes: null, error: null },
    };
  return {
    kind: "failed",
    error: { code: "INSTALL_FAILED", message: `尚未确认 ${productOf(tool, view)} 已安装，请完成安装后重新检测。` },
  };
}

// Whether a Codex task waits for the user to install the desktop app.
export function waitsForDesktop(tool: InstallProduct, stage: string, record: InstallRecord | null): boolean {
  return tool === "codex" && (stage === "desktop-manual" || record?.desktop?.manual_handoff === true);
}

export type Situation = "idle" | "running" | "manual" | "failed" | "installed";
export type StepStatus = "pending" | "ready" | "active" | "attention" | "done" | "failed";
export type Tone = "acc" | "warn" | "ok" | "err";

export interface TimelineStep {
  id: InstallStep;
  title: string;
  status: StepStatus;
  detail: string;
  note: string | null;
}

export interface Headline {
  message: string;
  hint: string | null;
  tone: Tone;
  download: { downloaded: number; total: number; percent: number } | null;
  indeterminate: boolean;
  elapsedMs: number | null;
}

export interface Timeline {
  situation: Situation;
  steps: TimelineStep[];
  headline: Headline | null;
}

export interface TimelineInput {
  tool: InstallProduct;
  phase: string;
  stage: string;
  activity: ActivityEntry[];
  installed: InstallRecord | null;
  view: InstallView | null;
  progress: number | null;
  bytes: DownloadBytes | null;
  startedAt: string | null;
  finishedAt: string | null;
}

// A Codex that is its CLI has no desktop steps.
function stepsOf(tool: InstallProduct, view: InstallView | null): InstallStep[] {
  if (tool === "claude" || codexIsCli(view)) return ["prepare", "node", "codex"];
  return ["prepare", "node", "codex", "desktop", "verify"];
}

function stepTitle(step: InstallStep, tool: InstallProduct, view: InstallView | null): string {
  switch (step) {
    case "prepare":
      return tool === "claude" ? "准备安装" : codexIsCli(view) ? "检测 Codex CLI" : "检测 Codex App 与 CLI";
    case "node":
      return "安装 Node.js 运行环境";
    case "codex":
      return tool === "claude" ? "安装 Claude Code" : "安装与更新 Codex CLI";
    case "desktop":
      return "安装 Codex App";
    case "verify":
      return "验证 Codex App";
  }
}

interface Visit {
  step: InstallStep;
  start: number;
  end: number | null;
}

const time = (iso: string | null): number | null => {
  if (!iso) return null;
  const t = Date.parse(iso);
  return Number.isNaN(t) ? null : t;
};

// Each stage of the activity read on the step the install was on when it came.
function walkStages(activity: ActivityEntry[], tool: InstallProduct, view: InstallView | null): StageInfo[] {
  let current: InstallStep = "prepare";
  // Where Codex is its CLI alone the system is Linux: Node.js is unpacked into the user's tools folder.
  const nodeIsReady = nodeReady(view);
  const intoToolsFolder = codexIsCli(view);
  return activity.map((entry) => {
    const info = stageInfo(entry.stage, tool, current, nodeIsReady, intoToolsFolder);
    current = info.step;
    return info;
  });
}

// The steps the activity went through (its stages as walked), in order; a
// visit ends where the next begins.
function visitsOf(activity: ActivityEntry[], infos: StageInfo[]): Visit[] {
  const visits: Visit[] = [];
  infos.forEach(({ step }, i) => {
    const at = time(activity[i].at) ?? 0;
    const last = visits[visits.length - 1];
    if (!last || last.step !== step) {
      if (last) last.end = at;
      visits.push({ step, start: at, end: null });
    }
  });
  return visits;
}

// The entries of the install log with the message of each stage.
export function logEntries(
  activity: ActivityEntry[],
  tool: InstallProduct,
  view: InstallView | null = null,
): { at: string; stage: string; message: string }[] {
  const infos = walkStages(activity, tool, view);
  return activity.map((entry, i) => ({ at: entry.at, stage: entry.stage, message: infos[i].message }));
}

interface Facts {
  tool: InstallProduct;
  record: InstallRecord | null;
  view: InstallView | null;
  activity: ActivityEntry[];
  visited: Set<InstallStep>;
  duration: (step: InstallStep) => string | null;
}

function cliOf(f: Facts): { path: string | null; version: string | null } | null {
  if (f.record?.cli) return { path: f.record.cli.path, version: f.record.cli.version || null };
  if (f.view?.codex?.installed) return { path: f.view.codex.path, version: f.view.codex.version };
  return null;
}

const withVersion = (text: string, version: string | null | undefined) => (version ? `${text} · ${version}` : text);

function toolInstalled(f: Facts): { installed: boolean; version: string | null } {
  const installed = recordShowsInstalled(f.tool, f.record, f.view) || viewShowsInstalled(f.tool, f.view);
  if (f.tool === "claude") return { installed, version: f.record?.version || f.view?.claude?.version || null };
  if (codexIsCli(f.view)) return { installed, version: cliOf(f)?.version ?? null };
  return { installed, version: (f.record?.desktop?.installed ? f.record.version : null) || f.view?.codex_desktop?.version || null };
}

function plan(step: InstallStep, f: Facts): { detail: string; note: string | null } {
  switch (step) {
    case "prepare":
      return { detail: "检查电脑上已有的组件", note: null };
    case "node":
      if (nodeReady(f.view)) return { detail: `已就绪 · Node.js ${f.view?.node?.version}`, note: "无需安装" };
      if (f.tool === "codex" && cliOf(f)?.path) return { detail: "现有 CLI 可用，无需安装运行环境", note: "无需安装" };
      // Where Codex is its CLI alone the system is Linux: the official build goes into the user's tools folder.
      if (codexIsCli(f.view)) return { detail: "下载官方 Linux 版本，校验后解压到你的工具文件夹，无需管理员权限", note: "待安装" };
      return { detail: "自动下载并在后台安装", note: "待安装" };
    case "codex": {
      if (f.tool === "codex") {
        const cli = cliOf(f);
        if (cli?.path) return { detail: `已安装 · ${cli.version ?? "待验证"}`, note: "待检查更新" };
        return { detail: "通过 npm 安装 Codex CLI，并检查官方最新版本", note: "待安装" };
      }
      const t = toolInstalled(f);
      if (t.installed) return { detail: withVersion("已安装", t.version), note: "无需安装" };
      return { detail: "通过 npm 下载并安装最新版本", note: "待安装" };
    }
    case "desktop": {
      const t = toolInstalled(f);
      if (t.installed) return { detail: withVersion("已安装", t.version), note: "无需安装" };
      return { detail: "优先自动安装；需要时在 Microsoft Store 中完成安装", note: "待安装" };
    }
    case "verify":
      if (toolInstalled(f).installed) return { detail: "已检测到可用的 Codex App", note: "无需安装" };
      return { detail: "确认桌面应用已安装并可打开", note: "待验证" };
  }
}

function done(step: InstallStep, f: Facts): { detail: string; note: string | null } {
  const visited = f.visited.has(step);
  const duration = visited ? f.duration(step) : null;
  if (f.tool === "claude") {
    const version = toolInstalled(f).version;
    if (!visited) {
      if (step === "prepare") return { detail: "已检查电脑环境", note: null };
      if (step === "node")
        return {
          detail: f.view?.node?.version ? `已就绪 · Node.js ${f.view.node.version}` : "已就绪，无需安装",
          note: "无需安装",
        };
      return { detail: withVersion("已安装", version), note: "无需安装" };
    }
    if (step === "prepare") return { detail: "已检查电脑环境", note: duration };
    if (step === "node") return { detail: "Node.js 已安装并可用", note: duration };
    return { detail: withVersion(`${PRODUCTS.claude} 已安装`, version), note: duration };
  }
  switch (step) {
    case "node":
      return visited ? { detail: "Node.js 安装完成并通过验证", note: duration } : { detail: plan("node", f).detail, note: "无需安装" };
    case "codex": {
      const skipped =
        f.record?.cli?.update?.status === "check_skipped" || f.activity.some((a) => a.stage === "cli-update-skipped");
      return {
        detail: skipped ? "CLI 已可用，最新版本检查未完成" : withVersion("Codex CLI 安装与版本检查完成", cliOf(f)?.version),
        note: duration,
      };
    }
    case "prepare":
      return { detail: "已完成组件检测", note: duration };
    case "verify":
      return { detail: "Codex App 安装验证通过", note: duration };
    case "desktop": {
      const t = toolInstalled(f);
      return { detail: withVersion("Codex App 已安装", t.version), note: duration ?? (t.installed ? "无需安装" : null) };
    }
  }
}

export function situationOf(input: TimelineInput): Situation {
  const { tool, phase, installed: record, view } = input;
  if (phase === "installing") return "running";
  if (recordShowsInstalled(tool, record, view) && (tool === "claude" || (!!record?.cli?.path && !!record?.cli?.version)))
    return "installed";
  if (phase === "failed") return "failed";
  if (phase === "manual") return "manual";
  if (tool === "codex" && record?.desktop?.manual_handoff === true && !viewShowsInstalled(tool, view)) return "manual";
  if (record && !viewShowsInstalled(tool, view)) return "failed";
  return "idle";
}

const STARTING = "正在启动安装程序";
const RECHECKING = "正在重新检查电脑上的组件";
// An install a lost page started, followed by the page loaded in its place
// until its next progress comes.
const RESUMED = "安装仍在进行";
const RESUMED_HINT = "页面重新加载前开始的安装仍在后台进行，新的进度会显示在这里。";
const waitingText = (stage: string) => (stage === "recheck" ? RECHECKING : stage === "resumed" ? RESUMED : STARTING);

export function installTimeline(input: TimelineInput, now: number): Timeline {
  const { tool } = input;
  const infos = walkStages(input.activity, tool, input.view);
  const visits = visitsOf(input.activity, infos);
  const started = time(input.startedAt);
  const finished = time(input.finishedAt);
  const end = (v: Visit) => v.end ?? finished ?? now;
  const facts: Facts = {
    tool,
    record: input.installed,
    view: input.view,
    activity: input.activity,
    visited: new Set(visits.map((v) => v.step)),
    duration: (step) => {
      const mine = visits.filter((v) => v.step === step);
      if (mine.length === 0) return null;
      return formatDuration(mine.reduce((sum, v) => sum + Math.max(0, end(v) - v.start), 0));
    },
  };
  const order = stepsOf(tool, input.view);
  const situation = situationOf(input);
  const step = (id: InstallStep, status: StepStatus, texts: { detail: string; note: string | null }): TimelineStep => ({
    id,
    title: stepTitle(id, tool, input.view),
    status,
    ...texts,
  });
  const elapsedMs = started !== null ? Math.max(0, (finished ?? now) - started) : null;

  if (situation === "idle")
    return {
      situation,
      steps: order.map((id) => {
        const p = plan(id, facts);
        return step(id, id !== "prepare" && p.note === "无需安装" ? "ready" : "pending", p);
      }),
      headline: null,
    };

  if (situation === "installed") {
    const version = tool === "claude" ? toolInstalled(facts).version : input.installed?.version || null;
    const parts = [
      ...(version ? [`版本 ${version}`] : []),
      ...(facts.visited.has("prepare") && elapsedMs !== null ? [`共用时 ${formatDuration(elapsedMs)}`] : []),
    ];
    return {
      situation,
      steps: order.map((id) => step(id, "done", done(id, facts))),
      headline: {
        message: `${productOf(tool, input.view)} 安装完成`,
        hint: parts.length > 0 ? `${parts.join(" · ")}。` : null,
        tone: "ok",
        download: null,
        indeterminate: false,
        elapsedMs,
      },
    };
  }

  const desktopWait = waitsForDesktop(tool, input.stage, input.installed);
  const lastVisit = visits[visits.length - 1];
  const current: InstallStep =
    situation === "manual" ? (desktopWait ? "desktop" : "node") : (lastVisit?.step ?? "prepare");
  const lastEntry = input.activity[input.activity.length - 1];
  const lastInfo = lastEntry ? infos[infos.length - 1] : null;
  const attention = situation === "running" && lastInfo?.attention === true;
  const currentIndex = order.indexOf(current);

  const steps = order.map((id, index) => {
    if (index < currentIndex) return step(id, "done", done(id, facts));
    if (index > currentIndex) return step(id, "pending", { detail: plan(id, facts).detail, note: null });
    if (situation === "manual")
      return step(id, "attention", {
        detail: id === "node" ? "请在打开的安装程序中完成 Node.js 安装，完成后会自动继续" : "尚未安装，请在 Microsoft Store 中完成安装后重新检测",
        note: "需要你操作",
      });
    if (situation === "failed")
      return step(id, "failed", { detail: "这一步没有完成，请查看上方的错误说明", note: "未完成" });
    const rechecking = lastEntry ? lastEntry.stage === "recheck" : input.stage === "recheck";
    const since = lastVisit?.start ?? started;
    return step(id, attention ? "attention" : "active", {
      detail: rechecking ? RECHECKING : (lastInfo?.message ?? waitingText(input.stage)),
      note: attention ? "需要你操作" : since !== null ? formatClock((now - since) / 1000) : null,
    });
  });

  let headline: Headline;
  if (situation === "manual")
    headline = desktopWait
      ? {
          message: "Codex App 尚未安装",
          hint: "请在 Microsoft Store 中完成安装，然后点击「重新检测并继续」。",
          tone: "warn",
          download: null,
          indeterminate: false,
          elapsedMs,
        }
      : {
          message: "请在打开的安装程序中完成 Node.js 安装",
          hint: "安装完成后回到这里，助手 会自动继续。也可以点击「重新检测并继续」。",
          tone: "warn",
          download: null,
          indeterminate: false,
          elapsedMs,
        };
  else if (situation === "failed")
    headline = {
      message: "安装没有完成",
      hint: "请查看上方的错误说明。检查网络或权限后，可以重新检测并继续。",
      tone: "err",
      download: null,
      indeterminate: false,
      elapsedMs,
    };
  else {
    const download =
      input.bytes && DOWNLOAD_STAGES.has(input.stage) && input.progress !== null
        ? { downloaded: input.bytes.downloaded, total: input.bytes.total, percent: input.progress }
        : null;
    headline = {
      message: lastInfo ? lastInfo.message : waitingText(input.stage),
      hint: lastInfo ? (lastInfo.hint ?? null) : input.stage === "resumed" ? RESUMED_HINT : "几秒钟内开始，请稍候。",
      tone: attention ? "warn" : "acc",
      download,
      indeterminate: download === null && !attention,
      elapsedMs,
    };
  }
  return { situation, steps, headline };
}

// The line about the Codex CLI an install left, with its second sentence and details.
export function cliVersionNote(cli: CliRecord): { text: string; extra: string | null; detail: string | null; tone: "ok" | "warn" } {
  const v = cli.version;
  const u = cli.update;
  const detail = u?.detail ? u.detail : null;
  switch (u?.status) {
    case "check_skipped":
      return { text: `Codex CLI ${v} 已可用，最新版本检查未完成。`, extra: "可稍后重新运行安装与更新检查。", detail, tone: "warn" };
    case "updated":
      return { text: `Codex CLI 已从 ${u.installed_version} 更新到 ${v}，版本验证通过。`, extra: null, detail, tone: "ok" };
    case "newer_installed":
      return { text: `Codex CLI ${v} 高于官方 latest，保留当前版本。`, extra: null, detail, tone: "ok" };
    default:
      return { text: `Codex CLI ${v} 已是最新版本。`, extra: null, detail, tone: "ok" };
  }
}

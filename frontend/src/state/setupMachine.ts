// The setup workflow's state machine, apart from React: one task at a time
// that installs Codex App or Claude Code when needed (following the back end's
// install_progress events, and re-checking on its own while a manual installer
// runs), writes the tool's configuration (configure_agent in one step, or
// preview_agent_config then apply_agent_config), and waits for a browser
// sign-in when the back end asks for one; beside it, one install of a further
// client at a time. Every state change goes to `onState`.
import type { AgentsView } from "../api/generated/commands";
import type { AgentsViewCache } from "../core/agentsCache";
import type { ErrorValue } from "../core/errors";
import {
  applyInstallProgress,
  isInstallProgress,
  manualPollDelay,
  type ActivityEntry,
  type DownloadBytes,
  type InstallTrail,
} from "../core/installStages";
import {
  acceptRecord,
  installTimeline,
  nodeReady,
  recordFromView,
  recordShowsInstalled,
  viewShowsInstalled,
  waitsForDesktop,
  type InstallRecord,
  type Timeline,
} from "../core/installTimeline";
import {
  codexIsCli,
  configureRequest,
  draftFromSnapshot,
  multiAgentMessage,
  normaliseError,
  previewRequest,
  productOf,
  SIGN_IN_CODES,
  type ApplyResult,
  type BindingPreview,
  type ConfigureRequest,
  type PreviewRequest,
  type SetupDraft,
  type SetupTool,
  type UserKeyRecord,
} from "../core/setupModel";
import { accountIdentity } from "../core/site";
import type { Snapshot } from "../core/types";
import { CallNote } from "../ipc/callNote";
import { maskKey, type UserKey } from "../views/keys/keyModel";

export type Phase =
  | "idle"
  | "installing"
  | "manual"
  | "installed"
  | "validating"
  | "preview"
  | "applying"
  | "complete"
  | "failed"
  | "login";
export type Step = "environment" | "selection" | "preview" | "result";

export interface WorkflowState {
  draft: SetupDraft | null;
  phase: Phase;
  step: Step;
  busy: boolean;
  view: AgentsView | null;
  stage: string;
  progress: number | null;
  bytes: DownloadBytes | null;
  activity: ActivityEntry[];
  startedAt: string | null;
  finishedAt: string | null;
  installed: InstallRecord | null;
  preview: BindingPreview | null;
  result: ApplyResult | null;
  error: ErrorValue | null;
}

export interface AdditionalInstall {
  tool: string;
  busy: boolean;
  error: ErrorValue | null;
  complete: boolean;
}

export const EMPTY: WorkflowState = {
  draft: null,
  phase: "idle",
  step: "selection",
  busy: false,
  view: null,
  stage: "checking",
  progress: null,
  bytes: null,
  activity: [],
  startedAt: null,
  finishedAt: null,
  installed: null,
  preview: null,
  result: null,
  error: null,
};

export type Reload = () => Promise<void>;

export interface ConfigureReply {
  result: ApplyResult;
  preview: { credential_ref: SetupDraft["credential"]; model: string };
  key?: UserKeyRecord | null;
}

// The note of an install's call: its trail, which a page loaded in place of a
// lost one shows on as the task it follows.
export type TrailNote = CallNote<{ trail: InstallTrail }>;

// An install a lost page started: its outcome to come, and its note as that page left it.
export interface FollowedInstall {
  outcome: Promise<InstallRecord>;
  note: TrailNote;
}

// The back end as the workflow calls it.
export interface WorkflowCommands {
  installCodex(note: TrailNote): Promise<InstallRecord>;
  installClaude(note: TrailNote): Promise<InstallRecord>;
  agents(force: boolean): Promise<AgentsView>;
  configure(req: ConfigureRequest): Promise<ConfigureReply>;
  preview(req: PreviewRequest): Promise<BindingPreview>;
  apply(previewId: string): Promise<ApplyResult>;
  login(route: string): Promise<unknown>;
  cancelLogin(): Promise<unknown>;
  installAdditional(tool: string): Promise<unknown>;
}

export interface MachineDeps {
  commands: WorkflowCommands;
  cache: Pick<AgentsViewCache<unknown>, "fetch" | "invalidate" | "reset" | "entry">;
  // The snapshot's reload, for operations called without one.
  reload: Reload;
  onState: (state: WorkflowState) => void;
  onAdditional: (state: AdditionalInstall | null) => void;
  now?: () => string;
  // Whether someone is signed in now. Nobody: a refusal for want of a
  // sign-in says so and waits for the user to sign in (signIn), instead of
  // opening the browser, which already needs the platform.
  signedIn?: () => boolean;
}

// The install timeline of the task at a moment, or null without a task.
export function timelineOf(s: WorkflowState, now: number): Timeline | null {
  return s.draft ? installTimeline({ ...s, tool: s.draft.tool }, now) : null;
}

// The title the frame, the tools page and the overview show for the task.
export function workflowTitle(s: WorkflowState, timeline: Timeline | null): string {
  const product = s.draft ? productOf(s.draft.tool, s.view) : "";
  switch (s.phase) {
    case "applying":
      return s.draft?.tool === "codex" ? `正在保存 ${product} 配置` : "正在应用配置并验证";
    case "validating":
      return "正在校验配置预览";
    case "complete":
      return "配置任务已结束";
    case "installed":
      return `${product} 安装完成`;
    case "failed":
      return s.step === "environment" ? "安装没有完成" : "任务需要处理";
    case "login":
      return "等待账户登录";
    default:
      return product && timeline?.headline ? `${product} · ${timeline.headline.message}` : "正在执行安装步骤";
  }
}

// The multi-agent choice's problem for a task that configures Codex, or null.
const multiAgentProblem = (draft: SetupDraft): string | null =>
  draft.targets.includes("codex") ? multiAgentMessage(draft.codexMultiAgentEnabled, draft.codexMaxThreads) : null;

const ACCOUNT_CHANGED: ErrorValue = { code: "CONFIG_AMBIGUOUS", message: "账户已变化，请重新检测。" };

interface LoginWait {
  serial: number;
  reload: Reload;
  // The user asked for it from the form: a failure goes back there.
  asked: boolean;
}

export function createSetupMachine(deps: MachineDeps) {
  let current: WorkflowState = EMPTY;
  let additionalState: AdditionalInstall | null = null;
  let operation = 0;
  let loginRoute = "main";
  let loginSerial = 0;
  let loginWait: LoginWait | null = null;
  // The account the task began for; forgotten when the account changes.
  let identity: string | null = null;
  let authEpoch = 0;
  // The reload of the last install, run or re-check, for the automatic re-checks.
  let lastReload: Reload | null = null;

  const read = () => current;
  let stopWatch: (() => void) | null = null;
  // The note of the install this task runs or follows, while it runs.
  let trailNote: TrailNote | null = null;
  const keepTrail = () => {
    const kept = trailNote?.value.trail;
    if (!trailNote || !kept || (kept.startedAt === current.startedAt && kept.activity === current.activity)) return;
    trailNote.update({ trail: { startedAt: current.startedAt, activity: current.activity } });
  };
  const commit = (next: WorkflowState | ((s: WorkflowState) => WorkflowState)) => {
    current = typeof next === "function" ? next(current) : next;
    keepTrail();
    deps.onState(current);
    // The automatic re-checks run exactly while the phase is "manual".
    if (current.phase === "manual" && !stopWatch) stopWatch = watchManual();
    else if (current.phase !== "manual" && stopWatch) {
      stopWatch();
      stopWatch = null;
    }
  };
  const patch = (p: Partial<WorkflowState>) => commit((s) => ({ ...s, ...p }));
  const setExtra = (next: AdditionalInstall | null) => {
    additionalState = next;
    deps.onAdditional(next);
  };
  const defaultReload: Reload = () => deps.reload();
  const { commands, cache } = deps;
  const nowIso = deps.now ?? (() => new Date().toISOString());

  // Single flight: nothing while another operation runs; only the latest clears busy.
  const start = (): number | null => {
    if (current.busy || !current.draft) return null;
    operation += 1;
    patch({ busy: true });
    return operation;
  };
  const finish = (id: number, p: Partial<WorkflowState>) =>
    commit((s) => ({ ...s, ...p, busy: operation === id ? false : s.busy }));

  const invalidate = () => (identity !== null ? cache.invalidate(identity) : cache.invalidate());

  // The agents view fetched afresh for the task's account.
  const fetchView = async (): Promise<AgentsView> => {
    const epoch = authEpoch;
    const view = (identity !== null ? await cache.fetch(identity, true) : await commands.agents(true)) as AgentsView;
    if (epoch !== authEpoch) throw ACCOUNT_CHANGED;
    return view;
  };
  const refreshEnvironment = async (): Promise<AgentsView> => {
    const view = await fetchView();
    patch({ view });
    return view;
  };

  const afterSuccess = async (reload: Reload) => {
    invalidate();
    try {
      await refreshEnvironment();
    } catch (e) {
      const error = normaliseError(e);
      patch({ error: { ...error, message: `操作已完成，但本机状态刷新失败：${error.message}` } });
    }
    try {
      await reload();
    } catch (e) {
      const error = normaliseError(e);
      patch({ error: { ...error, message: `操作已完成，但账户状态刷新失败：${error.message}` } });
    }
  };

  // `running`: an install another page started, which this task follows.
  const installTool = async (tool: SetupTool, running?: FollowedInstall): Promise<InstallRecord> => {
    trailNote = running?.note ?? new CallNote({ trail: { startedAt: current.startedAt, activity: current.activity } });
    try {
      if (running) return await running.outcome;
      return tool === "claude" ? await commands.installClaude(trailNote) : await commands.installCodex(trailNote);
    } finally {
      trailNote = null;
      invalidate();
    }
  };

  // `trail`: where a followed install was, which its timer and log go on from.
  const installing = (stage: string, trail?: InstallTrail): Partial<WorkflowState> => ({
    phase: "installing",
    stage: trail?.activity.at(-1)?.stage ?? stage,
    step: "environment",
    progress: null,
    bytes: null,
    error: null,
    activity: trail?.activity ?? [],
    startedAt: trail?.startedAt ?? nowIso(),
    finishedAt: null,
  });
  const installedPatch = (tool: SetupTool): Partial<WorkflowState> => ({
    phase: "installed",
    stage: tool === "codex" && !codexIsCli(current.view) ? "desktop-installed" : "verified",
    progress: 100,
    finishedAt: nowIso(),
  });
  const installFailure = (error: ErrorValue): Partial<WorkflowState> => {
    const node = error.code === "NODE_INSTALL_REQUIRED";
    return {
      phase: node ? "manual" : "failed",
      ...(node ? { stage: "manual-handoff" } : {}),
      step: "environment",
      bytes: null,
      finishedAt: nowIso(),
      error,
    };
  };

  // Stores an installed record; a Codex App left to the store ends the
  // operation in the manual phase (false); anything else unconfirmed throws.
  const accept = (id: number, tool: SetupTool, record: InstallRecord): boolean => {
    const verdict = acceptRecord(tool, record, current.view);
    if (verdict.kind === "failed") throw verdict.error;
    if (verdict.kind === "manual") {
      finish(id, { ...verdict.state, finishedAt: nowIso() });
      return false;
    }
    patch({ installed: record });
    return true;
  };

  const runInstall = async (reload: Reload, running?: FollowedInstall) => {
    const id = start();
    const tool = current.draft?.tool;
    if (id === null || !tool) return;
    lastReload = reload;
    patch(running ? installing("resumed", running.note.value.trail) : installing("checking"));
    try {
      const record = await installTool(tool, running);
      // What counts as installed depends on the system the view describes;
      // a view that cannot be read now is the refresh's failure, not the install's.
      if (!current.view) await refreshEnvironment().catch(() => undefined);
      if (!accept(id, tool, record)) return;
      patch(installedPatch(tool));
      await afterSuccess(reload);
      finish(id, {});
    } catch (e) {
      finish(id, installFailure(normaliseError(e)));
    }
  };
  const install = (reload: Reload = defaultReload) => runInstall(reload);

  // A new task for `tool` on this snapshot's account, over the agents view
  // the cache has (without one the tool counts as `installed`): refused
  // (false) while this page runs a task of its own or waits for a sign-in.
  const open = (tool: SetupTool, snap: Snapshot, installed: boolean, step: Step, shape: (draft: SetupDraft) => SetupDraft) => {
    if (current.busy || current.phase === "login") return false;
    identity = accountIdentity(snap);
    const view = (cache.entry(identity).view as AgentsView | null) ?? null;
    const draft = shape(draftFromSnapshot(tool, snap, view ? viewShowsInstalled(tool, view) : installed));
    loginWait = null;
    commit({ ...EMPTY, draft, view, step });
    return true;
  };

  // A page loaded after a lost one follows the install the lost page had
  // started, which still runs in the back end: an install-only task shows it
  // running from where the lost page was (its timer and log go on; its
  // progress events come here now) and takes its outcome as its own.
  const follow = (tool: SetupTool, snap: Snapshot, running: FollowedInstall, reload: Reload = defaultReload): boolean => {
    if (!open(tool, snap, false, "environment", (draft) => ({ ...draft, mode: "install-only" }))) return false;
    void runInstall(reload, running);
    // The view says which system the install is for (Codex its CLI alone, or the App too).
    if (!current.view) refreshEnvironment().catch(() => undefined);
    return true;
  };

  const run = async (reload: Reload = defaultReload) => {
    const s0 = current;
    const draft = s0.draft;
    if (!draft || s0.busy) return;
    const message = draft.mode !== "install-only" ? multiAgentProblem(draft) : null;
    if (message) {
      patch({ phase: "failed", step: "selection", error: { code: "INVALID_ARGUMENT", message } });
      return;
    }
    // A run that continues after a sign-in keeps its wait, so that a second
    // sign-in failure ends it instead of asking again.
    if (s0.phase !== "login") loginWait = null;
    const id = start();
    if (id === null) return;
    lastReload = reload;
    patch({ error: null, result: null, preview: null });
    const tool = draft.tool;
    let inInstall = false;
    try {
      const s = current;
      if (!recordShowsInstalled(tool, s.installed, s.view) && !viewShowsInstalled(tool, s.view)) {
        inInstall = true;
        patch(installing("checking"));
        if (!accept(id, tool, await installTool(tool))) return;
        inInstall = false;
      } else if (!s.installed && s.view) {
        accept(id, tool, recordFromView(tool, s.view, null));
      }
      if (draft.mode === "install-only") {
        patch(installedPatch(tool));
      } else {
        patch({ phase: "applying", stage: "configuring", step: "result" });
        const used = current.draft ?? draft;
        const reply = await commands.configure(configureRequest(used));
        const key = reply.key;
        patch({
          result: reply.result,
          phase: "complete",
          progress: 100,
          draft: {
            ...used,
            credential: reply.preview.credential_ref,
            model: reply.preview.model,
            key: key ?? used.key,
            keyLabel: key?.name ?? used.keyLabel,
            keyMask: key ? maskKey(key.key) : used.keyMask,
          },
        });
      }
      loginWait = null;
      patch({ finishedAt: nowIso() });
      await afterSuccess(reload);
      finish(id, {});
    } catch (e) {
      const error = normaliseError(e);
      if (SIGN_IN_CODES.has(error.code) && loginWait === null) {
        if (deps.signedIn && !deps.signedIn()) {
          finish(id, { phase: "failed", step: "selection", error });
          return;
        }
        finish(id, {});
        waitForLogin(reload, false);
        return;
      }
      loginWait = null;
      const node = error.code === "NODE_INSTALL_REQUIRED";
      finish(id, { ...installFailure(error), step: inInstall || node ? "environment" : "result" });
    }
  };

  // Opens the sign-in in the browser and runs the task again once the
  // account is there (the auth_changed event); one wait at a time.
  const waitForLogin = (reload: Reload, asked: boolean) => {
    const wait: LoginWait = { serial: ++loginSerial, reload, asked };
    loginWait = wait;
    patch({ phase: "login", error: null });
    commands.login(loginRoute).catch((failure: unknown) => {
      if (loginWait !== wait) return;
      loginWait = null;
      patch({ phase: "failed", step: asked ? "selection" : "result", error: normaliseError(failure) });
    });
  };

  // The sign-in the user asked for after a refusal for want of one.
  const signIn = (reload: Reload = defaultReload) => {
    const s = current;
    if (!s.draft || s.busy || s.phase === "login") return;
    waitForLogin(reload, true);
  };

  const recheck = async (reload: Reload = defaultReload) => {
    const id = start();
    const s0 = current;
    const draft = s0.draft;
    if (id === null || !draft) return;
    lastReload = reload;
    const tool = draft.tool;
    const desktopWait = waitsForDesktop(tool, s0.stage, s0.installed);
    patch(installing("recheck"));
    try {
      const view = await refreshEnvironment();
      let record: InstallRecord;
      if (viewShowsInstalled(tool, view)) record = recordFromView(tool, view, current.installed);
      else if ((tool === "claude" || !desktopWait) && nodeReady(view)) record = await installTool(tool);
      else {
        finish(id, { phase: "manual", stage: desktopWait ? "desktop-manual" : "manual-handoff", finishedAt: nowIso() });
        return;
      }
      if (!accept(id, tool, record)) return;
      if (draft.mode === "install-only") {
        patch(installedPatch(tool));
        await afterSuccess(reload);
        finish(id, {});
        return;
      }
      finish(id, {});
      void run(reload);
    } catch (e) {
      finish(id, installFailure(normaliseError(e)));
    }
  };

  const preview = async () => {
    const draft = current.draft;
    if (!draft || draft.mode === "install-only" || !draft.credential || !draft.model.trim() || current.busy) return;
    const message = multiAgentProblem(draft);
    if (message) {
      patch({ phase: "failed", error: { code: "INVALID_ARGUMENT", message } });
      return;
    }
    const req = previewRequest(draft);
    if (!req) return;
    const id = start();
    if (id === null) return;
    patch({ phase: "validating", error: null });
    try {
      const made = await commands.preview(req);
      finish(id, { preview: made, step: "preview", phase: "preview" });
    } catch (e) {
      finish(id, { phase: "failed", error: normaliseError(e) });
    }
  };

  const apply = async (reload: Reload = defaultReload) => {
    const made = current.preview;
    if (!made) return;
    const id = start();
    if (id === null) return;
    patch({ phase: "applying", step: "result" });
    try {
      const result = await commands.apply(made.preview_id);
      patch({ result, preview: null, phase: "complete", finishedAt: nowIso() });
      await afterSuccess(reload);
      finish(id, {});
    } catch (e) {
      finish(id, { phase: "failed", preview: null, error: normaliseError(e) });
    }
  };

  const clear = () => {
    loginWait = null;
    lastReload = null;
    identity = null;
    commit(EMPTY);
  };

  const reset = () => {
    if (current.busy) return;
    if (current.phase === "login") commands.cancelLogin().catch(() => undefined);
    clear();
  };

  const begin = (tool: SetupTool, snap: Snapshot, view: AgentsView) => {
    if (current.draft || current.busy) return;
    const draft = draftFromSnapshot(tool, snap, viewShowsInstalled(tool, view));
    identity = accountIdentity(snap);
    commit({ ...EMPTY, draft, view, step: draft.mode === "switch" ? "selection" : "environment" });
  };

  const startWithKey = (tool: SetupTool, snap: Snapshot, key: UserKey | null) => {
    open(tool, snap, true, "selection", (draft) => {
      if (!key || !snap.account_subject) return draft;
      const credential = { source: "user", issuer: snap.settings.issuer, subject: snap.account_subject, id: key.id, local_handle: null };
      return { ...draft, credential, key: key as never, keyLabel: key.name || "未命名密钥", keyMask: maskKey(key.key) } as SetupDraft;
    });
  };

  const adoptView = (view: AgentsView) => {
    const s = current;
    if (s.busy || !s.draft || s.view) return;
    const draft = s.draft;
    const mode =
      s.phase === "idle" && draft.mode !== "install-only"
        ? viewShowsInstalled(draft.tool, view)
          ? "switch"
          : "install-and-configure"
        : draft.mode;
    commit({ ...s, view, draft: { ...draft, mode } });
  };

  const updateDraft = (p: Partial<SetupDraft>) => {
    const s = current;
    if (s.busy || s.phase === "login" || !s.draft) return;
    commit({ ...s, draft: { ...s.draft, ...p }, phase: "idle", preview: null, result: null, error: null });
  };

  const handleEvent = (payload: unknown) => {
    if (isInstallProgress(payload)) {
      const next = applyInstallProgress(current, payload, nowIso());
      if (next) commit(next as WorkflowState);
      return;
    }
    const event = (payload ?? {}) as { kind?: string; signed_in?: boolean; code?: string; message?: string };
    if (event.kind === "auth_changed") {
      identity = null;
      authEpoch += 1;
      cache.reset();
    }
    const s = current;
    const wait = loginWait;
    if (event.kind === "login_failed" && wait !== null && s.phase === "login") {
      loginWait = null;
      commit({
        ...s,
        busy: false,
        phase: "failed",
        step: wait.asked ? "selection" : "result",
        error: { code: event.code ?? "INTERNAL", message: event.message ?? "" },
      });
    } else if (event.kind === "auth_changed" && event.signed_in === true && wait !== null && s.phase === "login") {
      setTimeout(() => {
        if (loginWait === wait) void run(wait.reload);
      }, 0);
    } else if (event.kind === "auth_changed" && !s.busy && s.phase !== "login") {
      clear();
    }
  };

  const installAdditional = async (tool: string, reload: Reload = defaultReload) => {
    if (additionalState?.busy || current.busy) return;
    setExtra({ tool, busy: true, error: null, complete: false });
    try {
      await commands.installAdditional(tool);
      cache.invalidate();
      setExtra({ tool, busy: false, error: null, complete: true });
    } catch (e) {
      setExtra({ tool, busy: false, error: normaliseError(e), complete: false });
      return;
    }
    await reload().catch(() => undefined);
  };

  // The automatic re-checks while a manual installer runs: they stop when
  // the phase leaves "manual" (the returned stop).
  const watchManual = (): (() => void) => {
    let polls = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    const schedule = () => {
      if (!stopped && lastReload) timer = setTimeout(() => void poll(), manualPollDelay(polls));
    };
    const poll = async () => {
      const reload = lastReload;
      if (stopped || !reload || !current.draft) return;
      if (current.busy) {
        schedule();
        return;
      }
      polls += 1;
      try {
        const view = await fetchView();
        const s = current;
        if (stopped || s.phase !== "manual" || !s.draft) return;
        const tool = s.draft.tool;
        const installedNow = viewShowsInstalled(tool, view);
        if (installedNow || ((tool === "claude" || s.stage === "manual-handoff") && nodeReady(view))) {
          commit({ ...s, view, ...(installedNow ? { installed: recordFromView(tool, view, s.installed) } : {}) });
          setTimeout(() => {
            if (current.phase === "manual") void run(reload);
          }, 0);
          return;
        }
      } catch {
        // The next poll tries again.
      }
      schedule();
    };
    schedule();
    return () => {
      stopped = true;
      if (timer !== undefined) clearTimeout(timer);
    };
  };

  return {
    read,
    // Stops the automatic re-checks (when the page goes away).
    dispose: () => {
      stopWatch?.();
      stopWatch = null;
    },
    begin,
    startWithKey,
    follow,
    adoptView,
    updateDraft,
    setStep: (step: Step) => {
      if (!current.busy) patch({ step, error: null });
    },
    setError: (error: ErrorValue | null) => patch({ error }),
    setLoginRoute: (route: string) => {
      loginRoute = route;
    },
    install,
    run,
    signIn,
    recheck,
    preview,
    apply,
    reset,
    handleEvent,
    installAdditional,
  };
}

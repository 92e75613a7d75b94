// The setup workflow shared by the setup views and the frame: one task at a
// time that installs the tool when needed and writes its configuration
// (configure_agent in one step, or preview_agent_config then
// apply_agent_config), waits for a browser sign-in when the back end asks for
// one, and keeps its state while the user browses elsewhere.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { agentConfig, core } from "../api/commands";
import type { ErrorValue } from "../core/errors";
import {
  configureRequest,
  draftFromSnapshot,
  multiAgentMessage,
  normaliseError,
  previewRequest,
  PRODUCTS,
  SIGN_IN_CODES,
  type ApplyResult,
  type BindingPreview,
  type SetupDraft,
  type SetupTool,
} from "../core/setupModel";
import type { Snapshot } from "../core/types";
import { maskKey, type UserKey } from "../views/keys/keyModel";
import { useSnapshot } from "./SnapshotProvider";
import { IDLE_WORKFLOW, WorkflowStatusContext, type WorkflowStatus } from "./WorkflowStatus";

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
  preview: BindingPreview | null;
  result: ApplyResult | null;
  error: ErrorValue | null;
  startedAt: string | null;
  finishedAt: string | null;
}

const EMPTY: WorkflowState = {
  draft: null,
  phase: "idle",
  step: "selection",
  busy: false,
  preview: null,
  result: null,
  error: null,
  startedAt: null,
  finishedAt: null,
};

export interface SetupWorkflow {
  state: WorkflowState;
  busy: boolean;
  title: string;
  href: string;
  begin: (tool: SetupTool, snap: Snapshot, installed: boolean) => void;
  // A new task (the idle one is dropped) with a personal key already chosen.
  startWithKey: (tool: SetupTool, snap: Snapshot, key: UserKey | null) => void;
  updateDraft: (patch: Partial<SetupDraft>) => void;
  setStep: (step: Step) => void;
  setError: (error: ErrorValue | null) => void;
  setLoginRoute: (route: string) => void;
  install: () => Promise<void>;
  run: () => Promise<void>;
  preview: () => Promise<void>;
  apply: () => Promise<void>;
  reset: () => void;
}

const WorkflowContext = createContext<SetupWorkflow | null>(null);

export function useSetupWorkflow(): SetupWorkflow {
  const value = useContext(WorkflowContext);
  if (!value) throw new Error("useSetupWorkflow outside SetupWorkflowProvider");
  return value;
}

const nowIso = () => new Date().toISOString();

function titleOf(s: WorkflowState): string {
  const product = s.draft ? PRODUCTS[s.draft.tool] : "";
  switch (s.phase) {
    case "applying":
      return s.draft?.tool === "codex" ? "正在保存 Codex App 配置" : "正在应用配置并验证";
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
      return product ? `${product} · 正在执行安装步骤` : "正在执行安装步骤";
  }
}

export function SetupWorkflowProvider({ children }: { children: ReactNode }) {
  const { reload, subscribeEvents } = useSnapshot();
  const [state, setState] = useState<WorkflowState>(EMPTY);
  const stateRef = useRef(state);
  stateRef.current = state;
  const operation = useRef(0);
  const loginRoute = useRef("main");
  // The run that waits for a sign-in to finish, by its number.
  const loginWait = useRef<number | null>(null);

  const patch = useCallback((p: Partial<WorkflowState>) => setState((s) => ({ ...s, ...p })), []);

  // Single flight: nothing while another operation runs; only the latest clears busy.
  const start = useCallback((): number | null => {
    if (stateRef.current.busy || !stateRef.current.draft) return null;
    operation.current += 1;
    stateRef.current = { ...stateRef.current, busy: true };
    setState((s) => ({ ...s, busy: true }));
    return operation.current;
  }, []);
  const finish = useCallback((id: number, p: Partial<WorkflowState>) => {
    setState((s) => ({ ...s, ...p, busy: operation.current === id ? false : s.busy }));
  }, []);

  const afterSuccess = useCallback(async () => {
    try {
      await reload();
    } catch (e) {
      patch({ error: { code: "INTERNAL", message: `操作已完成，但账户状态刷新失败：${normaliseError(e).message}` } });
    }
  }, [patch, reload]);

  const begin = useCallback((tool: SetupTool, snap: Snapshot, installed: boolean) => {
    if (stateRef.current.draft || stateRef.current.busy) return;
    const draft = draftFromSnapshot(tool, snap, installed);
    setState({ ...EMPTY, draft, step: draft.mode === "switch" ? "selection" : "environment" });
  }, []);

  const startWithKey = useCallback((tool: SetupTool, snap: Snapshot, key: UserKey | null) => {
    const s = stateRef.current;
    if (s.busy || s.phase === "login") return;
    const draft = draftFromSnapshot(tool, snap, true);
    if (key && snap.account_subject) {
      draft.credential = { source: "user", issuer: snap.settings.issuer, subject: snap.account_subject, id: key.id, local_handle: null };
      draft.key = key as never;
      draft.keyLabel = key.name || "未命名密钥";
      draft.keyMask = maskKey(key.key);
    }
    setState({ ...EMPTY, draft, step: "selection" });
  }, []);

  const updateDraft = useCallback((p: Partial<SetupDraft>) => {
    const s = stateRef.current;
    if (s.busy || s.phase === "login" || !s.draft) return;
    setState({ ...s, draft: { ...s.draft, ...p }, phase: "idle", preview: null, result: null, error: null });
  }, []);

  const install = useCallback(async () => {
    const id = start();
    const draft = stateRef.current.draft;
    if (id === null || !draft) return;
    patch({ phase: "installing", step: "environment", error: null, startedAt: nowIso() });
    try {
      if (draft.tool === "claude") await core.installClaude();
      else await core.installCodex();
      finish(id, { phase: "installed", finishedAt: nowIso() });
      await afterSuccess();
    } catch (e) {
      const error = normaliseError(e);
      finish(id, { phase: error.code === "NODE_INSTALL_REQUIRED" ? "manual" : "failed", error, finishedAt: nowIso() });
    }
  }, [afterSuccess, finish, patch, start]);

  const run = useCallback(async () => {
    const current = stateRef.current;
    const draft = current.draft;
    if (!draft || current.busy) return;
    if (draft.mode !== "install-only" && draft.targets.includes("codex")) {
      const message = multiAgentMessage(draft.codexMultiAgentEnabled, draft.codexMaxThreads);
      if (message) {
        patch({ phase: "failed", step: "selection", error: { code: "INVALID_ARGUMENT", message } });
        return;
      }
    }
    if (draft.mode === "install-only") return install();
    const id = start();
    if (id === null) return;
    if (current.phase !== "login") loginWait.current = null;
    patch({ phase: "applying", step: "result", error: null, result: null, preview: null, startedAt: nowIso() });
    try {
      const reply = await agentConfig.configure(configureRequest(draft));
      const key = reply.key;
      finish(id, {
        result: reply.result,
        phase: "complete",
        finishedAt: nowIso(),
        draft: {
          ...draft,
          credential: reply.preview.credential_ref,
          model: reply.preview.model,
          key: key ?? draft.key,
          keyLabel: key?.name ?? draft.keyLabel,
          keyMask: key ? maskKey(key.key) : draft.keyMask,
        },
      });
      await afterSuccess();
    } catch (e) {
      const error = normaliseError(e);
      if (SIGN_IN_CODES.has(error.code) && loginWait.current === null) {
        loginWait.current = id;
        finish(id, { phase: "login" });
        core.login(loginRoute.current).catch((failure: unknown) => {
          if (loginWait.current !== id) return;
          loginWait.current = null;
          patch({ phase: "failed", step: "result", error: normaliseError(failure) });
        });
        return;
      }
      finish(id, { phase: "failed", step: "result", error, finishedAt: nowIso() });
    }
  }, [afterSuccess, finish, install, patch, start]);

  const preview = useCallback(async () => {
    const draft = stateRef.current.draft;
    if (!draft || draft.mode === "install-only" || !draft.credential || !draft.model.trim()) return;
    if (draft.targets.includes("codex")) {
      const message = multiAgentMessage(draft.codexMultiAgentEnabled, draft.codexMaxThreads);
      if (message) {
        patch({ phase: "failed", error: { code: "INVALID_ARGUMENT", message } });
        return;
      }
    }
    const req = previewRequest(draft);
    const id = start();
    if (id === null || !req) return;
    patch({ phase: "validating", error: null });
    try {
      const made = await agentConfig.preview(req);
      finish(id, { preview: made, step: "preview", phase: "preview" });
    } catch (e) {
      finish(id, { phase: "failed", error: normaliseError(e) });
    }
  }, [finish, patch, start]);

  const apply = useCallback(async () => {
    const made = stateRef.current.preview;
    if (!made) return;
    const id = start();
    if (id === null) return;
    patch({ phase: "applying", step: "result" });
    try {
      const result = await agentConfig.apply(made.preview_id);
      finish(id, { result, preview: null, phase: "complete", finishedAt: nowIso() });
      await afterSuccess();
    } catch (e) {
      finish(id, { phase: "failed", preview: null, error: normaliseError(e) });
    }
  }, [afterSuccess, finish, patch, start]);

  const reset = useCallback(() => {
    const s = stateRef.current;
    if (s.busy) return;
    if (s.phase === "login") core.cancelLogin().catch(() => undefined);
    loginWait.current = null;
    setState(EMPTY);
  }, []);

  // Sign-in events: a finished sign-in continues the waiting run once; a
  // failed one ends it; any other change of account drops an idle task.
  useEffect(
    () =>
      subscribeEvents((payload) => {
        const event = payload as { kind?: string; signed_in?: boolean; code?: string; message?: string };
        const s = stateRef.current;
        const waiting = loginWait.current;
        if (event.kind === "login_failed" && waiting !== null && s.phase === "login") {
          loginWait.current = null;
          setState({ ...s, busy: false, phase: "failed", step: "result", error: normaliseError(event) });
        } else if (event.kind === "auth_changed" && event.signed_in && waiting !== null && s.phase === "login") {
          setTimeout(() => {
            if (loginWait.current !== waiting) return;
            loginWait.current = null;
            void run();
          }, 0);
        } else if (event.kind === "auth_changed" && !s.busy && waiting === null && s.phase !== "login") {
          setState(EMPTY);
        }
      }),
    [run, subscribeEvents],
  );

  const workflow = useMemo<SetupWorkflow>(
    () => ({
      state,
      busy: state.busy || state.phase === "login",
      title: titleOf(state),
      href: `/tools/${state.draft?.tool ?? "codex"}/setup`,
      begin,
      startWithKey,
      updateDraft,
      setStep: (step) => {
        if (!stateRef.current.busy) patch({ step, error: null });
      },
      setError: (error) => patch({ error }),
      setLoginRoute: (route) => {
        loginRoute.current = route;
      },
      install,
      run,
      preview,
      apply,
      reset,
    }),
    [apply, begin, install, patch, preview, reset, run, startWithKey, state, updateDraft],
  );

  const status = useMemo<WorkflowStatus>(
    () => ({ ...IDLE_WORKFLOW, busy: workflow.busy, title: workflow.title, setupRoute: workflow.href }),
    [workflow.busy, workflow.title, workflow.href],
  );

  return (
    <WorkflowContext.Provider value={workflow}>
      <WorkflowStatusContext.Provider value={status}>{children}</WorkflowStatusContext.Provider>
    </WorkflowContext.Provider>
  );
}

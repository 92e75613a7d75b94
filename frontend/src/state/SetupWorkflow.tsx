// The setup workflow shared by the setup views, the tools page and the frame:
// one task at a time that installs Codex App or Claude Code when needed
// (following the back end's install_progress events, and watching for a
// manual installer), writes the tool's configuration (configure_agent in one
// step, or preview_agent_config then apply_agent_config), waits for a browser
// sign-in when the back end asks for one (when nobody is signed in, only once
// the user asks for it), and keeps its state while the user browses elsewhere. Beside it, one install of a further client at a time for
// the tools page.
import { createContext, useContext, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { additionalClients, agentConfig, core } from "../api/commands";
import type { AgentsView } from "../api/generated/commands";
import type { ErrorValue } from "../core/errors";
import type { Timeline } from "../core/installTimeline";
import type { SetupDraft, SetupTool } from "../core/setupModel";
import type { Snapshot } from "../core/types";
import type { UserKey } from "../views/keys/keyModel";
import { useAgentsCache } from "./AgentsProvider";
import {
  createSetupMachine,
  EMPTY,
  timelineOf,
  workflowTitle,
  type AdditionalInstall,
  type FollowedInstall,
  type Reload,
  type Step,
  type WorkflowState,
} from "./setupMachine";
import { useSnapshot } from "./SnapshotProvider";
import { WorkflowStatusContext, type WorkflowStatus } from "./WorkflowStatus";

export type { AdditionalInstall, Phase, Step, WorkflowState } from "./setupMachine";

export interface SetupWorkflow {
  state: WorkflowState;
  // The state as the operations left it, for a caller that awaited one.
  read: () => WorkflowState;
  busy: boolean;
  title: string;
  // The download percentage while the install shows a download, else null.
  progress: number | null;
  href: string;
  // The install timeline at a moment (for ticking clocks), or null without a task.
  timelineAt: (now: number) => Timeline | null;
  begin: (tool: SetupTool, snap: Snapshot, view: AgentsView) => void;
  // A new task (the idle one is dropped) with a personal key already chosen.
  startWithKey: (tool: SetupTool, snap: Snapshot, key: UserKey | null) => void;
  // An install a lost page started, still running, followed as this page's task; false when one runs here.
  follow: (tool: SetupTool, snap: Snapshot, running: FollowedInstall, reload?: Reload) => boolean;
  // The agents view for a task that began without one (started with a key).
  adoptView: (view: AgentsView) => void;
  updateDraft: (patch: Partial<SetupDraft>) => void;
  setStep: (step: Step) => void;
  setError: (error: ErrorValue | null) => void;
  setLoginRoute: (route: string) => void;
  install: (reload?: Reload) => Promise<void>;
  run: (reload?: Reload) => Promise<void>;
  // After a refusal for want of a sign-in: signs in, then runs the task again.
  signIn: (reload?: Reload) => void;
  recheck: (reload?: Reload) => Promise<void>;
  preview: () => Promise<void>;
  apply: (reload?: Reload) => Promise<void>;
  reset: () => void;
  handleEvent: (payload: unknown) => void;
  additionalInstall: AdditionalInstall | null;
  installAdditional: (tool: string, reload?: Reload) => Promise<void>;
}

const WorkflowContext = createContext<SetupWorkflow | null>(null);

export function useSetupWorkflow(): SetupWorkflow {
  const value = useContext(WorkflowContext);
  if (!value) throw new Error("useSetupWorkflow outside SetupWorkflowProvider");
  return value;
}

export function SetupWorkflowProvider({ children }: { children: ReactNode }) {
  const { snap, reload: snapshotReload, subscribeEvents } = useSnapshot();
  const cache = useAgentsCache();
  const [state, setState] = useState<WorkflowState>(EMPTY);
  const [additional, setAdditional] = useState<AdditionalInstall | null>(null);
  const reloadRef = useRef(snapshotReload);
  reloadRef.current = snapshotReload;
  const signedInRef = useRef(!!snap?.signed_in);
  signedInRef.current = !!snap?.signed_in;

  // The operations read and write the machine's own state, so that a step
  // always sees what the previous one left, whatever React has rendered.
  const machine = useMemo(
    () =>
      createSetupMachine({
        commands: {
          installCodex: (note) => core.installCodex(note),
          installClaude: (note) => core.installClaude(note),
          agents: (force) => core.agents(force),
          configure: (req) => agentConfig.configure(req),
          preview: (req) => agentConfig.preview(req),
          apply: (previewId) => agentConfig.apply(previewId),
          login: (route) => core.login(route),
          cancelLogin: () => core.cancelLogin(),
          installAdditional: (tool) => additionalClients.install(tool),
        },
        cache,
        reload: () => reloadRef.current(),
        signedIn: () => signedInRef.current,
        onState: setState,
        onAdditional: setAdditional,
      }),
    [cache],
  );
  useEffect(() => () => machine.dispose(), [machine]);

  useEffect(() => subscribeEvents((payload) => machine.handleEvent(payload)), [machine, subscribeEvents]);

  const timeline = useMemo(() => timelineOf(state, Date.now()), [state]);
  const progress = timeline?.headline?.download?.percent ?? null;
  const title = workflowTitle(state, timeline);
  const busy = state.busy || state.phase === "login";
  const href = `/tools/${state.draft?.tool ?? "codex"}/setup`;

  const workflow = useMemo<SetupWorkflow>(
    () => ({
      state,
      read: machine.read,
      busy,
      title,
      progress,
      href,
      timelineAt: (now) => timelineOf(machine.read(), now),
      begin: machine.begin,
      startWithKey: machine.startWithKey,
      follow: machine.follow,
      adoptView: machine.adoptView,
      updateDraft: machine.updateDraft,
      setStep: machine.setStep,
      setError: machine.setError,
      setLoginRoute: machine.setLoginRoute,
      install: machine.install,
      run: machine.run,
      signIn: machine.signIn,
      recheck: machine.recheck,
      preview: machine.preview,
      apply: machine.apply,
      reset: machine.reset,
      handleEvent: machine.handleEvent,
      additionalInstall: additional,
      installAdditional: machine.installAdditional,
    }),
    [additional, busy, href, machine, progress, state, title],
  );

  const installStartedAt = state.phase === "installing" && state.startedAt ? Date.parse(state.startedAt) : null;
  const status = useMemo<WorkflowStatus>(
    () => ({
      busy,
      title,
      setupRoute: href,
      installStartedAt,
      downloadPercent: progress,
      additionalInstallTool: additional?.busy ? additional.tool : null,
    }),
    [additional, busy, href, installStartedAt, progress, title],
  );

  return (
    <WorkflowContext.Provider value={workflow}>
      <WorkflowStatusContext.Provider value={status}>{children}</WorkflowStatusContext.Provider>
    </WorkflowContext.Provider>
  );
}

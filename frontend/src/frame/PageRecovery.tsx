// What went wrong under the page, said with a way to go on: a failure of the
// page's own code (the whole page when it cannot draw, a note otherwise),
// and what became of the operations a lost page had started, which the
// window keeps for the page it loaded in its place: those still running are
// shown running (an install as the setup workflow's own task, with its
// progress and its trail so far), and each outcome is said, as the page
// that started it would have said it, and refreshes what it changed.
import { Component, useEffect, useRef, useState } from "react";
import type { ErrorInfo, ReactNode } from "react";
import type { AgentsView } from "../api/generated/commands";
import { Spinner } from "../components/Basics";
import type { AgentsViewCache } from "../core/agentsCache";
import type { InstallTrail } from "../core/installStages";
import type { InstallRecord } from "../core/installTimeline";
import { dismissPageError, reloadPage, watchPageErrors, type PageError } from "../core/pageErrors";
import { accountIdentity } from "../core/site";
import type { Snapshot } from "../core/types";
import { followedNote, invoke, listen } from "../ipc/invoke";
import { useAgentsCache } from "../state/AgentsProvider";
import { LIBRARY_CHANGED_EVENT } from "../state/resourceLinks";
import { useSetupWorkflow } from "../state/SetupWorkflow";
import { useSnapshot } from "../state/SnapshotProvider";
import {
  FOLLOWED_INSTALLS,
  OutcomeWaits,
  isOutcome,
  outcomeText,
  readOwed,
  runningText,
  type CallOutcome,
  type OutcomeText,
  type RunningCall,
} from "./lostPageCalls";
import { readNote } from "./operations";

// The agents view as far as this page has it: it says which Codex the system has.
function knownView(cache: AgentsViewCache, snap: Snapshot | null): AgentsView | null {
  return snap ? ((cache.entry(accountIdentity(snap)).view as AgentsView | null) ?? null) : null;
}

// Only the desktop window loses its page under it and keeps what it owed.
function insideWindow(): boolean {
  return !!window.webkit?.messageHandlers?.kavex;
}

interface ShownOutcome {
  key: number;
  text: OutcomeText;
}

interface ShownRunning {
  call: string;
  text: string;
}

type NoteLook = "" | "warn" | "info" | "running" | "failed";

const LOOKS: Record<OutcomeText["tone"], NoteLook> = { ok: "", warn: "warn", info: "info", failed: "failed" };

// The note of one operation of the lost page, until the user dismisses it.
function OperationNote({ look, onDismiss, children }: { look: NoteLook; onDismiss: () => void; children: ReactNode }) {
  return (
    <div className={look ? `page-note ${look}` : "page-note"} role="status">
      {children}
      <div className="page-note-actions">
        <button type="button" className="button ghost" onClick={onDismiss}>
          知道了
        </button>
      </div>
    </div>
  );
}

// The trail of an install the lost page noted, or a trail not begun.
function trailOf(r: RunningCall): InstallTrail {
  return readNote(r.note).trail ?? { startedAt: null, activity: [] };
}

export function PageNotes() {
  const { snap, reload } = useSnapshot();
  const cache = useAgentsCache();
  const workflow = useSetupWorkflow();
  // New values with each render: the calls are asked for once, whatever renders.
  const live = useRef({ snap, reload, workflow });
  live.current = { snap, reload, workflow };
  const waits = useRef(new OutcomeWaits());
  const shownCount = useRef(0);
  const [pageError, setPageError] = useState<PageError | null>(null);
  const [outcomes, setOutcomes] = useState<ShownOutcome[]>([]);
  const [running, setRunning] = useState<ShownRunning[]>([]);
  // Installs to follow once the snapshot is there.
  const [toFollow, setToFollow] = useState<RunningCall[]>([]);

  useEffect(() => watchPageErrors(setPageError), []);

  useEffect(() => {
    if (!insideWindow()) return;
    let stop: (() => void) | null = null;
    let gone = false;
    const view = () => knownView(cache, live.current.snap);
    const ended = (items: CallOutcome[]) => {
      if (items.length === 0) return;
      const calls = new Set(items.map((o) => o.call));
      setRunning((shown) => shown.filter((r) => !calls.has(r.call)));
      setToFollow((left) => left.filter((r) => !calls.has(r.call)));
      // An outcome a task of this page took as its own is that task's to say
      // (and to refresh what it changed); each other one is said here.
      const said = items.filter((o) => !waits.current.settle(o));
      if (said.length === 0) return;
      setOutcomes((shown) => [...shown, ...said.map((o) => ({ key: ++shownCount.current, text: outcomeText(o, view()) }))]);
      // What finished changed what the page shows.
      live.current.reload().catch(() => undefined);
      cache.invalidate();
      window.dispatchEvent(new Event(LIBRARY_CHANGED_EVENT));
    };
    const stillRunning = (items: RunningCall[]) => {
      setToFollow(items.filter((r) => r.command in FOLLOWED_INSTALLS));
      setRunning(
        items.flatMap((r) => {
          const text = r.command in FOLLOWED_INSTALLS ? undefined : runningText(r.command, view(), r.note);
          return text === undefined ? [] : [{ call: r.call, text }];
        }),
      );
    };
    // Listening first: an outcome that comes after the answer comes as an event.
    void listen("call-outcome", (payload) => ended(isOutcome(payload) ? [payload] : [])).then(async (unlisten) => {
      if (gone) return unlisten();
      stop = unlisten;
      try {
        const owed = readOwed(await invoke("take_call_outcomes"));
        if (gone) return;
        stillRunning(owed.running);
        ended(owed.outcomes);
      } catch {
        // A window without it has nothing to give.
      }
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [cache]);

  // An install still running becomes the setup workflow's task, which shows
  // its progress wherever installs are shown, from where the lost page had
  // it; one the workflow cannot take (a task of this page runs) is shown
  // running here.
  const haveSnapshot = snap !== null;
  useEffect(() => {
    const { snap: now, reload: refresh, workflow: tasks } = live.current;
    if (!now || toFollow.length === 0) return;
    const refused: ShownRunning[] = [];
    for (const r of toFollow) {
      const outcome = waits.current.wait(r.call) as Promise<InstallRecord>;
      const note = followedNote(r.call, { trail: trailOf(r) });
      if (tasks.follow(FOLLOWED_INSTALLS[r.command], now, { outcome, note }, refresh)) continue;
      waits.current.drop(r.call);
      refused.push({ call: r.call, text: runningText(r.command, knownView(cache, now), r.note) ?? "" });
    }
    setToFollow([]);
    if (refused.length > 0) setRunning((shown) => [...shown, ...refused]);
  }, [haveSnapshot, toFollow, cache]);

  if (!pageError && outcomes.length === 0 && running.length === 0) return null;
  return (
    <div className="page-notes">
      {running.map((r) => (
        <OperationNote key={r.call} look="running" onDismiss={() => setRunning((shown) => shown.filter((o) => o !== r))}>
          <strong>
            <Spinner /> {r.text}
          </strong>
        </OperationNote>
      ))}
      {outcomes.map((shown) => (
        <OperationNote
          key={shown.key}
          look={LOOKS[shown.text.tone]}
          onDismiss={() => setOutcomes((all) => all.filter((o) => o !== shown))}
        >
          <strong>{shown.text.lines[0]}</strong>
          {shown.text.lines.slice(1).map((line, i) => (
            <p key={i}>{line}</p>
          ))}
          {shown.text.technical && (
            <details>
              <summary>查看技术详情</summary>
              <code className="selectable">{shown.text.technical}</code>
            </details>
          )}
        </OperationNote>
      ))}
      {pageError && (
        <div className="page-note failed" role="alert">
          <strong>页面出现了错误，部分内容可能不再更新。</strong>
          <p>重新加载页面即可继续：数据保存在程序中，正在进行的操作也会继续。</p>
          <details>
            <summary>查看技术详情</summary>
            <code className="selectable">{pageError.message}</code>
          </details>
          <div className="page-note-actions">
            <button type="button" className="button primary" onClick={reloadPage}>
              重新加载页面
            </button>
            <button
              type="button"
              className="button ghost"
              onClick={() => {
                dismissPageError();
                setPageError(null);
              }}
            >
              关闭
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

interface BoundaryState {
  failure: string | null;
}

// A page that cannot draw shows this instead of a blank window.
export class PageFailureBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  state: BoundaryState = { failure: null };

  static getDerivedStateFromError(error: unknown): BoundaryState {
    return { failure: error instanceof Error ? error.message || error.name : String(error) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error(error, info.componentStack);
  }

  render() {
    if (this.state.failure === null) return this.props.children;
    return (
      <div className="dialog page-failure" role="alert">
        <h1>页面出现错误，无法继续显示</h1>
        <p>重新加载页面即可继续：数据保存在程序中，正在进行的操作也会继续。</p>
        <button type="button" className="button primary" onClick={reloadPage}>
          重新加载页面
        </button>
        <details>
          <summary>查看技术详情</summary>
          <code className="selectable">{this.state.failure}</code>
        </details>
      </div>
    );
  }
}

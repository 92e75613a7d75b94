// What went wrong under the page, said with a way to go on: a failure of the
// page's own code (the whole page when it cannot draw, a note otherwise),
// and the outcomes of operations a lost page had started, which the window
// keeps for the page it loaded in its place.
import { Component, useEffect, useRef, useState } from "react";
import type { ErrorInfo, ReactNode } from "react";
import { bannerText, toErrorValue } from "../core/errors";
import { dismissPageError, reloadPage, watchPageErrors, type PageError } from "../core/pageErrors";
import { invoke, listen } from "../ipc/invoke";
import { useSnapshot } from "../state/SnapshotProvider";

const OPERATION_NAMES: Record<string, string> = {
  install_codex: "安装 Codex",
  install_claude: "安装 Claude Code",
  additional_client_install: "安装客户端",
  configure_agent: "配置客户端",
  apply_agent_config: "应用客户端配置",
  migrate_run: "迁移会话",
  migration_move_back: "移回会话",
  upload_resource_remote: "上传资源备份",
  restore_resource_backup: "恢复资源备份",
  install_app_update: "安装更新",
};

interface CallOutcome {
  command: string;
  ok: boolean;
  value: unknown;
}

export function outcomeText(outcome: CallOutcome): { headline: string; detail: string[] } {
  const name = OPERATION_NAMES[outcome.command] ?? "页面重新加载前开始的操作";
  if (outcome.ok) return { headline: `${name}已完成。`, detail: [] };
  const text = bannerText(toErrorValue(outcome.value));
  return { headline: `${name}未能完成：${text.headline}`, detail: text.detail };
}

function isOutcome(value: unknown): value is CallOutcome {
  return typeof value === "object" && value !== null && typeof (value as CallOutcome).command === "string";
}

// Only the desktop window loses its page under it and keeps what it owed.
function insideWindow(): boolean {
  return !!window.webkit?.messageHandlers?.kavex;
}

export function PageNotes() {
  const { reload } = useSnapshot();
  // A new function with each snapshot: the outcomes are asked for once, whatever renders.
  const reloadRef = useRef(reload);
  reloadRef.current = reload;
  const [pageError, setPageError] = useState<PageError | null>(null);
  const [outcomes, setOutcomes] = useState<CallOutcome[]>([]);

  useEffect(() => watchPageErrors(setPageError), []);

  useEffect(() => {
    if (!insideWindow()) return;
    let stop: (() => void) | null = null;
    let gone = false;
    const take = (items: unknown[]) => {
      const found = items.filter(isOutcome);
      if (found.length === 0) return;
      setOutcomes((shown) => [...shown, ...found]);
      // What finished changed the state the page shows.
      reloadRef.current().catch(() => undefined);
    };
    // Listening first: an outcome that comes after the answer comes as an event.
    void listen("call-outcome", (payload) => take([payload])).then(async (unlisten) => {
      if (gone) return unlisten();
      stop = unlisten;
      try {
        const owed = await invoke<{ outcomes?: unknown[] }>("take_call_outcomes");
        if (!gone) take(owed.outcomes ?? []);
      } catch {
        // A window without it has nothing to give.
      }
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  if (!pageError && outcomes.length === 0) return null;
  return (
    <div className="page-notes">
      {outcomes.map((outcome, index) => {
        const text = outcomeText(outcome);
        return (
          <div key={index} className={outcome.ok ? "page-note" : "page-note failed"} role="status">
            <strong>{text.headline}</strong>
            {text.detail.map((line) => (
              <p key={line}>{line}</p>
            ))}
            <div className="page-note-actions">
              <button type="button" className="button ghost" onClick={() => setOutcomes((shown) => shown.filter((o) => o !== outcome))}>
                知道了
              </button>
            </div>
          </div>
        );
      })}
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

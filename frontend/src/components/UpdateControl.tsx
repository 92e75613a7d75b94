// The status bar's update control: follows the back end's update flow
// ("app-update" and polling while it is busy), checks by itself now and then,
// and lets the user check, download and install from the dialog "软件更新".
import { useCallback, useEffect, useRef, useState } from "react";
import type { MouseEvent } from "react";
import { appUpdates } from "../api/commands";
import {
  BUSY_PHASES,
  RECHECK_PHASES,
  alertText,
  dialogAction,
  downloadProgress,
  failureText,
  initialUpdateStatus,
  phaseText,
  updateNotice,
  type UpdateStatus,
} from "../core/appUpdate";
import { Dialog } from "./Dialog";
import "./UpdateControl.css";

const CHECK_EVERY_MS = 21_600_000;
const POLL_MS = 2000;
const ARM_AFTER_MS = 600;

export function UpdateControl({ version, busy }: { version: string; busy: boolean }) {
  return <UpdateControlFor key={version} version={version} busy={busy} />;
}

function UpdateControlFor({ version, busy }: { version: string; busy: boolean }) {
  const [status, setStatus] = useState<UpdateStatus>(() => initialUpdateStatus(version));
  const [pending, setPending] = useState(false);
  const [open, setOpen] = useState(false);
  const [armedFor, setArmedFor] = useState<string | null>(null);
  const seq = useRef(0);
  const alive = useRef(true);
  const statusRef = useRef(status);
  statusRef.current = status;
  const pendingRef = useRef(false);

  const run = useCallback((action: () => Promise<unknown>) => {
    if (pendingRef.current) return;
    pendingRef.current = true;
    setPending(true);
    const mine = ++seq.current;
    action()
      .then((next) => {
        if (alive.current && seq.current === mine) setStatus(next as UpdateStatus);
      })
      .catch((e) => {
        if (!alive.current || seq.current !== mine) return;
        setStatus((s) => ({ ...s, phase: s.phase === "ready" ? "ready" : "error", error: failureText(e) }));
      })
      .finally(() => {
        pendingRef.current = false;
        if (alive.current) setPending(false);
      });
  }, []);

  const checkNow = useCallback((force: boolean) => run(() => appUpdates.check(force)), [run]);

  // Start: follow the events, then read the status and check when it is stale.
  useEffect(() => {
    alive.current = true;
    let unlisten: (() => void) | null = null;
    appUpdates
      .onStatus((payload) => {
        seq.current += 1;
        if (alive.current && payload && typeof payload === "object") setStatus(payload as UpdateStatus);
      })
      .then((u) => {
        if (alive.current) unlisten = u;
        else u();
      })
      .catch(() => undefined);
    const before = seq.current;
    appUpdates
      .status()
      .then((s) => {
        if (!alive.current || seq.current !== before) return;
        setStatus(s as UpdateStatus);
        if (RECHECK_PHASES.has((s as UpdateStatus).phase)) checkNow(false);
      })
      .catch((e) => {
        if (alive.current && seq.current === before) setStatus((s) => ({ ...s, phase: "error", error: failureText(e) }));
      });
    return () => {
      alive.current = false;
      unlisten?.();
    };
  }, [checkNow]);

  // Now and then, and when the user comes back: an unforced check.
  useEffect(() => {
    const maybeCheck = () => {
      if (document.visibilityState === "visible" && RECHECK_PHASES.has(statusRef.current.phase)) checkNow(false);
    };
    const timer = window.setInterval(maybeCheck, CHECK_EVERY_MS);
    window.addEventListener("focus", maybeCheck);
    document.addEventListener("visibilitychange", maybeCheck);
    return () => {
      window.clearInterval(timer);
      window.removeEventListener("focus", maybeCheck);
      document.removeEventListener("visibilitychange", maybeCheck);
    };
  }, [checkNow]);

  // While the back end works: poll, one question at a time.
  const phaseBusy = BUSY_PHASES.has(status.phase);
  useEffect(() => {
    if (!phaseBusy) return;
    let asking = false;
    const timer = window.setInterval(() => {
      if (asking) return;
      asking = true;
      const before = seq.current;
      appUpdates
        .status()
        .then((s) => {
          if (alive.current && seq.current === before) setStatus(s as UpdateStatus);
        })
        .catch(() => undefined)
        .finally(() => {
          asking = false;
        });
    }, POLL_MS);
    return () => window.clearInterval(timer);
  }, [phaseBusy]);

  // "安装并重启" arms a moment after the package is ready, for that version.
  useEffect(() => {
    setArmedFor(null);
    if (status.phase !== "ready" || !status.available_version) return;
    const armed = status.available_version;
    const timer = window.setTimeout(() => setArmedFor(armed), ARM_AFTER_MS);
    return () => window.clearTimeout(timer);
  }, [status.phase, status.available_version]);

  const act = (e: MouseEvent) => {
    const action = dialogAction(status);
    if (!action) return;
    if (action.kind === "check") checkNow(true);
    else if (action.kind === "download") run(() => appUpdates.download());
    else {
      if (e.detail > 1 || busy || armedFor !== status.available_version) return;
      run(() => appUpdates.install());
    }
  };

  const notice = updateNotice(status);
  const checkDisabled = pending || phaseBusy;
  const installing = status.phase === "installing";
  const action = dialogAction(status);
  const progress = status.phase === "downloading" ? downloadProgress(status) : null;
  const text = phaseText(status);
  const alert = alertText(status);
  return (
    <span className="update-control">
      {notice && (
        <button type="button" className="button ghost update-notice" onClick={() => setOpen(true)}>
          {notice}
        </button>
      )}
      <button
        type="button"
        className="button ghost"
        disabled={checkDisabled}
        onClick={() => {
          setOpen(true);
          if (!checkDisabled) checkNow(true);
        }}
      >
        {status.phase === "checking" ? "正在检查…" : "检查更新"}
      </button>
      {open && (
        <Dialog
          title="软件更新"
          busy={installing}
          onClose={() => setOpen(false)}
          footer={
            <>
              <button type="button" className="button" disabled={installing} onClick={() => setOpen(false)}>
                {notice ? "稍后" : "关闭"}
              </button>
              {action && (
                <button type="button" className="button primary" disabled={pending || phaseBusy} onClick={act}>
                  {action.label}
                </button>
              )}
            </>
          }
        >
          <dl className="update-versions">
            <dt>当前版本</dt>
            <dd>{status.current_version || version}</dd>
            {status.available_version && (
              <>
                <dt>新版本</dt>
                <dd>{status.available_version}</dd>
              </>
            )}
          </dl>
          {text && <p>{text}</p>}
          {status.notes && (
            <section className="update-notes">
              <h3>更新说明</h3>
              <p className="announcement-content">{status.notes}</p>
            </section>
          )}
          {progress && (
            <section className="update-progress" aria-label="正在下载更新">
              <p>正在下载更新</p>
              <p>{progress.line}</p>
              <progress max={100} value={progress.percent ?? undefined} />
              <p className="form-hint">下载会在后台继续，可以稍后安装。</p>
            </section>
          )}
          {alert && (
            <p className="alert" role="alert">
              {alert}
            </p>
          )}
          {status.phase === "ready" && busy && <p className="form-hint">正在安装或配置工具，完成后才能安装更新。</p>}
        </Dialog>
      )}
    </span>
  );
}

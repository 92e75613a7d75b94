// Codex 一键修复: the recovery tool (one scan of the connection certificates
// and the chat histories, one repair of what that scan confirmed, a restore of
// any backup, a safe reopen of Codex) and, folded below it, the legacy
// connection repair. One action at a time: while either tool works the other
// waits and the dialog cannot be closed.
import { useCallback, useEffect, useRef, useState } from "react";
import { codexRecovery as api } from "../../api/commands";
import type { CodexRecoveryState } from "../../api/generated/commands";
import { Card, Note, Pill, ReportNote, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import LegacyRepairSection from "../migration/LegacyRepairSection";
import {
  afterReopen,
  categoryLabel,
  checkLabel,
  keptRecoverySelection,
  recoveryBackupLabel,
  recoveryReport,
  shownStatus,
} from "./recoveryModel";
// The details and the confirmation look as the legacy tool's below them.
import "../migration/MigrationPage.css";
import "./CodexRepairDialog.css";

type Action = "scan" | "repair" | "restore" | "reopen";

function RecoveryTool({
  disabled,
  restart,
  onBusyChange,
  onChanged,
}: {
  disabled: boolean;
  restart: number;
  onBusyChange: (busy: boolean) => void;
  onChanged?: () => void | Promise<void>;
}) {
  const [state, setState] = useState<CodexRecoveryState | null>(null);
  const [action, setAction] = useState<Action | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const sequence = useRef(0);
  const selection = useRef<string | null>(null);
  selection.current = selected;

  const show = useCallback((next: CodexRecoveryState | null) => {
    setState(next);
    setSelected(next ? keptRecoverySelection(next.backups, selection.current) : null);
  }, []);

  const scan = useCallback(async () => {
    const seq = ++sequence.current;
    setError(null);
    setState(null);
    setMessage(null);
    setConfirming(false);
    setAction("scan");
    try {
      const next = await api.scan();
      if (seq === sequence.current) show(next);
    } catch (e) {
      if (seq === sequence.current) setError(toErrorValue(e));
    } finally {
      if (seq === sequence.current) setAction(null);
    }
  }, [show]);

  useEffect(() => {
    void scan();
  }, [scan, restart]);

  useEffect(() => {
    onBusyChange(action !== null);
  }, [action, onBusyChange]);

  // A repair or restore shows what it returned; a failure shows its error and
  // what is on disk now (a failure of that scan is not shown).
  const change = async (kind: "repair" | "restore", call: () => Promise<CodexRecoveryState>) => {
    const seq = ++sequence.current;
    setError(null);
    setMessage(null);
    setAction(kind);
    try {
      const next = await call();
      if (seq !== sequence.current) return;
      show(next);
      setConfirming(false);
      try {
        await onChanged?.();
      } catch {
        // The opener refreshes its own data; its failure is not this tool's.
      }
    } catch (e) {
      if (seq !== sequence.current) return;
      setError(toErrorValue(e));
      setState(null);
      setConfirming(false);
      try {
        const fresh = await api.scan();
        if (seq === sequence.current) show(fresh);
      } catch {
        // The error above already says what went wrong.
      }
    } finally {
      if (seq === sequence.current) setAction(null);
    }
  };

  const reopen = async () => {
    const seq = ++sequence.current;
    setError(null);
    setAction("reopen");
    try {
      const r = await api.reopen();
      if (seq !== sequence.current) return;
      setMessage(r.message);
      if (r.status === "launched") setState((s) => (s ? afterReopen(s) : s));
    } catch (e) {
      if (seq === sequence.current) setError(toErrorValue(e));
    } finally {
      if (seq === sequence.current) setAction(null);
    }
  };

  const copy = async () => {
    if (!state) return;
    try {
      await navigator.clipboard.writeText(state.report);
      setMessage("脱敏报告已复制");
    } catch {
      setMessage("无法写入剪贴板，请展开下方报告，手动选择并复制。");
    }
  };

  const busy = action !== null || disabled;
  const running = (state?.running_processes.length ?? 0) > 0;
  const chosen = state?.backups.find((b) => b.id === selected && b.restorable) ?? null;
  const pathShown = chosen ?? state?.backups[0] ?? null;
  const shown = state ? shownStatus(state) : null;
  const canRepair = !!state?.can_repair && !!state.scan_token;

  return (
    <Card
      title="Codex 一键修复检测"
      right={
        <div className="button-row">
          <button type="button" className="button" disabled={busy} onClick={() => void scan()}>
            重新检测
          </button>
          <button
            type="button"
            className="button primary"
            disabled={busy || !canRepair || confirming}
            onClick={() => state && void change("repair", () => api.run(state.scan_token))}
          >
            {action === "repair" ? "正在修复…" : "一键修复"}
          </button>
        </div>
      }
    >
      <ErrorBanner error={error} />
      {action === "scan" && (
        <p className="muted">
          <Spinner /> 正在检测当前连接和有效聊天历史…
        </p>
      )}
      {state && shown && (
        <>
          {!error && action !== "repair" && action !== "restore" && <ReportNote report={recoveryReport(state)} />}
          <dl className="legacy-details" aria-label="检测概况">
            <dt>数据目录</dt>
            <dd className="selectable migration-path">{state.codex_home}</dd>
            <dt>当前服务商</dt>
            <dd className="selectable">{state.provider_origin || "未识别"}</dd>
            <dt>是否需要重启</dt>
            <dd>{state.restart_required ? "需要重新加载 Codex" : "本次检测未要求重启"}</dd>
          </dl>

          <h4>检测结果</h4>
          {state.findings.length ? (
            <ul className="recovery-list" aria-label="检测结果">
              {state.findings.map((f, i) => (
                <li key={`${f.category}-${f.code}-${i}`}>
                  <Pill tone={f.repairable ? "info" : "muted"}>{categoryLabel(f.category)}</Pill>{" "}
                  <span className="muted">{f.repairable ? "可自动修复" : "检测说明"}</span>
                  {/* The finding's code is for whoever reads the report; the window says what it means. */}
                  <p className="selectable" title={f.code}>
                    {f.message}
                  </p>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">未检测到需要修改的有效历史或配置问题。</p>
          )}

          <h4>修复内容</h4>
          {state.changes.length ? (
            <ul className="recovery-list" aria-label="修复内容">
              {state.changes.map((c) => (
                <li key={c}>{c}</li>
              ))}
            </ul>
          ) : (
            <p className="muted">尚未修改文件或环境变量。只修复可确认的问题，无法确认的记录保留原样。</p>
          )}

          <h4>验证结果</h4>
          {state.verification.length ? (
            <ul className="recovery-list" aria-label="验证结果">
              {state.verification.map((c) => (
                <li key={c.name} className="recovery-check">
                  <strong>{c.name}</strong>{" "}
                  <Pill tone={c.status === "passed" ? "ok" : c.status === "failed" ? "danger" : "muted"}>
                    {checkLabel(c.status)}
                  </Pill>
                  <p className="muted">{c.message}</p>
                </li>
              ))}
            </ul>
          ) : (
            <p className="muted">尚未完成验证。</p>
          )}
          <p className="muted">连接检查使用严格 TLS 和 WSS 握手，不生成模型回复。握手通过不代表原聊天已重新加载。</p>

          <div className="button-row">
            <button type="button" className="button" disabled={busy || running} onClick={() => void reopen()}>
              {action === "reopen" ? "正在打开…" : "安全重新打开 Codex"}
            </button>
          </div>
          <p className="muted">
            {running
              ? "检测到 Codex 仍在运行。请先保存工作并退出，再重新检测；不会强制关闭聊天。"
              : "只在 Codex 已退出时打开，并传入最新证书配置。"}
          </p>

          <h4>备份位置</h4>
          {state.backups.length ? (
            <>
              <div className="button-row">
                <select
                  aria-label="选择修复备份"
                  value={chosen?.id ?? ""}
                  disabled={busy}
                  onChange={(e) => {
                    setSelected(e.target.value || null);
                    setConfirming(false);
                  }}
                >
                  {!chosen && <option value="">暂无可恢复的备份</option>}
                  {state.backups.map((b) => (
                    <option key={b.id} value={b.id} disabled={!b.restorable}>
                      {recoveryBackupLabel(b)}
                    </option>
                  ))}
                </select>
                <button
                  type="button"
                  className="button"
                  disabled={busy || running || !chosen}
                  onClick={() => setConfirming(true)}
                >
                  还原所选备份
                </button>
              </div>
              {pathShown && <p className="selectable migration-path muted">{pathShown.path}</p>}
              {confirming && chosen && (
                <div className="legacy-confirm" role="group" aria-label="确认还原备份">
                  <p>将还原所选备份中的文件或证书配置。检测到文件已被其他操作修改时会停止还原。</p>
                  <div className="button-row">
                    <button type="button" className="button" disabled={action !== null} onClick={() => setConfirming(false)}>
                      取消还原
                    </button>
                    <button
                      type="button"
                      className="button primary"
                      disabled={action !== null || running}
                      onClick={() => void change("restore", () => api.restore(chosen.id))}
                    >
                      {action === "restore" ? "正在还原…" : "确认还原"}
                    </button>
                  </div>
                </div>
              )}
            </>
          ) : (
            <p className="muted">修复前会完整备份受影响文件。当前没有修复备份。</p>
          )}

          <div className="button-row">
            <button type="button" className="button" disabled={!state.report} onClick={() => void copy()}>
              复制脱敏报告
            </button>
          </div>
          <details className="recovery-report">
            <summary>查看脱敏报告</summary>
            <pre className="selectable" aria-label="恢复脱敏报告">
              {state.report}
            </pre>
          </details>
        </>
      )}
      {message && <Note tone="info">{message}</Note>}
    </Card>
  );
}

export default function CodexRepairDialog({
  onClose,
  onChanged,
}: {
  onClose: () => void;
  onChanged?: () => void | Promise<void>;
}) {
  const [recoveryBusy, setRecoveryBusy] = useState(false);
  const [legacyBusy, setLegacyBusy] = useState(false);
  const [legacyOpen, setLegacyOpen] = useState(false);
  const [restart, setRestart] = useState(0);
  const busy = recoveryBusy || legacyBusy;

  const legacyChanged = useCallback(async () => {
    setRestart((n) => n + 1);
    await onChanged?.();
  }, [onChanged]);

  return (
    <Dialog
      title="Codex 一键修复"
      description="检测连接、压缩中断和旧聊天格式，保留原来的对话。"
      variant="wide"
      busy={busy}
      onClose={onClose}
      footer={
        <button type="button" className="button" disabled={busy} onClick={onClose}>
          关闭
        </button>
      }
    >
      <div className="codex-repair">
        <RecoveryTool disabled={legacyBusy} restart={restart} onBusyChange={setRecoveryBusy} onChanged={onChanged} />
        <button type="button" className="button link" disabled={busy} onClick={() => setLegacyOpen((o) => !o)}>
          {legacyOpen ? "收起旧路由工具" : "其他工具：旧连接路由"}
        </button>
        {legacyOpen && (
          <LegacyRepairSection disabled={recoveryBusy} onBusyChange={setLegacyBusy} onChanged={legacyChanged} />
        )}
      </div>
    </Dialog>
  );
}

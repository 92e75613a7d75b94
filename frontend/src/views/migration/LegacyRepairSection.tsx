// The legacy connection repair: conversations an older release of the
// assistant left on the old connection of the site's API move to the
// managed provider, with a backup made first and a restore of any backup.
import { useCallback, useEffect, useRef, useState } from "react";
import { legacyRepair as api } from "../../api/commands";
import type { LegacyRepairResult, LegacyScanReport } from "../../api/generated/commands";
import { Card, Note } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, withDetailCode, type ErrorValue } from "../../core/errors";
import {
  backupStatusLabel,
  canRepair,
  isRestorable,
  keptSelection,
  pendingText,
  repairTime,
  resultNote,
  sortedBackups,
} from "./legacyRepairModel";
import "./MigrationPage.css";

interface ScanOptions {
  // A scan the user asked for starts afresh; one after a run or restore keeps what it showed.
  fresh: boolean;
}

export interface LegacyRepairSectionProps {
  onChanged?: () => void | Promise<void>;
  // Another tool of the same dialog is at work: nothing here may start.
  disabled?: boolean;
  // Told whenever a scan, repair or restore starts or ends.
  onBusyChange?: (busy: boolean) => void;
}

export default function LegacyRepairSection({ onChanged, disabled = false, onBusyChange }: LegacyRepairSectionProps) {
  const [scan, setScan] = useState<LegacyScanReport | null>(null);
  const [scanning, setScanning] = useState(false);
  const [scanFailed, setScanFailed] = useState<ErrorValue | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [result, setResult] = useState<LegacyRepairResult | null>(null);
  const [busy, setBusy] = useState<"repair" | "restore" | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const sequence = useRef(0);
  const selection = useRef<string | null>(null);
  selection.current = selected;

  const runScan = useCallback(async ({ fresh }: ScanOptions) => {
    const seq = ++sequence.current;
    if (fresh) {
      setError(null);
      setResult(null);
      setConfirming(false);
    }
    setScanFailed(null);
    setScanning(true);
    try {
      const report = await api.scan();
      if (seq !== sequence.current) return;
      setScan(report);
      setSelected(keptSelection(report.backups, selection.current));
    } catch (e) {
      if (seq !== sequence.current) return;
      setScan(null);
      // After a failed run or restore its error says enough.
      if (fresh) setScanFailed(toErrorValue(e));
    } finally {
      if (seq === sequence.current) setScanning(false);
    }
  }, []);

  useEffect(() => {
    void runScan({ fresh: true });
  }, [runScan]);

  const act = async (kind: "repair" | "restore", call: () => Promise<LegacyRepairResult>) => {
    ++sequence.current;
    setBusy(kind);
    setError(null);
    try {
      setResult(await call());
      setConfirming(false);
      await runScan({ fresh: false });
      await onChanged?.();
    } catch (e) {
      setError(toErrorValue(e));
      setScan(null);
      await runScan({ fresh: false });
    } finally {
      setBusy(null);
    }
  };

  const working = busy !== null || scanning;
  useEffect(() => {
    onBusyChange?.(working);
  }, [working, onBusyChange]);
  const acting = working || disabled;
  const backups = scan ? sortedBackups(scan.backups) : [];
  const chosen = backups.find((b) => b.id === selected && isRestorable(b)) ?? null;
  const note = result ? resultNote(result) : null;
  return (
    <Card
      title="旧连接（本站 API）"
      right={
        <div className="button-row">
          <button type="button" className="button" disabled={acting} onClick={() => void runScan({ fresh: true })}>
            重新扫描
          </button>
          <button
            type="button"
            className="button primary"
            disabled={acting || !canRepair(scan)}
            onClick={() => scan && void act("repair", () => api.run(scan.scan_token))}
          >
            {busy === "repair" ? "正在修复连接…" : "修复旧连接"}
          </button>
        </div>
      }
    >
      <p className="muted">
        此处修复助手已连接的本站 API 旧连接。切回官方后旧对话仍提示 request timed out
        时，请关闭此窗口，在“迁移对话”中选择官方会员，重新同步旧路由。
      </p>
      <ErrorBanner error={error} />
      {scanning && <p className="muted">正在检查本机旧对话…</p>}
      {scanFailed && (
        <details className="legacy-scan-failed">
          <summary>当前无法检查旧连接，聊天格式检查仍可使用。</summary>
          <code className="selectable">{withDetailCode(scanFailed, scanFailed.message)}</code>
        </details>
      )}
      {note && (
        <Note tone="ok">
          <strong>{note.title}</strong>
          {note.body && <p>{note.body}</p>}
          {note.backup && <p className="selectable">备份：{note.backup}</p>}
        </Note>
      )}
      {scan && (
        <>
          <dl className="legacy-details" aria-label="旧连接检查结果">
            <dt>数据目录</dt>
            <dd className="selectable migration-path">{scan.codex_home}</dd>
            <dt>目标线路</dt>
            <dd className="selectable">{scan.endpoint}</dd>
            <dt>待修复</dt>
            <dd>{pendingText(scan)}</dd>
          </dl>
          {scan.running_processes.length > 0 ? (
            <Note tone="warn">
              请先完全退出 Codex，再点击“重新扫描”。{scan.running_processes.join("、")}
            </Note>
          ) : scan.needs_repair ? (
            <p className="muted">修复前自动备份配置和索引，保留聊天内容。此次检查不会发送模型请求。</p>
          ) : (
            !note && <p className="muted">未发现需要修复的旧对话路由。</p>
          )}
          <details className="legacy-backups">
            <summary>恢复备份（{backups.length}）</summary>
            <div className="button-row">
              <select
                aria-label="选择恢复备份"
                value={chosen?.id ?? ""}
                disabled={acting}
                onChange={(e) => {
                  setSelected(e.target.value || null);
                  setConfirming(false);
                }}
              >
                {!chosen && <option value="">暂无可恢复的备份</option>}
                {backups.map((b) => (
                  <option key={b.id} value={b.id} disabled={!isRestorable(b)}>
                    {repairTime(b.created_at)} · {backupStatusLabel(b.status)}
                  </option>
                ))}
              </select>
              <button type="button" className="button" disabled={acting || !chosen} onClick={() => setConfirming(true)}>
                恢复备份
              </button>
            </div>
            {confirming && chosen && (
              <div className="legacy-confirm" role="group" aria-label="确认恢复备份">
                <p>确认恢复 {repairTime(chosen.created_at)} 的备份？这会恢复其中记录的配置和索引，请先退出 Codex。</p>
                <div className="button-row">
                  <button type="button" className="button" disabled={busy !== null} onClick={() => setConfirming(false)}>
                    取消恢复
                  </button>
                  <button
                    type="button"
                    className="button primary"
                    disabled={busy !== null}
                    onClick={() => void act("restore", () => api.restore(chosen.id))}
                  >
                    {busy === "restore" ? "正在恢复备份…" : "确认恢复"}
                  </button>
                </div>
              </div>
            )}
          </details>
        </>
      )}
      {!scan && !scanning && !error && !scanFailed && <p className="muted">点击“重新扫描”检查本机旧对话。</p>}
    </Card>
  );
}

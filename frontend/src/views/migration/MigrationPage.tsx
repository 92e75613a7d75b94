// The migration view: which providers the Codex conversations record, a
// preview of what moving them to the managed provider would change, the
// migration backups with their restore, and the repair of the old
// connection's conversations.
import { useCallback, useEffect, useRef, useState } from "react";
import { providerMigration as api } from "../../api/commands";
import type { MigrationInventory, MigrationRunResult } from "../../api/generated/commands";
import { Card, EmptyState, LoadingPlaceholder, Note, PageHeader, Pill } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { Toast } from "../../components/Toast";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatTime } from "../../core/format";
import { siteName } from "../../core/site";
import { useAgentsCache } from "../../state/AgentsProvider";
import { useSnapshot } from "../../state/SnapshotProvider";
import { MigrationDialog } from "../wayback/MigrationDialog";
import LegacyRepairSection from "./LegacyRepairSection";
import {
  backupEntries,
  backupName,
  backupState,
  inventorySummary,
  nothingToMigrate,
  previewLines,
  providerLabel,
  providerRows,
  restoreText,
  unreadableIndexesNote,
  type BackupEntry,
} from "./migrationModel";
import "./MigrationPage.css";

export default function MigrationPage() {
  const [inventory, setInventory] = useState<MigrationInventory | null>(null);
  const [loading, setLoading] = useState(true);
  const [rewrite, setRewrite] = useState(true);
  const [preview, setPreview] = useState<{ rewrite: boolean; result: MigrationRunResult } | null>(null);
  const [pending, setPending] = useState<BackupEntry | null>(null);
  const [busy, setBusy] = useState<"preview" | "restore" | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [moving, setMoving] = useState(false);
  const sequence = useRef(0);
  const { snap, reload } = useSnapshot();
  const agentsCache = useAgentsCache();

  const scan = useCallback(async () => {
    const seq = ++sequence.current;
    setLoading(true);
    try {
      const result = await api.scan();
      if (seq === sequence.current) setInventory(result);
    } catch (e) {
      if (seq === sequence.current) setError(toErrorValue(e));
    } finally {
      if (seq === sequence.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void scan();
  }, [scan]);

  const runPreview = async () => {
    setBusy("preview");
    setError(null);
    try {
      setPreview({ rewrite, result: await api.preview(rewrite) });
    } catch (e) {
      setPreview(null);
      setError(toErrorValue(e));
    } finally {
      setBusy(null);
    }
  };

  const restore = async (entry: BackupEntry) => {
    setBusy("restore");
    setError(null);
    try {
      const restored = await api.restore(entry.folder);
      setMessage(restoreText(restored));
      setPending(null);
      setPreview(null);
      await scan();
    } catch (e) {
      setError(toErrorValue(e));
    } finally {
      setBusy(null);
    }
  };

  const acting = busy !== null || loading;
  const backups = inventory ? backupEntries(inventory) : [];
  return (
    <div className="page migration-page">
      <PageHeader
        title="聊天记录迁移"
        subtitle="查看 Codex 对话记录的服务商，预览迁移到当前服务商会改动什么，或从迁移备份恢复。"
        actions={
          <>
            <button type="button" className="button" disabled={acting} onClick={() => void scan()}>
              {loading ? "正在扫描…" : "重新扫描"}
            </button>
            <button type="button" className="button primary" disabled={acting} onClick={() => setMoving(true)}>
              迁移对话
            </button>
          </>
        }
      />
      <ErrorBanner error={error} />
      {inventory && inventory.codex_running.length > 0 && (
        <Note tone="warn">
          检测到 Codex 正在运行：{inventory.codex_running.join("、")}。恢复备份前请先保存工作并完全退出 Codex。
        </Note>
      )}

      <Card title="服务商清点" right={inventory && <span className="muted">目标服务商：{inventory.target}</span>}>
        {!inventory ? (
          loading ? (
            <LoadingPlaceholder rows={3} />
          ) : (
            <p className="muted">清点未完成。点击“重新扫描”重试。</p>
          )
        ) : (
          <>
            <p>{inventorySummary(inventory)}</p>
            {unreadableIndexesNote(inventory) && <Note tone="warn">{unreadableIndexesNote(inventory)}</Note>}
            {providerRows(inventory).length === 0 ? (
              <p className="muted">没有找到 Codex 对话记录。</p>
            ) : (
              <table className="migration-providers" aria-label="服务商清点">
                <thead>
                  <tr>
                    <th scope="col">服务商</th>
                    <th scope="col">会话文件</th>
                    <th scope="col">索引记录</th>
                  </tr>
                </thead>
                <tbody>
                  {providerRows(inventory).map((row) => (
                    <tr key={row.name}>
                      <td>
                        <span className="selectable">{providerLabel(row.name)}</span>{" "}
                        {row.target && <Pill tone="ok">目标</Pill>}
                      </td>
                      <td>{row.rollouts}</td>
                      <td>{row.rows}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </>
        )}
      </Card>

      <Card title="迁移预览">
        <label className="migration-option">
          <input type="checkbox" checked={rewrite} disabled={acting} onChange={(e) => setRewrite(e.target.checked)} />
          同时改写会话文件首行中的服务商
        </label>
        <div className="button-row">
          <button type="button" className="button primary" disabled={acting} onClick={() => void runPreview()}>
            {busy === "preview" ? "正在预览…" : "生成预览"}
          </button>
        </div>
        {preview && (
          <div className="migration-preview" aria-label="预览结果">
            {nothingToMigrate(preview.result) ? (
              <Note tone="ok">所有对话记录已在目标服务商下，无需迁移。</Note>
            ) : (
              <ul>
                {previewLines(preview.result).map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
            )}
            {!preview.rewrite && <p className="muted">未选择改写会话文件，预览只含本地索引。</p>}
          </div>
        )}
        <p className="muted">预览只读取对话记录，不修改任何文件；此页面不执行迁移。</p>
      </Card>

      <Card title="迁移备份">
        {!inventory ? (
          loading && <LoadingPlaceholder rows={2} />
        ) : backups.length === 0 ? (
          <EmptyState title="暂无迁移备份" description="迁移改动对话记录前会在 Codex 数据目录中保存备份，可在这里恢复。" />
        ) : (
          <ul className="migration-backups" aria-label="迁移备份">
            {backups.map((entry) => {
              const state = backupState(entry);
              return (
                <li key={entry.folder} className="migration-backup" aria-label={backupName(entry.folder)}>
                  <div className="migration-backup-text">
                    <strong className="selectable">{backupName(entry.folder)}</strong> <Pill tone={state.tone}>{state.label}</Pill>
                    <p className="muted">创建于 {formatTime(entry.createdAt)}</p>
                    <p className="muted selectable migration-path">{entry.folder}</p>
                  </div>
                  {entry.restorable ? (
                    <button type="button" className="button" disabled={acting} onClick={() => setPending(entry)}>
                      恢复
                    </button>
                  ) : (
                    <span className="muted">旧版备份不会自动恢复</span>
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </Card>

      <LegacyRepairSection onChanged={scan} />

      {pending && (
        <ConfirmDialog
          title="恢复迁移备份"
          description="将把这次迁移改写的会话首行和本地索引恢复为迁移前的内容；迁移后新增的聊天内容会保留。请先完全退出 Codex。"
          confirmLabel="确认恢复"
          busy={busy === "restore"}
          onClose={() => setPending(null)}
          onConfirm={() => void restore(pending)}
        >
          <p className="selectable migration-path">{pending.folder}</p>
          <ErrorBanner error={busy === null ? error : null} />
        </ConfirmDialog>
      )}
      {message && <Toast key={message} text={message} onClose={() => setMessage(null)} />}
      {moving && snap && (
        <MigrationDialog
          site={siteName(snap.site)}
          onClose={() => setMoving(false)}
          onChanged={() => {
            agentsCache.invalidate();
            void reload();
            void scan();
          }}
        />
      )}
    </div>
  );
}

// The settings view's resource backup card: saving the providers with their
// keys and the other resources as an encrypted file, and restoring one after
// a preview. The encryption, the format and the merge rules are the back
// end's; the panel picks the file, holds the passphrase only while its dialog
// is open, shows the preview and passes the preview's token to the restore.
// One command runs at a time; results that arrive after the panel was left
// are dropped.
import { useEffect, useRef, useState } from "react";
import { mcpLibrary, projectLibrary, promptLibrary, resourceBackup, skillLibrary } from "../../api/commands";
import type { RestorePreview, Settings } from "../../api/generated/commands";
import { Card, Note } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { LIBRARY_CHANGED_EVENT } from "../../state/resourceLinks";
import { useSnapshot } from "../../state/SnapshotProvider";
import { useOneAtATime } from "../../state/useOneAtATime";
import {
  actionText,
  canExport,
  exportedText,
  kindLabel,
  librariesEmpty,
  mainButtonText,
  NOTHING_TO_EXPORT,
  passphraseOk,
  previewCounts,
  previewRows,
  previewSummary,
  restoredText,
  settingsHoldResources,
} from "./resourceBackupModel";
import { PassphraseField } from "./PassphraseField";

type Mode = "export" | "restore";

// Asked before the file and the passphrase: whether an export would find
// nothing to hold. The libraries are read only when the settings hold no
// provider; a listing that fails leaves the answer to the export itself.
async function nothingToExport(settings: Settings | undefined): Promise<boolean> {
  if (!settings || settingsHoldResources(settings)) return false;
  try {
    const [mcp, prompts, projects, skills] = await Promise.all([
      mcpLibrary.list(),
      promptLibrary.list(),
      projectLibrary.list(),
      skillLibrary.list(),
    ]);
    return librariesEmpty(mcp, prompts, projects, skills);
  } catch {
    return false;
  }
}

// `openLibrary` leads to the resource library, where restored resources are enabled.
export function ResourceBackupCard({ reload, openLibrary }: { reload: () => Promise<unknown>; openLibrary?: () => void }) {
  const [dialog, setDialog] = useState<{ mode: Mode; path: string } | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [restored, setRestored] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [empty, setEmpty] = useState(false);
  const settings = useSnapshot().snap?.settings;
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const choose = async (mode: Mode) => {
    if (choosing) return;
    setChoosing(true);
    setError(null);
    setMessage(null);
    setRestored(false);
    setEmpty(false);
    try {
      if (mode === "export" && (await nothingToExport(settings))) {
        if (alive.current) setEmpty(true);
        return;
      }
      const path = await resourceBackup.choose(mode === "export");
      if (alive.current && path) setDialog({ mode, path });
    } catch (e) {
      if (alive.current) setError(toErrorValue(e));
    } finally {
      if (alive.current) setChoosing(false);
    }
  };

  const finished = (text: string) => {
    setDialog(null);
    setMessage(text);
  };

  return (
    <Card title="资源备份与恢复">
      <p>将服务商及密钥保存为加密文件；保留旧版资源数据的备份兼容，不自动启用。</p>
      <div className="button-row">
        <button type="button" className="button" disabled={choosing} onClick={() => void choose("export")}>
          导出加密备份
        </button>
        <button type="button" className="button" disabled={choosing} onClick={() => void choose("restore")}>
          预览并恢复备份
        </button>
      </div>
      {!dialog && <ErrorBanner error={error} />}
      {empty && (
        <Note tone="info">
          <span role="status">{NOTHING_TO_EXPORT}</span>
        </Note>
      )}
      {message && (
        <Note tone="ok">
          <span role="status" className="selectable backup-message">
            {message}
          </span>
          {restored && openLibrary && (
            <p>
              恢复的 MCP 服务器、提示词和技能未启用，可在资源库中按客户端启用。{" "}
              <button type="button" className="link-button" onClick={openLibrary}>
                打开资源库
              </button>
            </p>
          )}
        </Note>
      )}
      <p className="form-hint">备份不包含平台登录、会话历史或客户端原配置。口令不保存，遗失后无法解密；请与备份文件分开保管。</p>
      {dialog && (
        <BackupDialog
          mode={dialog.mode}
          path={dialog.path}
          onClose={() => setDialog(null)}
          onExported={finished}
          onRestored={(text) => {
            finished(text);
            setRestored(true);
            // Open pages reload their provider lists; the snapshot follows.
            window.dispatchEvent(new Event(LIBRARY_CHANGED_EVENT));
            void reload().catch(() => undefined);
          }}
        />
      )}
    </Card>
  );
}

interface DialogProps {
  mode: Mode;
  path: string;
  onClose: () => void;
  onExported: (message: string) => void;
  onRestored: (message: string) => void;
}

function BackupDialog({ mode, path, onClose, onExported, onRestored }: DialogProps) {
  const [passphrase, setPassphrase] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [preview, setPreview] = useState<RestorePreview | null>(null);
  const { busy, error, alive, run } = useOneAtATime();

  const forgetPassphrase = () => {
    setPreview(null);
    setPassphrase("");
    setConfirmation("");
  };

  const main = () => {
    if (mode === "export") {
      void run(async () => {
        const result = await resourceBackup.export(path, passphrase);
        if (alive.current) onExported(exportedText(result));
      });
    } else if (!preview) {
      void run(async () => {
        const shown = await resourceBackup.preview(path, passphrase);
        if (alive.current) setPreview(shown);
      });
    } else {
      // A failed restore discards the preview: the next press previews again.
      void run(
        async () => {
          const result = await resourceBackup.restore(path, passphrase, preview.token);
          if (alive.current) onRestored(restoredText(result));
        },
        () => setPreview(null),
      );
    }
  };

  const ready =
    mode === "export" ? canExport(passphrase, confirmation) : preview ? previewCounts(preview).added > 0 : passphraseOk(passphrase);
  const table = preview ? previewRows(preview) : null;
  return (
    <Dialog
      title={mode === "export" ? "导出加密资源备份" : "恢复资源备份"}
      variant="wide"
      busy={busy}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={busy || !ready} onClick={main}>
            {mainButtonText(mode, busy, preview)}
          </button>
        </>
      }
    >
      <ErrorBanner error={error} />
      <p className="selectable backup-path">{path}</p>
      <PassphraseField
        label={mode === "export" ? "设置备份口令" : "备份口令"}
        value={passphrase}
        disabled={busy || preview !== null}
        onChange={setPassphrase}
      />
      {mode === "export" && (
        <>
          <PassphraseField label="再次输入口令" value={confirmation} disabled={busy} onChange={setConfirmation} confirmation />
          <Note tone="warn">
            包含密钥和资源正文，使用 PBKDF2-SHA256 与 AES-256-GCM 加密。文件及口令请妥善保管。技能仅包含当前安装库；不包含卸载备份、客户端启用记录或 GitHub 更新来源。
          </Note>
        </>
      )}
      {mode === "restore" && !preview && (
        <Note>先解密预览资源和冲突，再确认合并。现有同标识资源保留，客户端配置需要恢复后自行启用。</Note>
      )}
      {preview && table && (
        <section className="backup-preview" aria-label="备份预览">
          <p>
            <strong>{previewSummary(preview)}</strong>
          </p>
          {preview.warnings.map((warning, i) => (
            <Note key={i} tone={i < 2 ? "info" : "warn"}>
              {warning}
            </Note>
          ))}
          <div className="backup-table-wrap">
            <table className="backup-table">
              <thead>
                <tr>
                  <th>资源</th>
                  <th>名称</th>
                  <th>处理</th>
                </tr>
              </thead>
              <tbody>
                {table.rows.map((entry, i) => (
                  <tr key={i}>
                    <td>{kindLabel(entry.kind)}</td>
                    <td className="selectable">{entry.name}</td>
                    <td>{actionText(entry.action)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {table.note && <p className="form-hint">{table.note}</p>}
          <button type="button" className="button" disabled={busy} onClick={forgetPassphrase}>
            重新输入口令
          </button>
        </section>
      )}
    </Dialog>
  );
}

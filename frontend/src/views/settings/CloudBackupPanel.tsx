// The settings view's cloud backup card: the encrypted resource backup moved
// by hand to or from one object on a WebDAV share or an S3 bucket. The remote
// is inspected first; an upload or a download then names the version the
// inspection saw, and the back end refuses when the object changed since.
// The remote's credentials and the passphrase live only in the dialog's
// state: closing it forgets them, and nothing of them is stored. The dialog
// may be closed while it works: the back end is then asked to stop, and the
// outcome of a transfer, once it comes, is told on the card.
import { useRef, useState } from "react";
import { resourceBackup } from "../../api/commands";
import { Card, FormField, Note, type NoteTone } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue } from "../../core/errors";
import { useOneAtATime } from "../../state/useOneAtATime";
import {
  actionChoices,
  closeButtonText,
  defaultRemoteForm,
  holdsBackup,
  inspectionSurvives,
  inspectionText,
  remoteDigestText,
  stoppingText,
  transferButtonText,
  transferredText,
  type CloudAction,
  type RemoteForm,
  type RemoteState,
} from "./cloudBackupModel";
import { PassphraseField } from "./PassphraseField";
import { passphraseOk } from "./resourceBackupModel";

interface CardMessage {
  tone: NoteTone;
  text: string;
}

export function CloudBackupCard() {
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState<CardMessage | null>(null);
  return (
    <Card title="云端备份">
      <p>使用 WebDAV 或 S3 手动交换加密资源备份。上传前检查远端版本，下载后预览并恢复到本机。</p>
      <div className="button-row">
        <button
          type="button"
          className="button"
          onClick={() => {
            setMessage(null);
            setOpen(true);
          }}
        >
          连接云端备份
        </button>
      </div>
      {message && (
        <Note tone={message.tone}>
          <span role="status" className="selectable backup-message">
            {message.text}
          </span>
        </Note>
      )}
      {open && (
        <CloudDialog
          onClose={() => setOpen(false)}
          onDone={(text) => {
            setOpen(false);
            setMessage({ tone: "ok", text });
          }}
          onReport={setMessage}
        />
      )}
    </Card>
  );
}

// Inputs that keep no history and no spelling help: they may hold secrets.
const plainInput = { autoComplete: "off", spellCheck: false, autoCapitalize: "off", autoCorrect: "off" } as const;

function CloudDialog({
  onClose,
  onDone,
  onReport,
}: {
  onClose: () => void;
  onDone: (message: string) => void;
  // What the card says of a transfer the dialog was closed on (null: nothing).
  onReport: (message: CardMessage | null) => void;
}) {
  const [form, setForm] = useState<RemoteForm>(defaultRemoteForm);
  const [inspection, setInspection] = useState<RemoteState | null>(null);
  const [action, setAction] = useState<CloudAction | null>(null);
  const [passphrase, setPassphrase] = useState("");
  const { busy, error, alive, run } = useOneAtATime();
  // The transfer under way, and whether the dialog was closed on it.
  const running = useRef<CloudAction | null>(null);
  const left = useRef(false);

  // Closed while it works: the back end stops what runs (an upload gives its
  // lock back), and the card says so until the transfer's outcome comes.
  const close = () => {
    if (busy) {
      left.current = true;
      if (running.current) onReport({ tone: "info", text: stoppingText(running.current) });
      void resourceBackup.cancelRemote().catch(() => undefined);
    }
    onClose();
  };

  // Any change of the remote discards what was inspected and chosen.
  const update = (field: keyof RemoteForm, value: string) => {
    setForm((f) => ({ ...f, [field]: value }));
    forget();
  };
  // After a failure that may have left the remote otherwise, it must be inspected again.
  const forget = () => {
    setInspection(null);
    setAction(null);
    setPassphrase("");
  };

  const inspect = () =>
    void run(async () => {
      const state = await resourceBackup.inspectRemote(form);
      if (alive.current) setInspection(state);
    }, forget);

  // A finished transfer is told by the dialog, or by the card once the dialog was closed on it.
  const finished = (text: string) => {
    if (alive.current) onDone(text);
    else if (left.current) onReport({ tone: "ok", text });
  };
  const transfer = () => {
    if (!inspection || !action) return;
    const chosen = action;
    void run(
      async () => {
        running.current = chosen;
        try {
          if (chosen === "upload") {
            finished(transferredText("upload", await resourceBackup.uploadRemote(form, inspection, passphrase)));
            return;
          }
          const path = await resourceBackup.choose(true);
          if (!path || !alive.current) {
            if (left.current) onReport(null);
            return;
          }
          finished(transferredText("download", await resourceBackup.downloadRemote(form, inspection, path, passphrase)));
        } catch (e) {
          if (!left.current) throw e;
          onReport({ tone: "warn", text: toErrorValue(e).message });
        } finally {
          running.current = null;
        }
      },
      (error) => {
        if (inspectionSurvives(action, error)) setPassphrase("");
        else forget();
      },
    );
  };

  const locked = busy || action !== null;
  const s3 = form.kind === "s3";
  const field = (name: keyof RemoteForm, label: string, secret = false, placeholder?: string) => (
    <FormField label={label}>
      <input
        type={secret ? "password" : "text"}
        {...plainInput}
        placeholder={placeholder}
        value={form[name]}
        disabled={locked}
        onChange={(e) => update(name, e.target.value)}
      />
    </FormField>
  );
  const digest = inspection ? remoteDigestText(inspection) : null;

  return (
    <Dialog
      title="WebDAV / S3 加密备份"
      variant="wide"
      busy={busy}
      closableWhileBusy
      onClose={close}
      footer={
        <>
          <button type="button" className="button" onClick={close}>
            {closeButtonText(busy)}
          </button>
          {action ? (
            <>
              <button
                type="button"
                className="button"
                disabled={busy}
                onClick={() => {
                  setAction(null);
                  setPassphrase("");
                }}
              >
                返回检查
              </button>
              <button type="button" className="button primary" disabled={busy || !passphraseOk(passphrase)} onClick={transfer}>
                {transferButtonText(action, busy)}
              </button>
            </>
          ) : (
            <button type="button" className="button primary" disabled={busy} onClick={inspect}>
              {busy ? "正在检查…" : "检查远端版本"}
            </button>
          )}
        </>
      }
    >
      <ErrorBanner error={error} />
      <FormField label="存储类型">
        <select value={form.kind} disabled={locked} onChange={(e) => update("kind", e.target.value)}>
          <option value="webdav">WebDAV</option>
          <option value="s3">S3 兼容存储</option>
        </select>
      </FormField>
      {field("endpoint", s3 ? "自定义 Endpoint（AWS 官方留空）" : "WebDAV 根地址", false, "https://…")}
      {field("object_key", "远端对象路径")}
      {s3 ? (
        <>
          {field("bucket", "Bucket")}
          {field("region", "Region")}
          {field("access_key_id", "Access Key ID")}
          {field("secret_access_key", "Secret Access Key", true)}
          {field("session_token", "Session Token（可选）", true)}
        </>
      ) : (
        <>
          {field("username", "用户名")}
          {field("password", "存储密码", true)}
        </>
      )}
      <p className="form-hint">
        使用 HTTPS 保护存储凭据。本次凭据只保留在内存，关闭窗口后清空。这里操作的是 Kavex 加密备份格式，不直接同步其他程序的数据库。
      </p>
      {inspection && (
        <section className="cloud-inspection" aria-label="远端版本">
          <Note tone={holdsBackup(inspection) ? "warn" : "info"}>{inspectionText(inspection)}</Note>
          {digest && <p className="selectable backup-digest">{digest}</p>}
          {!action && (
            <div className="button-row">
              {actionChoices(inspection).map((choice) => (
                <button key={choice.action} type="button" className="button" disabled={busy} onClick={() => setAction(choice.action)}>
                  {choice.label}
                </button>
              ))}
            </div>
          )}
        </section>
      )}
      {action && (
        <>
          <PassphraseField
            label={action === "upload" ? "本次备份口令" : "远端备份口令"}
            value={passphrase}
            disabled={busy}
            onChange={setPassphrase}
          />
          <Note tone="warn">
            {action === "upload"
              ? "上传包含服务商密钥和资源正文；先在本机加密，再以条件请求提交。遗失口令无法解密。远端无强 ETag 时请使用新的对象路径。"
              : "下载后先核对口令并保存加密文件。完成后请在资源备份中预览、确认合并。"}
          </Note>
        </>
      )}
    </Dialog>
  );
}

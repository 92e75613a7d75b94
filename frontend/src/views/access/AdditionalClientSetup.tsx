// Binding one of the further clients (Gemini CLI, WorkBuddy, Antigravity,
// Claude Desktop) to a line and a key from the access configuration page:
// the back end proves the line with a request in the client's own protocol
// before it writes anything, and keeps what the client held before so that
// it can be put back.
import { useState } from "react";
import { additionalClients } from "../../api/commands";
import { Card, Note } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { LineSelect } from "../../components/LineSelect";
import type { ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { CallNote } from "../../ipc/callNote";
import { KeyPicker } from "../keys/KeyPicker";
import type { CredentialSelection } from "../keys/keyModel";

export const FURTHER_CLIENTS = new Set(["gemini", "workbuddy", "antigravity", "claude_desktop"]);

const RESTORES: Partial<Record<string, () => Promise<unknown>>> = {
  claude_desktop: () => additionalClients.restoreDesktop(),
  antigravity: () => additionalClients.restoreAntigravity(),
  workbuddy: () => additionalClients.restoreWorkbuddy(),
};

// The restore's button (also its dialog's title) and what its dialog says.
function restoreWords(client: string): { title: string; text: string } {
  return client === "claude_desktop"
    ? { title: "恢复桌面端接入前配置", text: "将恢复首次接入前保存的 Claude Desktop 配置。" }
    : { title: "恢复接入前配置", text: "将恢复首次接入前保存的客户端配置。" };
}

export function AdditionalClientSetup({
  client,
  label,
  snap,
  bound,
  onChanged,
}: {
  client: string;
  label: string;
  snap: Snapshot;
  bound: boolean;
  onChanged: () => Promise<void>;
}) {
  const [credential, setCredential] = useState<CredentialSelection | null>(null);
  const [picking, setPicking] = useState(false);
  const [lineId, setLineId] = useState("");
  const [model, setModel] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [confirm, setConfirm] = useState(false);

  const configure = async () => {
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      const result = await additionalClients.configure(
        {
          tool: client,
          credential_ref: credential?.credentialRef ?? null,
          model: model.trim() ? model.trim() : null,
          relay_line_id: lineId ? lineId : null,
          codex_multi_agent: null,
        },
        new CallNote({ name: `配置 ${label}` }),
      );
      setMessage(result.message);
      await onChanged();
    } catch (e) {
      setError(e as ErrorValue);
    } finally {
      setBusy(false);
    }
  };

  const restore = RESTORES[client];
  const doRestore = async () => {
    if (!restore) return;
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      await restore();
      setMessage(`已恢复「${label}」接入前的配置，请重新打开客户端。`);
      await onChanged();
    } catch (e) {
      setError(e as ErrorValue);
    } finally {
      setConfirm(false);
      setBusy(false);
    }
  };

  return (
    <Card title={`${label} 接入`}>
      <p className="muted">保存前会用所选密钥向线路发送一次简短的验证请求；客户端原有配置会被保留，可随时恢复。</p>
      <div className="further-form">
        <div className="further-row">
          <span className="form-label">密钥</span>
          <span>{credential ? `${credential.name}（${credential.mask}）` : "自动（此客户端保存的或本机默认的密钥）"}</span>
          <button type="button" className="button" disabled={busy || !snap.signed_in} onClick={() => setPicking(true)}>
            选择密钥
          </button>
        </div>
        <label className="further-row">
          <span className="form-label">线路</span>
          <LineSelect snap={snap} label="接入线路" value={lineId} disabled={busy} onChange={setLineId} />
        </label>
        <label className="further-row">
          <span className="form-label">模型</span>
          <input
            aria-label="接入模型"
            placeholder="留空则自动选择"
            value={model}
            disabled={busy}
            onChange={(e) => setModel(e.target.value)}
          />
        </label>
      </div>
      <ErrorBanner error={error} />
      {message && <Note tone="ok">{message}</Note>}
      <div className="access-toolbar">
        <button type="button" className="button primary" disabled={busy || !snap.signed_in} onClick={() => void configure()}>
          {busy ? "正在验证…" : "验证并保存"}
        </button>
        {restore && bound && (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirm(true)}>
            {restoreWords(client).title}
          </button>
        )}
      </div>
      {!restore && bound && <Note>Gemini CLI 的原有配置在卸载还原时恢复。</Note>}
      {picking && (
        <KeyPicker
          snap={snap}
          current={credential}
          model={model.trim() || null}
          personalOnly
          onClose={() => setPicking(false)}
          onSelect={(s) => setCredential(s)}
        />
      )}
      {confirm && (
        <Dialog
          title={restoreWords(client).title}
          busy={busy}
          onClose={() => setConfirm(false)}
          footer={
            <>
              <button type="button" className="button" disabled={busy} onClick={() => setConfirm(false)}>
                取消
              </button>
              <button type="button" className="button primary" disabled={busy} onClick={() => void doRestore()}>
                确认恢复
              </button>
            </>
          }
        >
          <p>{restoreWords(client).text}</p>
        </Dialog>
      )}
    </Card>
  );
}

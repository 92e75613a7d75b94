// The connection mode of Codex or Claude Code on the access configuration
// page: where the client stands (direct to one of the user's providers, or
// routed through the local proxy), a preview of every file the change would
// write with secrets masked, the apply, and the way back to the files from
// before the first mode. A route may take the signed-in official accounts
// beside the client's own providers.
import { useEffect, useMemo, useState } from "react";
import { connectionModes, localProxy } from "../../api/commands";
import type { CommandResults } from "../../api/generated/commands";
import { ClippedName, Note, Pill, type PillTone } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import type { ErrorValue } from "../../core/errors";
import { cutName } from "../../core/format";
import type { Snapshot } from "../../core/types";
import { CallNote } from "../../ipc/callNote";
import { FileDiff } from "../setup/AgentSetupView";
import { MODE_RESTORED, modeAppliedText, modeStatusLabel, needsConfirmation, officialMembers, routeMembers } from "./connectionMode";

type ModeView = CommandResults["connection_mode_view"];
type ModePreview = CommandResults["preview_connection_mode"];
type ProxyProvider = CommandResults["local_proxy_providers"][number];
type Mode = "direct" | "route";

const PROXY_ENTRY_PREFIX = "Kavex 本地代理 /";
const MAX_MEMBERS = 6;
const CHANGED_TEXT = "客户端配置已在外部修改，请确认后应用。";

const STATUS_TONE: Record<string, PillTone> = { changed: "warn", pending: "warn", stopped: "warn", active: "ok" };

// The view is the page's: the page reads it with its providers and again
// after every change, whether made here or by a provider card's "启用", so
// the panel always shows the state the client is in.
export default function ConnectionModePanel({
  client,
  label,
  snap,
  view,
  onChanged,
}: {
  client: string;
  label: string;
  snap: Snapshot;
  view: ModeView | null;
  onChanged: () => Promise<void>;
}) {
  const [mode, setMode] = useState<Mode>("direct");
  const [first, setFirst] = useState("");
  const [checked, setChecked] = useState<string[]>([]);
  const [preview, setPreview] = useState<ModePreview | null>(null);
  const [accepted, setAccepted] = useState(false);
  const [confirm, setConfirm] = useState<"conflict" | "restore" | null>(null);
  const [confirmText, setConfirmText] = useState(CHANGED_TEXT);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [note, setNote] = useState<string | null>(null);
  // The proxy's provider table (null while it is read) or why it could not be.
  const [table, setTable] = useState<ProxyProvider[] | null>(null);
  const [tableError, setTableError] = useState<ErrorValue | null>(null);

  const providers = useMemo(
    () =>
      Object.values(snap.settings.local_providers ?? {})
        .filter((p) => p.agent === client && !p.name.startsWith(PROXY_ENTRY_PREFIX))
        .sort((a, b) => a.name.localeCompare(b.name, "zh-CN")),
    [snap.settings.local_providers, client],
  );

  // The choice starts from what the client uses, each time that is read.
  useEffect(() => {
    if (!view) return;
    setMode(view.mode === "route" ? "route" : "direct");
    setFirst(view.default_provider ?? "");
    setChecked(view.members);
  }, [view]);

  // The accounts are read again with the client's state: an account signed
  // in, given a model or removed since shows at the next read.
  useEffect(() => {
    let live = true;
    setTableError(null);
    localProxy.providers().then(
      (list) => {
        if (live) setTable(list);
      },
      (e) => {
        if (!live) return;
        setTable([]);
        setTableError(e as ErrorValue);
      },
    );
    return () => {
      live = false;
    };
  }, [client, view]);

  const accounts = useMemo(
    () => officialMembers(client, table ?? [], new Set(Object.keys(snap.settings.local_providers ?? {}))),
    [client, table, snap.settings.local_providers],
  );
  // Only what the panel offers is sent: a member whose account was removed
  // (or provider deleted) since the route was applied drops out, rather
  // than blocking every apply with no box left to clear.
  const offered = useMemo(
    () => new Set([...providers.map((p) => p.id), ...accounts.map((p) => p.id)]),
    [providers, accounts],
  );
  const chosen = first || providers[0]?.id || "";
  const members =
    mode === "route" ? routeMembers(chosen, checked.filter((id) => offered.has(id))) : [chosen];
  const request = (accept: boolean) => ({
    client,
    mode,
    default_provider: chosen,
    members,
    expected_config: view?.config_fingerprint ?? "",
    expected_state: view?.state_fingerprint ?? "",
    accept_conflicts: accept,
  });

  const runPreview = async (accept: boolean) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      setPreview(await connectionModes.preview(request(accept)));
      setAccepted(accept);
    } catch (e) {
      setPreview(null);
      const err = e as ErrorValue;
      // Overriding environment variables or an outside change: the user may go on after confirming.
      if (!accept && needsConfirmation(err)) {
        setConfirmText(err.message);
        setConfirm("conflict");
      } else {
        setConfirm(null);
        setError(err);
      }
      return;
    } finally {
      setBusy(false);
    }
    setConfirm(null);
  };

  const afterChange = async (work: (note: CallNote) => Promise<ModeView>, name: string, done: string) => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await work(new CallNote({ name, done }));
      setNote(done);
      setPreview(null);
    } catch (e) {
      setError(e as ErrorValue);
    } finally {
      setConfirm(null);
      await onChanged();
      setBusy(false);
    }
  };

  const apply = () =>
    afterChange((note) => connectionModes.apply(request(accepted), note), "应用接入模式", modeAppliedText(mode));
  const restore = () =>
    afterChange((note) => connectionModes.restore(request(true), note), "恢复接入前配置", MODE_RESTORED);

  const toggle = (id: string) =>
    setChecked((list) => (list.includes(id) ? list.filter((m) => m !== id) : [...list, id]));
  const pickMode = (next: Mode) => {
    setMode(next);
    setPreview(null);
  };

  const status = view?.status ?? "";
  const canPreview =
    !busy &&
    !!view &&
    !!chosen &&
    members.length >= 1 &&
    members.length <= MAX_MEMBERS &&
    providers.length > 0 &&
    (mode === "direct" || table !== null);

  return (
    <section className="card mode-panel" aria-label="接入模式">
      <header className="card-header">
        <h2>接入模式</h2>
        {view && <Pill tone={STATUS_TONE[status] ?? "muted"}>{modeStatusLabel(status)}</Pill>}
      </header>
      {view && (
        <p className="muted">
          {label} · {view.mode === "route" ? "当前路由模式" : "直连"}
          {view.running ? " · 本地代理运行中" : " · 本地代理未运行"}
        </p>
      )}
      <ErrorBanner error={error} />
      {note && <Note tone="ok">{note}</Note>}
      {providers.length === 0 ? (
        <Note>此客户端还没有已保存的服务商；保存服务商后即可选择直连或经本地代理路由。</Note>
      ) : (
        <>
          <fieldset className="mode-choice" disabled={busy}>
            <legend className="form-label">连接方式</legend>
            <label>
              <input type="radio" name={`mode-${client}`} checked={mode === "direct"} onChange={() => pickMode("direct")} />
              直连服务商
            </label>
            <label>
              <input type="radio" name={`mode-${client}`} checked={mode === "route"} onChange={() => pickMode("route")} />
              经本地代理路由
            </label>
          </fieldset>
          <label className="mode-default">
            <span className="form-label">默认服务商</span>
            <select
              aria-label="默认服务商"
              value={chosen}
              disabled={busy}
              title={providers.find((p) => p.id === chosen)?.name}
              onChange={(e) => {
                setFirst(e.target.value);
                setPreview(null);
              }}
            >
              {providers.map((p) => (
                <option key={p.id} value={p.id} title={p.name}>
                  {cutName(p.name)} · {p.model}
                </option>
              ))}
            </select>
          </label>
          {mode === "route" && (
            <fieldset className="mode-members" disabled={busy}>
              <legend className="form-label">路由成员（默认服务商优先，其余按顺序尝试，最多 {MAX_MEMBERS} 个）</legend>
              {providers.map((p) => (
                <label key={p.id}>
                  <input
                    type="checkbox"
                    checked={p.id === chosen || checked.includes(p.id)}
                    disabled={p.id === chosen}
                    onChange={() => {
                      toggle(p.id);
                      setPreview(null);
                    }}
                  />
                  <ClippedName name={p.name} /> <span className="muted mono">{p.base_url}</span>
                </label>
              ))}
              <span className="form-label mode-members-group">官方订阅账户</span>
              {tableError ? (
                <Note tone="warn">官方账户暂不可选：{tableError.message}</Note>
              ) : table === null ? (
                <span className="muted">正在读取官方账户…</span>
              ) : accounts.length === 0 ? (
                <span className="muted">
                  {client === "codex"
                    ? "在「设置 › 官方订阅账户」登录 ChatGPT 或 GitHub Copilot 账户并保存模型后，可在此加入路由。"
                    : "在「设置 › 官方订阅账户」登录 GitHub Copilot 账户并保存模型后，可在此加入路由；ChatGPT 会员仅接入 Codex。"}
                </span>
              ) : (
                accounts.map((p) => (
                  <label key={p.id}>
                    <input
                      type="checkbox"
                      checked={checked.includes(p.id)}
                      onChange={() => {
                        toggle(p.id);
                        setPreview(null);
                      }}
                    />
                    <ClippedName name={p.name} /> <span className="muted mono">{p.model}</span>
                  </label>
                ))
              )}
            </fieldset>
          )}
          <div className="access-toolbar">
            <button
              type="button"
              className="button primary"
              disabled={!canPreview}
              onClick={() => {
                if (status === "changed" && !accepted) {
                  setConfirmText(CHANGED_TEXT);
                  setConfirm("conflict");
                } else void runPreview(accepted);
              }}
            >
              预览变更
            </button>
            {view && view.members.length > 0 && (
              <button type="button" className="button" disabled={busy} onClick={() => setConfirm("restore")}>
                恢复接入前配置
              </button>
            )}
          </div>
        </>
      )}
      {preview && (
        <div className="mode-preview">
          <h3>预览变更</h3>
          <ul className="diff-list">
            {preview.files.map((f) => (
              <FileDiff
                key={f.path}
                path={f.path}
                before={f.before}
                after={f.after}
                creates={f.creates_file}
                removes={!f.creates_file && f.after === ""}
              />
            ))}
          </ul>
          {preview.warnings.map((w) => (
            <Note key={w} tone="warn">
              {w}
            </Note>
          ))}
          <div className="access-toolbar">
            <button type="button" className="button primary" disabled={busy} onClick={() => void apply()}>
              {busy ? "处理中…" : "应用"}
            </button>
            <button type="button" className="button" disabled={busy} onClick={() => setPreview(null)}>
              取消
            </button>
          </div>
        </div>
      )}
      {confirm === "conflict" && (
        <ConfirmDialog
          title="确认覆盖接入配置"
          busy={busy}
          onClose={() => setConfirm(null)}
          onConfirm={() => void runPreview(true)}
        >
          <p>{confirmText}</p>
        </ConfirmDialog>
      )}
      {confirm === "restore" && (
        <ConfirmDialog title="恢复接入前配置" busy={busy} onClose={() => setConfirm(null)} onConfirm={() => void restore()}>
          <p>确认恢复「{label}」？客户端文件将恢复为首次应用接入模式之前的内容。</p>
        </ConfirmDialog>
      )}
    </section>
  );
}

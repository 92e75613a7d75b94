// The access configuration page (/keys): for one client at a time, what the
// client really uses, the providers kept for it, and the way back to the
// client's own configuration. Codex and Claude Code are bound to the platform
// through the setup workflow ("配置接入"); their binding shows here and is
// taken back out with "恢复接入前配置".
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { additionalClients, connectionModes, localProviders } from "../../api/commands";
import { CallNote } from "../../ipc/callNote";
import { invoke } from "../../ipc/invoke";
import { Card, ClippedName, EmptyState, LoadingPlaceholder, NameInSentence, Note, PageHeader, Pill, type NoteTone } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { BrandLogo, ToolLogo } from "../../components/Logos";
import { CLIENT_LABELS } from "../../core/clients";
import type { ErrorValue } from "../../core/errors";
import { routeQuery } from "../../core/routes";
import type { Snapshot } from "../../core/types";
import type { CommandResults } from "../../api/generated/commands";
import type { AgentsView } from "../../api/generated/commands";
import { useAgentsCache, useAgentsView } from "../../state/AgentsProvider";
import { MoveBackChoice, runWayBack, useMoveBackOffer } from "../wayback/MoveBackChoice";
import { OfficialSwitchDialog } from "../wayback/OfficialSwitchDialog";
import { officialSwitchApplies } from "../wayback/wayBackModel";
import { AdditionalClientSetup, FURTHER_CLIENTS } from "./AdditionalClientSetup";
import ConnectionModePanel from "./ConnectionModePanel";
import { MODE_RESTORED, modeAppliedText } from "./connectionMode";
import { ProviderEditor } from "./ProviderEditor";
import {
  ADDED_CLIENTS,
  CONNECTION_MODE_CLIENTS,
  OWN_RESTORE_CLIENTS,
  cardStatus,
  currentProvider,
  pageStatus,
  stoppedText,
  type Binding,
  type ProviderEntry,
} from "./providerModel";
import "./AccessPage.css";

type ModeView = CommandResults["connection_mode_view"];

export const VIEW_STORAGE_KEY = "kavex.connection.view.v1";

// The client of the route, else the one remembered, else Codex.
export function chosenClient(route: string, stored: string | null): string {
  const fromRoute = routeQuery(route).get("client");
  if (fromRoute && fromRoute in CLIENT_LABELS) return fromRoute;
  try {
    const remembered = stored ? (JSON.parse(stored) as { client?: unknown }).client : null;
    if (typeof remembered === "string" && remembered in CLIENT_LABELS) return remembered;
  } catch {
    // a damaged stored view counts as none
  }
  return "codex";
}

function storedView(): string | null {
  try {
    return localStorage.getItem(VIEW_STORAGE_KEY);
  } catch {
    return null;
  }
}

function notBuilt(e: unknown): boolean {
  const error = e as ErrorValue | null;
  return !!error && error.code === "INTERNAL" && /is not yet built/.test(error.message);
}

const trimUrl = (s: string) => s.trim().replace(/\/+$/, "").toLowerCase();

export default function AccessPage({
  snap,
  reload,
  route,
  go,
}: {
  snap: Snapshot;
  reload: () => Promise<void>;
  route: string;
  go: (route: string) => void;
}) {
  const client = chosenClient(route, storedView());
  const label = CLIENT_LABELS[client] ?? client;
  const agents = useAgentsCache();
  const agentsView = (useAgentsView().view as AgentsView | null) ?? null;
  const [providers, setProviders] = useState<ProviderEntry[] | null>(null);
  const [providersBuilt, setProvidersBuilt] = useState(true);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [note, setNote] = useState<string | { tone: NoteTone; text: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<"restore" | "stop" | null>(null);
  const [officialOpen, setOfficialOpen] = useState(false);
  const [view, setView] = useState<ModeView | null>(null);
  const [change, setChange] = useState<{ kind: "apply" | "delete" | "restore"; provider: ProviderEntry } | null>(null);
  const [editor, setEditor] = useState<{ editing: ProviderEntry | null } | null>(null);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const sequence = useRef(0);

  useEffect(() => {
    try {
      localStorage.setItem(VIEW_STORAGE_KEY, JSON.stringify({ client, section: "direct" }));
    } catch {
      // storage failures are ignored
    }
  }, [client]);

  // Entering the page or another client starts from nothing; the reload
  // after a change keeps what is shown until the new state is in.
  const load = useCallback(async (fresh: boolean) => {
    const id = ++sequence.current;
    if (fresh) {
      setProviders(null);
      setView(null);
    }
    // Codex and Claude Code switch through their connection mode, the others per provider.
    const modeView = CONNECTION_MODE_CLIENTS.has(client) ? (connectionModes.view(client) as Promise<ModeView>) : Promise.resolve(null);
    try {
      const [list, loadedView] = await Promise.all([
        invoke<ProviderEntry[]>("list_local_providers", { agent: client }).then((l) => l ?? []),
        modeView,
      ]);
      if (id !== sequence.current) return;
      setView(loadedView);
      setProviders(
        list.filter((p) => p.profile.agent === client && !p.profile.name.startsWith("Kavex 本地代理 /")),
      );
      setProvidersBuilt(true);
    } catch (e) {
      if (id !== sequence.current) return;
      setProviders([]);
      if (notBuilt(e)) setProvidersBuilt(false);
      else setError(e as ErrorValue);
    }
  }, [client]);

  useEffect(() => {
    setError(null);
    setNote(null);
    setEditor(null);
    void load(true);
  }, [load, snap.account_subject, snap.settings.issuer]);

  useEffect(() => {
    const reloadList = () => void load(false);
    window.addEventListener("kavex-library-changed", reloadList);
    return () => window.removeEventListener("kavex-library-changed", reloadList);
  }, [load]);

  const afterChange = async () => {
    agents.invalidate();
    await Promise.allSettled([load(false), reload()]);
  };

  const state = snap.settings.agents?.[client === "claude" ? "claude_code" : client] ?? null;
  const binding = state?.connected ? state.applied_binding : null;
  const line = useMemo(
    () => (binding ? snap.site.lines.find((l) => trimUrl(l.base_url) === trimUrl(binding.relay_base_url)) : undefined),
    [binding, snap.site.lines],
  );
  const current = currentProvider(client, providers ?? [], view, binding as Binding | null);
  const added = ADDED_CLIENTS.has(client);
  const statusLabel = pageStatus(client, providers ?? [], view, current, !!binding);
  const statusTone = statusLabel === "外部配置有变更" || statusLabel === "修改待应用" ? "warn" : current || binding ? "ok" : "muted";
  const warnings = [...new Set((providers ?? []).flatMap((p) => p.warnings))];
  // A restore of Codex without connection-mode members is a disconnect: it
  // offers to take the conversations a move to the site changed back too.
  const disconnectsCodex =
    client === "codex" && !(view && view.members.length > 0) && (confirm === "restore" || change?.kind === "restore");
  const offer = useMoveBackOffer(disconnectsCodex);
  // In the move's tone: conversations it left behind are a warning, not a success.
  const disconnect = async () => {
    const report = await runWayBack(offer, "disconnect", client, { name: "恢复接入前配置", done: MODE_RESTORED });
    return { tone: report.tone, text: report.lines.join(" ") };
  };
  const shownNote = typeof note === "string" ? { tone: "ok" as const, text: note } : note;
  const officialOffered = officialSwitchApplies(
    agentsView?.codex_config.model_provider,
    !!snap.settings.connection_modes?.codex,
    snap.settings.agents?.codex?.connected === true,
  );

  // Enabling, deleting and restoring one provider; one at a time.
  const runChange = async (kind: "apply" | "delete" | "restore", p: ProviderEntry, confirmed: boolean) => {
    if (busy) return;
    if (kind === "apply" && !confirmed && (view?.status === "changed" || p.status === "changed" || p.env_conflicts.length > 0)) {
      setChange({ kind, provider: p });
      return;
    }
    if (kind !== "apply" && !confirmed) {
      setChange({ kind, provider: p });
      return;
    }
    setBusy(true);
    setError(null);
    setNote(null);
    setMenuFor(null);
    const req = { id: p.profile.id, expected_revision: p.profile.revision, expected_config: p.config_fingerprint };
    // A restore confirmed over a hand edit of what the switch wrote puts the original back anyway.
    const forced = kind === "restore" && p.status === "changed";
    try {
      if (kind === "apply") {
        if (CONNECTION_MODE_CLIENTS.has(client)) {
          // Its providers are listed only together with its connection-mode view.
          if (!view) return;
          await connectionModes.apply(
            {
              client,
              mode: "direct",
              default_provider: p.profile.id,
              members: [p.profile.id],
              expected_config: view.config_fingerprint,
              expected_state: view.state_fingerprint,
              accept_conflicts: confirmed,
            } as never,
            new CallNote({ name: "启用服务商", done: modeAppliedText("direct") }),
          );
        } else {
          await localProviders.switch(req);
        }
        setNote(added ? "供应商已添加，请在客户端中选择对应模型。" : modeAppliedText("direct"));
      } else if (kind === "delete") {
        await localProviders.delete(p.profile.id, p.profile.revision);
        setNote("配置已删除。");
      } else {
        if (CONNECTION_MODE_CLIENTS.has(client)) {
          if (view && view.members.length > 0)
            await connectionModes.restore(
              {
                client,
                mode: view.mode,
                default_provider: p.profile.id,
                members: view.members,
                expected_config: view.config_fingerprint,
                expected_state: view.state_fingerprint,
                accept_conflicts: true,
              } as never,
              new CallNote({ name: "恢复接入前配置", done: MODE_RESTORED }),
            );
          else {
            setNote(await disconnect());
            return;
          }
        } else {
          await localProviders.restore({ ...req, force: forced });
        }
        setNote(MODE_RESTORED);
      }
    } catch (e) {
      setError(e as ErrorValue);
    } finally {
      setChange(null);
      await afterChange();
      setBusy(false);
    }
  };

  const restore = async () => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      setNote(await disconnect());
    } catch (e) {
      setError(e as ErrorValue);
    } finally {
      setConfirm(null);
      await afterChange();
      setBusy(false);
    }
  };

  const stop = async () => {
    setBusy(true);
    setError(null);
    try {
      setNote(stoppedText(await additionalClients.stopProcesses(client === "codex" ? "codex" : "claude")));
    } catch (e) {
      setError(e as ErrorValue);
    } finally {
      setConfirm(null);
      setBusy(false);
    }
  };

  const connectionMode = CONNECTION_MODE_CLIENTS.has(client);
  return (
    <div className="page access-page">
      <PageHeader
        title="接入配置"
        subtitle="使用平台密钥连接客户端。"
        actions={
          <label className="client-select">
            <span className="form-label">客户端</span>
            <ToolLogo tool={client} size={22} />
            <select
              aria-label="接入客户端"
              value={client}
              disabled={busy}
              onChange={(e) => go(`/keys?client=${e.target.value}&section=direct`)}
            >
              {Object.entries(CLIENT_LABELS).map(([id, text]) => (
                <option key={id} value={id}>
                  {text}
                </option>
              ))}
            </select>
          </label>
        }
      />
      <section className="card access-current" aria-label="当前实际接入">
        <ToolLogo tool={client} size={36} />
        <div className="access-current-text">
          <span className="muted">{view?.mode === "route" ? `${label} · 当前路由模式` : `${label} · 直连`}</span>
          <strong>
            {current
              ? <ClippedName name={current.profile.name} />
              : binding
                ? client === "claude_desktop"
                  ? "历史桌面配置"
                  : `平台直连 · ${line?.display_name ?? binding.relay_base_url}`
                : "尚未应用平台配置"}
          </strong>
          <span className="muted">{current ? current.profile.model : binding ? binding.model : "选择一个配置开始"}</span>
        </div>
        <Pill tone={statusTone}>{statusLabel}</Pill>
      </section>
      {view && view.mode !== "direct" && (
        <Note tone="warn">当前仍在使用历史路由配置。点击服务商的“启用”后才会切换为直连。</Note>
      )}
      <ErrorBanner error={error} />
      {shownNote && <Note tone={shownNote.tone}>{shownNote.text}</Note>}
      {warnings.map((w) => (
        <Note key={w} tone="warn">
          {w}
        </Note>
      ))}
      <div className="access-toolbar">
        {client === "codex" && officialOffered && (
          <button type="button" className="button" disabled={busy} onClick={() => setOfficialOpen(true)}>
            切回官方会员
          </button>
        )}
        {connectionMode && (
          <button type="button" className="button primary" disabled={busy} onClick={() => go(`/tools/${client}/setup`)}>
            配置接入
          </button>
        )}
        {(client === "codex" || client === "claude" || client === "claude_desktop") && (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirm("stop")}>
            {client === "codex" ? "关闭 Codex 进程" : "关闭 Claude 进程"}
          </button>
        )}
        {connectionMode && binding && !current && (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirm("restore")}>
            恢复接入前配置
          </button>
        )}
        <button
          type="button"
          className="button"
          disabled={busy || !snap.signed_in}
          onClick={() => setEditor({ editing: null })}
        >
          ＋ 添加服务商
        </button>
      </div>
      {FURTHER_CLIENTS.has(client) && (
        <AdditionalClientSetup key={client} client={client} label={label} snap={snap} bound={!!binding} onChanged={afterChange} />
      )}
      {!snap.signed_in && (
        <Note>
          登录平台后可添加服务商。{" "}
          <button type="button" className="link" onClick={() => go("/account")}>
            前往账户
          </button>
        </Note>
      )}
      {binding && binding.credential_ref.source !== "local_provider" && (
        <Card title="平台绑定">
          <dl className="facts">
            <div>
              <dt>线路</dt>
              <dd className="mono">{binding.relay_base_url}</dd>
            </div>
            <div>
              <dt>模型</dt>
              <dd>{binding.model}</dd>
            </div>
            <div>
              <dt>密钥</dt>
              <dd>
                {binding.credential_ref.source === "user"
                  ? `平台个人密钥 #${binding.credential_ref.id}`
                  : binding.credential_ref.source === "cli"
                    ? "应用专用密钥"
                    : "导入密钥"}
              </dd>
            </div>
            <div>
              <dt>验证</dt>
              <dd>{binding.verification === "passed" ? "已验证" : "已写入，未验证"}</dd>
            </div>
          </dl>
        </Card>
      )}
      {connectionMode && (
        <ConnectionModePanel key={client} client={client} label={label} snap={snap} view={view} onChanged={afterChange} />
      )}
      {!providersBuilt ? (
        <Note>平台服务商的添加、启用与路由模式尚未在此版本中实现。Codex 与 Claude Code 可通过「配置接入」直接连接平台。</Note>
      ) : providers === null ? (
        <LoadingPlaceholder rows={3} />
      ) : providers.length === 0 ? (
        !binding && (
          <EmptyState title="添加第一组平台接入" description="选择平台个人密钥、线路和模型，保存后即可启用。" />
        )
      ) : (
        <div className="access-providers">
          {providers.map((p) => {
            const isCurrent = current?.profile.id === p.profile.id;
            const card = cardStatus(client, p, isCurrent);
            const platform = p.profile.platform;
            const otherAccount = !!platform && !!snap.account_subject && platform.subject !== snap.account_subject;
            const member = !!view && view.mode !== "direct" && view.members.includes(p.profile.id);
            const canRestore = CONNECTION_MODE_CLIENTS.has(client)
              ? view?.default_provider === p.profile.id
              : !OWN_RESTORE_CLIENTS.has(client) && p.status !== "saved";
            return (
              <section key={p.profile.id} className="card provider-card" aria-label={p.profile.name}>
                <div className="provider-card-head">
                  {platform ? <BrandLogo site={snap.site} variant="mark" /> : <ToolLogo tool={client} size={28} />}
                  <strong className="provider-card-name">
                    <ClippedName name={p.profile.name} />
                  </strong>
                  <Pill tone={card.tone}>{card.label}</Pill>
                </div>
                {platform?.notes && <p className="muted">{platform.notes}</p>}
                <p className="mono provider-card-url">{p.profile.base_url}</p>
                <p className="muted">
                  默认模型 {p.profile.model} · {p.profile.masked_key}
                  {platform ? ` · ${platform.models.length} 个模型` : ""}
                </p>
                {otherAccount && <Note tone="warn">属于其他平台账户，请切回原账户后使用</Note>}
                <div className="provider-card-actions">
                  <button
                    type="button"
                    className="button primary"
                    disabled={busy || providers === null || !p.key_present || isCurrent}
                    onClick={() => void runChange("apply", p, false)}
                  >
                    {isCurrent ? (added ? "已添加" : "使用中") : added ? "添加" : "启用"}
                  </button>
                  {platform && (
                    <button type="button" className="button" disabled={busy} onClick={() => setEditor({ editing: p })}>
                      编辑
                    </button>
                  )}
                  <div className="provider-menu">
                    <button
                      type="button"
                      className="button"
                      aria-label={`更多操作 ${p.profile.name}`}
                      aria-expanded={menuFor === p.profile.id}
                      disabled={busy}
                      onClick={() => setMenuFor(menuFor === p.profile.id ? null : p.profile.id)}
                    >
                      更多
                    </button>
                    {menuFor === p.profile.id && (
                      <div className="provider-menu-items" role="menu">
                        {!p.gateway_id && (
                          <button
                            type="button"
                            role="menuitem"
                            disabled={busy || isCurrent || p.status !== "saved" || member}
                            onClick={() => void runChange("delete", p, false)}
                          >
                            删除配置
                          </button>
                        )}
                        {canRestore && (
                          <button type="button" role="menuitem" disabled={busy} onClick={() => void runChange("restore", p, false)}>
                            恢复接入前配置
                          </button>
                        )}
                      </div>
                    )}
                  </div>
                </div>
              </section>
            );
          })}
        </div>
      )}
      {change && (
        <ConfirmDialog
          title={change.kind === "apply" ? "确认覆盖接入配置" : change.kind === "delete" ? "删除配置" : "恢复接入前配置"}
          confirmLabel={change.kind === "restore" && change.provider.status === "changed" ? "仍然恢复" : undefined}
          danger={change.kind === "delete"}
          busy={busy}
          onClose={() => setChange(null)}
          onConfirm={() => void runChange(change.kind, change.provider, true)}
        >
          <p>
            {change.kind === "apply" ? (
              "客户端配置或环境变量已变化，请确认后应用直连。"
            ) : change.kind === "delete" ? (
              <>
                确认删除「<NameInSentence name={change.provider.profile.name} />」？
              </>
            ) : change.provider.status === "changed" ? (
              <>
                「<NameInSentence name={change.provider.profile.name} />」写入客户端的连接字段已被手动修改。仍然恢复将覆盖这些修改，恢复为接入前的内容。
              </>
            ) : (
              <>
                确认恢复「<NameInSentence name={change.provider.profile.name} />」？
              </>
            )}
          </p>
          {change.kind === "restore" && <MoveBackChoice offer={offer} disabled={busy} />}
        </ConfirmDialog>
      )}
      {editor && (
        <ProviderEditor
          key={`${client}|${snap.settings.issuer}|${snap.account_subject}|${editor.editing?.profile.id ?? "new"}`}
          snap={snap}
          client={client}
          editing={editor.editing}
          onClose={() => setEditor(null)}
          onSaved={afterChange}
          reload={reload}
        />
      )}
      {confirm === "restore" && (
        <Dialog
          title="恢复接入前配置"
          onClose={() => setConfirm(null)}
          footer={
            <>
              <button type="button" className="button" onClick={() => setConfirm(null)}>
                取消
              </button>
              <button type="button" className="button primary" disabled={busy} onClick={() => void restore()}>
                确认
              </button>
            </>
          }
        >
          <p>确认恢复「{label}」？客户端配置中由本应用写入的线路、密钥和模型将恢复为接入前的内容。</p>
          <MoveBackChoice offer={offer} disabled={busy} />
        </Dialog>
      )}
      {confirm === "stop" && (
        <Dialog
          title={client === "codex" ? "关闭 Codex 进程" : "关闭 Claude 进程"}
          onClose={() => setConfirm(null)}
          footer={
            <>
              <button type="button" className="button" onClick={() => setConfirm(null)}>
                取消
              </button>
              <button type="button" className="button danger" disabled={busy} onClick={() => void stop()}>
                关闭进程
              </button>
            </>
          }
        >
          <p>将关闭可识别的客户端及命令行进程，未保存的工作可能丢失。</p>
        </Dialog>
      )}
      {officialOpen && (
        <OfficialSwitchDialog onClose={() => setOfficialOpen(false)} onChanged={() => void afterChange()} />
      )}
    </div>
  );
}

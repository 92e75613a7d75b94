// The access configuration page (/keys): for one client at a time, what the
// client really uses, the providers kept for it, and the way back to the
// client's own configuration. Codex and Claude Code are bound to the platform
// through the setup workflow ("配置接入"); their binding shows here and is
// taken back out with "恢复接入前配置".
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { additionalClients, core } from "../../api/commands";
import { invoke } from "../../ipc/invoke";
import { Card, EmptyState, LoadingPlaceholder, Note, PageHeader, Pill } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { ToolLogo } from "../../components/Logos";
import { CLIENT_LABELS } from "../../core/clients";
import type { ErrorValue } from "../../core/errors";
import { routeQuery } from "../../core/routes";
import type { Snapshot } from "../../core/types";
import { useAgentsCache } from "../../state/AgentsProvider";
import { AdditionalClientSetup, FURTHER_CLIENTS } from "./AdditionalClientSetup";
import "./AccessPage.css";

export const VIEW_STORAGE_KEY = "kavex.connection.view.v1";
const CONNECTION_MODE_CLIENTS = new Set(["codex", "claude"]);
const ADDED_CLIENTS = new Set(["mcode", "copilot", "codebuddy", "zcode", "dsh", "pi", "openclaw", "hermes", "omp"]);

interface ProviderEntry {
  profile: { id: string; agent: string; name: string; base_url: string; model: string; masked_key: string };
  status: string;
}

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
  const [providers, setProviders] = useState<ProviderEntry[] | null>(null);
  const [providersBuilt, setProvidersBuilt] = useState(true);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [confirm, setConfirm] = useState<"restore" | "stop" | null>(null);
  const sequence = useRef(0);

  useEffect(() => {
    try {
      localStorage.setItem(VIEW_STORAGE_KEY, JSON.stringify({ client, section: "direct" }));
    } catch {
      // storage failures are ignored
    }
  }, [client]);

  const load = useCallback(async () => {
    const id = ++sequence.current;
    setProviders(null);
    try {
      const list = (await invoke<ProviderEntry[]>("list_local_providers", { agent: client })) ?? [];
      if (id !== sequence.current) return;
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
    void load();
  }, [load, snap.account_subject, snap.settings.issuer]);

  const afterChange = async () => {
    agents.invalidate();
    await Promise.allSettled([load(), reload()]);
  };

  const state = snap.settings.agents?.[client === "claude" ? "claude_code" : client] ?? null;
  const binding = state?.connected ? state.applied_binding : null;
  const line = useMemo(
    () => (binding ? snap.site.lines.find((l) => trimUrl(l.base_url) === trimUrl(binding.relay_base_url)) : undefined),
    [binding, snap.site.lines],
  );
  const current = providers?.find((p) => p.status === "active" || p.status === "registered") ?? null;
  const added = ADDED_CLIENTS.has(client);
  const inUse = added ? "已添加" : "使用中";
  const changed = providers?.some((p) => p.status === "changed");
  const pending = providers?.some((p) => p.status === "pending");
  const statusLabel = changed
    ? "外部配置有变更"
    : pending
      ? "修改待应用"
      : binding || current
        ? inUse
        : "尚未接入";

  const restore = async () => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      await core.disconnect(client, true);
      setNote("已恢复接入前配置，请重新打开客户端。");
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
      const r = (await additionalClients.stopProcesses(client === "codex" ? "codex" : "claude")) as {
        stopped: number;
        failed: number;
      };
      setNote(
        r.failed > 0
          ? `已请求关闭 ${r.stopped} 个进程，${r.failed} 个进程未能关闭。`
          : r.stopped > 0
            ? `已请求关闭 ${r.stopped} 个客户端进程。`
            : "未找到可识别的客户端进程。",
      );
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
          <span className="muted">{label} · 直连</span>
          <strong>{binding ? `平台直连 · ${line?.display_name ?? binding.relay_base_url}` : current ? current.profile.name : "尚未应用平台配置"}</strong>
          <span className="muted">{binding ? binding.model : current ? current.profile.model : "选择一个配置开始"}</span>
        </div>
        <Pill tone={changed || pending ? "warn" : binding || current ? "ok" : "muted"}>{statusLabel}</Pill>
      </section>
      <ErrorBanner error={error} />
      {note && <Note tone="ok">{note}</Note>}
      <div className="access-toolbar">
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
        {connectionMode && binding && (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirm("restore")}>
            恢复接入前配置
          </button>
        )}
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
      {binding && (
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
          {providers.map((p) => (
            <Card key={p.profile.id} title={p.profile.name} right={<Pill>{p.status === "active" ? inUse : "历史配置"}</Pill>}>
              <p className="mono">{p.profile.base_url}</p>
              <p className="muted">
                默认模型 {p.profile.model} · {p.profile.masked_key}
              </p>
            </Card>
          ))}
        </div>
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
    </div>
  );
}

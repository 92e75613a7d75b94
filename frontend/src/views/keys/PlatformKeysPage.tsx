// 平台密钥: the account's personal keys, its application-specific keys and
// the imported key. No key text is ever shown in full: copying goes through
// the back end straight to the clipboard.
import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import { core, localProviders, userKeyOptions } from "../../api/commands";
import type { MintedKey } from "../../api/generated/commands";
import { Card, EmptyState, LoadingPlaceholder, NameInSentence, Note, PageHeader, Pill, type PillTone } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { isUnanswered, toErrorValue, type ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { GroupChips } from "./GroupPriorityEditor";
import { KeyEditor } from "./KeyEditor";
import { KeyFilterBar } from "./KeyFilterBar";
import {
  affectedBindings,
  editableSubset,
  filterKeys,
  identityKey,
  keyState,
  maskKey,
  NO_FILTER,
  parseGroups,
  quotaText,
  searching,
  STATE_LABELS,
  timeText,
  usabilityReason,
  type KeyFilter,
  type KeyState,
  type ProviderRecord,
  type UserKey,
} from "./keyModel";
import { keyListStore, usePersonalKeyList } from "./usePersonalKeyList";
import "./PlatformKeysPage.css";

type Tab = "user" | "cli" | "external";
type Pending =
  | { kind: "delete" | "status" | "default"; key: UserKey }
  | { kind: "mint" }
  | { kind: "revoke"; key: MintedKey };

const STATE_TONES: Record<KeyState, PillTone> = {
  available: "ok",
  disabled: "muted",
  expired: "warn",
  exhausted: "warn",
  protected: "info",
};

function StatePill({ k }: { k: UserKey }) {
  const state = keyState(k);
  return <Pill tone={STATE_TONES[state]}>{STATE_LABELS[state]}</Pill>;
}

function firstGroups(value: string): string {
  const g = parseGroups(value);
  if (!g.valid) return "历史分组设置待确认";
  if (g.groups.length === 0) return "未指定分组";
  const shown = g.groups.slice(0, 2).join(" → ");
  return g.groups.length > 2 ? `${shown} 另 ${g.groups.length - 2} 组` : shown;
}

export default function PlatformKeysPage({
  snap,
  reload,
  onConfigure,
  personalOnly = false,
}: {
  snap: Snapshot;
  reload: () => Promise<void>;
  onConfigure?: (key: UserKey | null) => void;
  personalOnly?: boolean;
}) {
  const identity = identityKey(snap);
  const [tab, setTab] = useState<Tab>("user");
  const [filter, setFilter] = useState<KeyFilter>(NO_FILTER);
  const [inspected, setInspected] = useState<UserKey | null>(null);
  const [editor, setEditor] = useState<{ keyId: number | null } | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [providers, setProviders] = useState<{ list: ProviderRecord[] | null; loading: boolean; error: ErrorValue | null }>({
    list: null,
    loading: false,
    error: null,
  });
  const [appKeys, setAppKeys] = useState<{ list: MintedKey[]; loading: boolean; loaded: boolean }>({
    list: [],
    loading: false,
    loaded: false,
  });
  const [importing, setImporting] = useState(false);
  const [importText, setImportText] = useState("");
  const alive = useRef(identity);
  alive.current = identity;

  const list = usePersonalKeyList(snap, true, searching(filter));
  const writable = snap.user_key_write_available;
  const quotaPerUnit = Number(snap.settings.quota_per_unit) || 0;

  useEffect(() => {
    setTab("user");
    setFilter(NO_FILTER);
    setInspected(null);
    setEditor(null);
    setPending(null);
    setError(null);
    setMessage(null);
    setImporting(false);
    setImportText("");
    setAppKeys({ list: [], loading: false, loaded: false });
  }, [identity]);

  const loadAppKeys = () => {
    const mine = identity;
    setAppKeys((s) => ({ ...s, loading: true }));
    core
      .listKeys()
      .then((keys) => {
        if (alive.current !== mine) return;
        setAppKeys({ list: keys.map((k) => ({ ...k, masked_key: maskKey(k.masked_key) })), loading: false, loaded: true });
      })
      .catch((e) => {
        if (alive.current !== mine) return;
        setError(toErrorValue(e));
        setAppKeys({ list: [], loading: false, loaded: true });
      });
  };

  useEffect(() => {
    if (tab === "cli" && snap.signed_in && snap.key_minting_available && !appKeys.loaded && !appKeys.loading) loadAppKeys();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab, identity, snap.signed_in, snap.key_minting_available, appKeys.loaded]);

  const loadProviders = () => {
    setProviders({ list: null, loading: true, error: null });
    localProviders
      .list()
      .then((r) => {
        const items = (Array.isArray(r) ? r : ((r as { providers?: unknown[] })?.providers ?? [])) as ProviderRecord[];
        setProviders({ list: items, loading: false, error: null });
      })
      .catch((e) => setProviders({ list: null, loading: false, error: toErrorValue(e) }));
  };

  const ask = (p: Pending) => {
    setError(null);
    setPending(p);
    if (p.kind === "delete" || p.kind === "status") loadProviders();
  };

  const rows = useMemo(
    () => filterKeys(list.data.items, filter, list.page),
    [list.data.items, filter, list.page],
  );
  const pages = Math.max(1, Math.ceil(list.data.total / Math.max(1, list.data.page_size)));
  const isDefault = (k: UserKey) => snap.settings.cli_key_source === "user" && Number(snap.settings.cli_key_id) === k.id;

  const copy = async (k: UserKey) => {
    setError(null);
    setBusy(true);
    try {
      await userKeyOptions.copy(k.id);
      setMessage("密钥已复制到系统剪贴板，请仅粘贴到可信应用。原文未返回界面。");
    } catch (e) {
      setError(toErrorValue(e));
    } finally {
      setBusy(false);
    }
  };

  const confirm = async () => {
    if (!pending) return;
    const mine = identity;
    setBusy(true);
    setError(null);
    const underMark = pending.kind === "delete" || pending.kind === "status";
    const release = underMark ? keyListStore.beginMutation(identity) : null;
    try {
      if (pending.kind === "delete") {
        await core.deleteUserKey(pending.key.id);
        setInspected(null);
      } else if (pending.kind === "status") {
        const fresh = await core.getUserKey(pending.key.id);
        const target = pending.key.status === 1 ? 2 : 1;
        if (fresh.status !== target) {
          await core.updateUserKey(
            { ...editableSubset(fresh), status: target, expected_fingerprint: fresh.editable_fingerprint },
            true,
          );
        }
        setInspected(null);
      } else if (pending.kind === "default") {
        await core.selectUserKey(pending.key.id);
        setMessage("默认密钥已更新。已安装工具的配置没有因此更改。");
      } else if (pending.kind === "mint") {
        await core.mintKey(String(snap.site.product_name ?? snap.site.display_name));
        setMessage("应用专用密钥已创建并设为本机默认。请通过工具配置工作流应用。");
      } else if (pending.kind === "revoke") {
        await core.revokeKey(pending.key.key_id);
      }
      if (alive.current !== mine) return;
      setPending(null);
      await reload();
      if (!underMark) list.refresh();
      if (tab === "cli") loadAppKeys();
    } catch (e) {
      if (alive.current !== mine) return;
      const err = toErrorValue(e);
      setError(err);
      // A mint whose answer was lost may have made the key: the confirmation
      // closes rather than offer a second one, and the list shows what stands.
      if (pending.kind === "mint" && isUnanswered(err)) {
        setPending(null);
        if (tab === "cli") loadAppKeys();
      }
    } finally {
      release?.();
      setBusy(false);
    }
  };

  const doImport = async () => {
    const text = importText.trim();
    setImportText("");
    if (!text) {
      setError({ code: "API_KEY_INVALID", message: "请输入需要验证并导入的密钥。" });
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await core.adoptKey(text);
      setImporting(false);
      setMessage("密钥已由原生服务验证并存入凭据库，仅作为下次配置默认。工具配置尚未修改。");
      await reload();
    } catch (e) {
      setError(toErrorValue(e));
    } finally {
      setBusy(false);
    }
  };

  const signedOut = !snap.signed_in;
  const cannotRead = snap.signed_in && !snap.user_key_read_available;
  const actionsBlocked = list.stale || list.loading;

  const personalTab = (
    <>
      {signedOut ? (
        <EmptyState
          title="登录后管理个人密钥"
          description="账户授权与工具安装相互独立。登录后可以读取、创建并选择自己的密钥。"
          action={
            <button
              type="button"
              className="button primary"
              onClick={() =>
                void core
                  .login("main")
                  .then(reload)
                  .catch((e) => setError(toErrorValue(e)))
              }
            >
              登录账户
            </button>
          }
        />
      ) : cannotRead ? (
        <EmptyState title="当前授权不能读取个人密钥" description="需要受信任原生应用的密钥读取授权。请前往设置检查账户与授权。" />
      ) : (
        <>
          {!writable && <Note tone="warn">当前仅可查看密钥。创建、编辑、复制和选择用于配置需要密钥写入授权。</Note>}
          <KeyFilterBar filter={filter} onChange={setFilter} keys={list.data.items}>
            <span className="muted">
              服务器共 {list.data.total} 条记录 · 第 {list.page} / {pages} 页
            </span>
          </KeyFilterBar>
          {list.stale && <Note tone="warn">刷新失败。已有列表可能过时，请重试；此状态不代表密钥已删除。</Note>}
          {list.loading && list.data.items.length === 0 ? (
            <LoadingPlaceholder rows={4} />
          ) : rows.length === 0 ? (
            list.error ? (
              <EmptyState title="暂时无法读取密钥" description="请重试读取密钥列表。" />
            ) : list.data.total === 0 ? (
              <EmptyState title="暂无个人密钥" description="创建一枚密钥，为工具配置分组与访问限制。" />
            ) : (
              <EmptyState title="本页没有匹配的个人密钥" description="可清除筛选查看其他记录。" />
            )
          ) : (
            <div className="key-table-wrap">
              <table className="key-table">
                <thead>
                  <tr>
                    <th>名称</th>
                    <th>密钥</th>
                    <th>分组优先级</th>
                    <th>剩余额度</th>
                    <th className="key-col-extra">已用</th>
                    <th>状态</th>
                    <th>过期时间</th>
                    <th className="key-col-extra">最近使用</th>
                    <th>操作</th>
                  </tr>
                </thead>
                <tbody>
                  {rows.map((k) => {
                    const reason = usabilityReason(k, writable);
                    return (
                      <tr key={k.id}>
                        <td>
                          <button type="button" className="link" onClick={() => setInspected(k)}>
                            {k.name || "未命名密钥"}
                          </button>
                          {isDefault(k) && <div className="muted small">下次配置默认</div>}
                        </td>
                        <td className="mono">{k.key}</td>
                        <td>{firstGroups(k.group)}</td>
                        <td>{k.unlimited_quota ? "不限额度" : quotaText(k.remain_quota, quotaPerUnit)}</td>
                        <td className="key-col-extra">{quotaText(k.used_quota, quotaPerUnit)}</td>
                        <td>
                          <StatePill k={k} />
                        </td>
                        <td>{timeText(k.expired_time, true)}</td>
                        <td className="key-col-extra">{timeText(k.accessed_time)}</td>
                        <td>
                          <div className="row-actions">
                            <button
                              type="button"
                              className="button small"
                              disabled={!!reason || !onConfigure || actionsBlocked}
                              title={actionsBlocked ? "请先成功刷新密钥列表" : (reason ?? "仅选择本次配置使用的密钥")}
                              onClick={() => onConfigure?.(k)}
                            >
                              用于配置
                            </button>
                            <button
                              type="button"
                              className="button small"
                              disabled={!writable || actionsBlocked}
                              title={actionsBlocked ? "请先成功刷新密钥列表" : undefined}
                              onClick={() => setEditor({ keyId: k.id })}
                            >
                              编辑
                            </button>
                          </div>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          )}
          <div className="key-pager" role="navigation" aria-label="密钥列表分页">
            <span className="muted">
              本页显示 {rows.length} 条{list.updatedAt ? ` · 更新于 ${list.updatedAt}` : ""}
              。搜索会覆盖账户可见的全部密钥；应用受保护记录在「应用专用」中管理。
            </span>
            <span>
              第 {list.page} / {pages} 页
            </span>
            <button type="button" className="button small" disabled={list.page <= 1 || list.loading} onClick={() => list.setPage(list.page - 1)}>
              上一页
            </button>
            <button
              type="button"
              className="button small"
              disabled={list.page >= pages || list.loading}
              onClick={() => list.setPage(list.page + 1)}
            >
              下一页
            </button>
          </div>
        </>
      )}
    </>
  );

  const isDefaultApp = (k: MintedKey) => snap.settings.cli_key_source === "cli" && String(snap.settings.cli_key_id) === String(k.key_id);
  const appTab = (
    <>
      <Note>
        应用专用密钥具有独立的生命周期和应用绑定政策，不能通过个人密钥编辑器修改。创建会更新本机默认凭据，撤销会使正在使用它的客户端失效。
      </Note>
      {!snap.key_minting_available ? (
        <EmptyState title="应用专用密钥暂不可用" description="此能力需要平台开放相应授权。个人密钥与导入密钥可正常使用。" />
      ) : appKeys.loading ? (
        <LoadingPlaceholder rows={3} />
      ) : appKeys.list.length === 0 ? (
        <EmptyState title="暂无应用专用密钥" description="如平台支持，可创建一枚应用专用密钥。" />
      ) : (
        <div className="key-table-wrap">
          <table className="key-table">
            <thead>
              <tr>
                <th>名称</th>
                <th>密钥（遮罩）</th>
                <th>分组策略</th>
                <th>状态</th>
                <th>创建时间</th>
                <th>操作</th>
              </tr>
            </thead>
            <tbody>
              {appKeys.list.map((k) => (
                <tr key={k.key_id}>
                  <td>
                    {k.name}
                    {isDefaultApp(k) && <div className="muted small">下次配置默认</div>}
                  </td>
                  <td className="mono">{k.masked_key}</td>
                  <td>{k.group || "未指定分组"}</td>
                  <td>{k.status === 1 ? "可用" : "不可用"}</td>
                  <td>{timeText(k.created_time)}</td>
                  <td>
                    <button type="button" className="button small danger" onClick={() => ask({ kind: "revoke", key: k })}>
                      撤销
                    </button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </>
  );

  const importedTab = (
    <Card title="由原生凭据库保管">
      <Note>导入密钥只在原生服务中验证和存储。没有授权管理记录时，无法在这里编辑其分组、额度或限制。</Note>
      {snap.settings.cli_key_source === "external" && snap.has_cli_key ? (
        <div className="imported-key">
          <strong>当前导入密钥</strong> <Pill tone="info">下次配置默认</Pill>
          <div className="mono">{maskKey(String(snap.settings.cli_key_masked ?? ""))}</div>
          <p className="muted">使用工具管理中的配置流程选择此凭据，预览后再应用。</p>
        </div>
      ) : (
        <EmptyState
          title="还没有导入的密钥"
          description="粘贴一枚已有密钥，本机服务验证后保存为下次配置的默认凭据。工具配置不会自动改变。"
        />
      )}
      <p className="form-hint">替换默认导入密钥不会自动改写已安装工具，也不会撤销平台上的原密钥。</p>
    </Card>
  );

  const affected =
    pending && (pending.kind === "delete" || pending.kind === "status")
      ? affectedBindings(snap, "user", pending.key.id, providers.list ?? [])
      : pending?.kind === "revoke"
        ? affectedBindings(snap, "cli", pending.key.key_id, [])
        : [];
  const waitingForBindings = (pending?.kind === "delete" || pending?.kind === "status") && (providers.loading || !!providers.error);
  const pendingTitle = !pending
    ? ""
    : pending.kind === "delete"
      ? "确认删除密钥"
      : pending.kind === "status"
        ? pending.key.status === 1
          ? "确认停用密钥"
          : "确认启用密钥"
        : pending.kind === "default"
          ? "设为下次配置的默认密钥"
          : pending.kind === "mint"
            ? "创建应用专用密钥"
            : "确认撤销应用专用密钥";

  return (
    <div className="platform-keys">
      <PageHeader
        title="平台密钥"
        subtitle="用于工具配置的 API 密钥。选择、保存与应用相互独立。"
        actions={
          <>
            <button type="button" className="button" disabled={list.loading} onClick={() => {
              list.refresh();
              if (tab === "cli") loadAppKeys();
            }}>
              刷新
            </button>
            {tab === "user" && (
              <button
                type="button"
                className="button primary"
                disabled={!snap.signed_in || !writable}
                onClick={() => setEditor({ keyId: null })}
              >
                新建密钥
              </button>
            )}
            {tab === "cli" && (
              <button
                type="button"
                className="button primary"
                disabled={!snap.signed_in || !snap.key_minting_available}
                onClick={() => ask({ kind: "mint" })}
              >
                创建应用专用密钥
              </button>
            )}
            {tab === "external" && (
              <button type="button" className="button primary" onClick={() => setImporting(true)}>
                导入密钥
              </button>
            )}
            {!personalOnly && (
              <button type="button" className="button" disabled={!onConfigure} onClick={() => onConfigure?.(null)}>
                配置接入
              </button>
            )}
          </>
        }
      />
      {!personalOnly && (
        <div className="tabs" role="tablist" aria-label="密钥来源">
          {(
            [
              ["user", "个人密钥"],
              ["cli", "应用专用"],
              ["external", "手动导入"],
            ] as [Tab, string][]
          ).map(([id, label]) => (
            <button
              key={id}
              type="button"
              role="tab"
              aria-selected={tab === id}
              className={tab === id ? "tab active" : "tab"}
              onClick={() => {
                setTab(id);
                setError(null);
              }}
            >
              {label}
            </button>
          ))}
        </div>
      )}
      {!pending && <ErrorBanner error={error ?? list.error} />}
      {message && <Note tone="ok">{message}</Note>}
      {tab === "user" || personalOnly ? personalTab : tab === "cli" ? appTab : importedTab}

      {inspected && (
        <Dialog title="密钥详情" variant="drawer" onClose={() => setInspected(null)}>
          <div className="key-detail">
            <h3>
              {inspected.name || "未命名密钥"} <StatePill k={inspected} />
            </h3>
            <div className="mono">{inspected.key}</div>
            <div>
              分组优先级 <GroupChips value={inspected.group} />
            </div>
            <dl>
              <dt>跨分组重试</dt>
              <dd>{inspected.cross_group_retry ? "已启用" : "未启用"}</dd>
              <dt>剩余额度</dt>
              <dd>{inspected.unlimited_quota ? "不限额度" : quotaText(inspected.remain_quota, quotaPerUnit)}</dd>
              <dt>已用额度</dt>
              <dd>{quotaText(inspected.used_quota, quotaPerUnit)}</dd>
              <dt>创建时间</dt>
              <dd>{timeText(inspected.created_time)}</dd>
              <dt>过期时间</dt>
              <dd>{timeText(inspected.expired_time, true)}</dd>
              <dt>最近使用</dt>
              <dd>{timeText(inspected.accessed_time)}</dd>
              <dt>模型限制</dt>
              <dd>
                {inspected.model_limits_enabled ? inspected.model_limits || "已启用，未返回模型列表" : "未启用"}
              </dd>
              <dt>允许的 IP</dt>
              <dd>{inspected.allow_ips || "未设置"}</dd>
            </dl>
            {inspected.unlimited_quota && <p className="muted">不限额度仍受账户余额及平台政策限制。</p>}
            {keyState(inspected) !== "available" && (
              <Note tone="warn">{STATE_LABELS[keyState(inspected)]}，不能用于新的配置操作。</Note>
            )}
            <p className="muted">默认密钥只用于下次配置预选，不代表已应用到工具。</p>
            <ErrorBanner error={error} />
            {message && <Note tone="ok">{message}</Note>}
            <div className="detail-actions">
              {(() => {
                const reason = usabilityReason(inspected, writable);
                return (
                  <>
                    <button type="button" className="button" disabled={!!reason || !onConfigure} onClick={() => onConfigure?.(inspected)}>
                      配置接入
                    </button>
                    <button type="button" className="button" disabled={!!reason || busy} title={reason ?? undefined} onClick={() => void copy(inspected)}>
                      复制密钥
                    </button>
                    <button type="button" className="button" disabled={!writable} onClick={() => setEditor({ keyId: inspected.id })}>
                      编辑
                    </button>
                    <button type="button" className="button" disabled={!!reason} onClick={() => ask({ kind: "default", key: inspected })}>
                      设为默认
                    </button>
                    <button type="button" className="button" disabled={!writable} onClick={() => ask({ kind: "status", key: inspected })}>
                      {inspected.status === 1 ? "停用" : "启用"}
                    </button>
                    <button type="button" className="button danger" disabled={!writable} onClick={() => ask({ kind: "delete", key: inspected })}>
                      删除
                    </button>
                  </>
                );
              })()}
            </div>
          </div>
        </Dialog>
      )}

      {editor && (
        <KeyEditor
          snap={snap}
          keyId={editor.keyId}
          onClose={() => setEditor(null)}
          onSaved={(k) => {
            setEditor(null);
            setInspected((cur) => (cur && cur.id === k.id ? k : cur));
            setMessage("密钥已保存；工具配置仍需单独确认并应用。");
          }}
        />
      )}

      {pending && (
        <ConfirmDialog
          title={pendingTitle}
          danger={pending.kind === "delete" || pending.kind === "revoke"}
          confirmLabel={pending.kind === "default" ? "设为默认" : "确认操作"}
          busy={busy || waitingForBindings}
          onConfirm={() => void confirm()}
          onClose={() => !busy && setPending(null)}
        >
          {pending.kind === "default" || pending.kind === "mint" ? (
            <p>此操作会更新本机默认凭据，仅用于下次配置预选。已安装工具不会自动切换。</p>
          ) : (
            <>
              <p>此更改会影响所有使用该密钥的客户端。删除、撤销或停用后，其他客户端可能无法继续请求；本机配置文件不会自动移除。</p>
              {providers.loading ? (
                <LoadingPlaceholder rows={1} />
              ) : providers.error ? (
                <>
                  <ErrorBanner error={providers.error} />
                  <button type="button" className="button small" onClick={loadProviders}>
                    重新读取受影响配置
                  </button>
                </>
              ) : (
                <p>
                  已确认的本机绑定：
                  {affected.length
                    ? affected.map((b, i) => (
                        <Fragment key={i}>
                          {i > 0 && "、"}
                          {b.provider ? (
                            <>
                              服务商「<NameInSentence name={b.name} />」
                            </>
                          ) : (
                            b.name
                          )}
                        </Fragment>
                      ))
                    : "暂无可确认的绑定；仍可能被其他客户端使用。"}
                </p>
              )}
              {pending.kind === "delete" && isDefault(pending.key) && (
                <Note tone="warn">此密钥是当前本机默认密钥，删除后需要重新选择。</Note>
              )}
            </>
          )}
          <ErrorBanner error={error} />
        </ConfirmDialog>
      )}

      {importing && (
        <Dialog
          title="验证并导入密钥"
          description="导入会更新本机默认凭据，不会自动应用到工具。"
          busy={busy}
          onClose={() => {
            setImportText("");
            setImporting(false);
          }}
          footer={
            <>
              <button type="button" className="button" disabled={busy} onClick={() => {
                setImportText("");
                setImporting(false);
              }}>
                取消
              </button>
              <button type="button" className="button primary" disabled={busy} onClick={() => void doImport()}>
                {busy ? "正在验证…" : "验证并导入"}
              </button>
            </>
          }
        >
          <label className="form-field">
            <span className="form-label">API 密钥</span>
            <input
              type="password"
              autoComplete="off"
              spellCheck={false}
              placeholder="请输入平台密钥"
              value={importText}
              onChange={(e) => setImportText(e.target.value)}
            />
          </label>
          <p className="form-hint">此输入仅用于一次原生验证，不保存到浏览器或表单缓存。关闭或提交后清空输入。</p>
          <ErrorBanner error={error} />
        </Dialog>
      )}
    </div>
  );
}

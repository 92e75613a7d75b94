// The account page (余额与用量): balance with its band, cumulative usage,
// analytics of a chosen period, the top-up link and the low-balance threshold;
// signed out, the browser sign-in with its entry selector.
import { useEffect, useRef, useState } from "react";
import { core } from "../../api/commands";
import { Card, EmptyState, FormField, Note, PageHeader, Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import {
  BAND_TEXT,
  isBand,
  PERIODS,
  SIGN_IN_ENTRIES,
  THRESHOLD_INVALID,
  analyticsHint,
  formatCount,
  formatRate,
  parseThreshold,
  showsEntrySelector,
  thresholdField,
  usageLabels,
  type AccountAnalytics,
  type Period,
} from "../../core/account";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatMoney, formatTime } from "../../core/format";
import type { Snapshot } from "../../core/types";
import { useAccountSync } from "../../state/AccountSync";
import { useSnapshot } from "../../state/SnapshotProvider";
import { useHashRoute } from "../../frame/useRoute";
import { AccountSyncStatus } from "./AccountSyncStatus";
import { useAnalytics } from "./useAnalytics";

type Operation = "login" | "logout" | "topup" | "threshold" | null;

function pageError(e: unknown): ErrorValue {
  if (e instanceof Error) return { code: "", message: e.message };
  return toErrorValue(e);
}

export function SignInEntrySelector({
  issuer,
  value,
  onChange,
  disabled = false,
}: {
  issuer: string | null | undefined;
  value: string;
  onChange: (route: string) => void;
  disabled?: boolean;
}) {
  if (!showsEntrySelector(issuer)) return null;
  return (
    <FormField
      label="浏览器登录入口"
      hint="登录、令牌交换和账户请求使用所选入口。切换入口会重新开始授权；登录后需要在设置中重新授权以更换线路。"
    >
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {SIGN_IN_ENTRIES.map((entry) => (
          <option key={entry.id} value={entry.id}>
            {entry.label} · {entry.host}
          </option>
        ))}
      </select>
    </FormField>
  );
}

// Tokens, requests and cache of the period as proportional bars.
function AnalyticsChart({ data }: { data: AccountAnalytics }) {
  const rows = [
    { label: "Token", parts: [
      { name: "输入", value: data.input_tokens, tone: "a" },
      { name: "输出", value: data.output_tokens, tone: "b" },
    ] },
    { label: "请求", parts: [
      { name: "成功", value: data.successful_requests, tone: "ok" },
      { name: "失败", value: data.failed_requests, tone: "danger" },
    ] },
    { label: "缓存", parts: [
      { name: "缓存读取", value: data.cached_input_tokens, tone: "a" },
      { name: "未命中输入", value: Math.max(0, data.input_tokens - data.cached_input_tokens), tone: "muted" },
    ] },
  ];
  const summary = rows
    .map((r) => `${r.label}：${r.parts.map((p) => `${p.name} ${formatCount(p.value)}`).join("，")}`)
    .join("；");
  return (
    <div className="analytics-chart" role="img" aria-label={`用量统计图：${summary}`}>
      {rows.map((row) => {
        const total = row.parts.reduce((n, p) => n + p.value, 0);
        return (
          <div className="chart-row" key={row.label}>
            <span className="chart-label">{row.label}</span>
            <div className="chart-bar">
              {row.parts.map((p) => (
                <span
                  key={p.name}
                  className={`chart-part chart-${p.tone}`}
                  style={{ flexGrow: total > 0 ? p.value : 0 }}
                  title={`${p.name} ${formatCount(p.value)}`}
                />
              ))}
            </div>
            <span className="chart-legend">
              {row.parts.map((p) => `${p.name} ${formatCount(p.value)}`).join(" · ")}
            </span>
          </div>
        );
      })}
    </div>
  );
}

function AnalyticsSection({ snap }: { snap: Snapshot }) {
  const [period, setPeriod] = useState<Period>("7d");
  const analytics = useAnalytics(snap, period);
  const data = analytics.data;
  const loading = analytics.busy && !data;
  const periodLabel = PERIODS.find((p) => p.id === period)?.label ?? period;
  const hint = analytics.error ? analyticsHint(analytics.error.code) : null;
  const requestHint = data
    ? data.total_requests > 0
      ? `成功 ${formatCount(data.successful_requests)} · 失败 ${formatCount(data.failed_requests)}`
      : "所选时段暂无请求"
    : loading
      ? "正在获取统计…"
      : "暂无数据";
  const cacheHint = data
    ? data.input_tokens > 0
      ? `缓存读取 ${formatCount(data.cached_input_tokens)} Token`
      : "所选时段暂无输入 Token"
    : loading
      ? "正在获取统计…"
      : "暂无数据";
  return (
    <Card
      title="用量统计"
      right={
        <div className="analytics-controls">
          <label>
            <span className="visually-hidden">统计时间范围</span>
            <select aria-label="统计时间范围" value={period} onChange={(e) => setPeriod(e.target.value as Period)}>
              {PERIODS.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.label}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="button" disabled={analytics.busy} onClick={() => void analytics.refresh()}>
            刷新统计
          </button>
        </div>
      }
    >
      <p className="section-caption">所选时段账户统计</p>
      <div className="stat-grid">
        <div className="stat" title="平台所选时段成功调用的 Token 统计；输入包含缓存读取和写入。">
          <span className="stat-label">Token 用量</span>
          <strong className="stat-value">{formatCount(data?.total_tokens)}</strong>
          <span className="stat-hint">
            {data ? `输入 ${formatCount(data.input_tokens)} · 输出 ${formatCount(data.output_tokens)}` : loading ? "正在获取统计…" : "暂无数据"}
          </span>
        </div>
        <div
          className="stat"
          title={
            data && data.total_requests > 0
              ? `成功 ${formatCount(data.successful_requests)} 次 · 失败 ${formatCount(data.failed_requests)} 次 · 共 ${formatCount(data.total_requests)} 次`
              : "暂无请求统计"
          }
        >
          <span className="stat-label">调用成功率</span>
          <strong className="stat-value">{formatRate(data?.success_rate)}</strong>
          <span className="stat-hint">{requestHint}</span>
        </div>
        <div
          className="stat"
          title={
            data && data.input_tokens > 0
              ? `缓存读取 ${formatCount(data.cached_input_tokens)} Token ÷ 总输入 ${formatCount(data.input_tokens)} Token（包含缓存写入 ${formatCount(data.cache_write_tokens)}）`
              : "暂无缓存统计"
          }
        >
          <span className="stat-label">缓存命中率</span>
          <strong className="stat-value">{formatRate(data?.cache_hit_rate)}</strong>
          <span className="stat-hint">{cacheHint}</span>
        </div>
      </div>
      {data && <AnalyticsChart data={data} />}
      <p className="form-hint">
        {periodLabel} · 当前账户全部密钥 · 按本机时区统计
        {data ? ` · 更新于 ${formatTime(data.generated_at)}` : ""}
      </p>
      {analytics.stale && <Note tone="warn">统计待更新，当前显示该时段上次成功获取的数据。</Note>}
      {hint && <Note tone="warn">{hint}</Note>}
      <ErrorBanner error={analytics.error} />
    </Card>
  );
}

function ThresholdRow({ snap, reload }: { snap: Snapshot; reload: () => Promise<void> }) {
  const notify = (snap.settings.notify ?? {}) as { threshold_raw_units?: number; enabled?: boolean };
  const initial = thresholdField(notify.threshold_raw_units, snap.settings.quota_per_unit);
  const [value, setValue] = useState(initial);
  const [fieldError, setFieldError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  useEffect(() => {
    setValue(initial);
  }, [initial]);
  const save = async () => {
    const usd = parseThreshold(value);
    if (usd === null) {
      setFieldError(THRESHOLD_INVALID);
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await core.updateSettings({ threshold_usd: usd });
      await reload();
      setSaved(true);
    } catch (e) {
      setError(pageError(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Card title="余额提醒">
      <div className="threshold-row">
        <FormField label="余额低于此值时通知" error={fieldError}>
          <input
            type="number"
            min={0}
            step={0.01}
            value={value}
            onChange={(e) => {
              setValue(e.target.value);
              setFieldError(null);
              setSaved(false);
            }}
          />
        </FormField>
        <button type="button" className="button primary" disabled={busy} onClick={() => void save()}>
          保存
        </button>
      </div>
      {saved && <Note tone="ok">提醒金额已保存。</Note>}
      {notify.enabled === false && (
        <Note tone="warn">
          余额提醒当前已关闭。 <a href="#/settings">前往设置开启</a>
        </Note>
      )}
      <ErrorBanner error={error} />
    </Card>
  );
}

export default function AccountPage() {
  const { snap, reload } = useSnapshot();
  const sync = useAccountSync();
  const [, go] = useHashRoute();
  const [operation, setOperation] = useState<Operation>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [entry, setEntry] = useState("main");
  const identity = useRef(sync.identity);
  useEffect(() => {
    if (identity.current !== sync.identity) setError(null);
    identity.current = sync.identity;
  }, [sync.identity]);
  // The first paint that shows an account, for the page's timing.
  const painted = useRef(false);
  const hasAccount = !!sync.account;
  useEffect(() => {
    performance.mark("kavex:account-page-mounted");
  }, []);
  useEffect(() => {
    if (!hasAccount || painted.current) return;
    painted.current = true;
    requestAnimationFrame(() => performance.mark("kavex:account-painted"));
  }, [hasAccount]);
  if (!snap) return null;

  const run = async (op: Operation, work: () => Promise<unknown>) => {
    if (operation) return;
    setOperation(op);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(pageError(e));
    } finally {
      setOperation(null);
    }
  };
  const siteTitle = snap.site.display_name;
  const who = snap.display_name || snap.username || "当前账户";
  const account = sync.account;
  const labels = usageLabels(account?.usage ?? null);
  const unit = account?.quota_per_unit ?? 0;
  const usageValue = account?.usage && unit > 0 ? formatMoney(account.usage.total_quota_used / unit) : "—";
  const bandTone = !account ? "muted" : account.band === "healthy" ? "ok" : account.band === "warn" ? "warn" : "danger";

  const header = (
    <PageHeader
      title="余额与用量"
      subtitle={sync.signedIn ? `${siteTitle} · ${who}` : siteTitle}
      actions={
        <>
          {/* Straight to the key page: the access configuration page at /keys has no key management of its own yet. */}
          <button type="button" className="button" onClick={() => go("/keys/legacy")}>
            管理密钥
          </button>
          <button
            type="button"
            className="button"
            disabled={sync.busy || !sync.signedIn}
            onClick={() => void Promise.all([sync.refresh(), reload()])}
          >
            刷新状态
          </button>
          {sync.signedIn ? (
            <button type="button" className="button" disabled={!!operation} onClick={() => void run("logout", async () => { await core.logout(); await reload(); })}>
              退出
            </button>
          ) : (
            <button type="button" className="button primary" disabled={!!operation} onClick={() => void run("login", async () => { await core.login(entry); await reload(); })}>
              登录
            </button>
          )}
        </>
      }
    />
  );

  if (!sync.signedIn) {
    return (
      <div className="page account-page">
        {header}
        <ErrorBanner error={error} />
        <EmptyState
          title="尚未登录"
          description={`登录 ${siteTitle} 账户，自动同步余额与用量，一键连接 Codex App 和 Claude Code。`}
          action={
            <div className="sign-in-box">
              <SignInEntrySelector issuer={snap.settings.issuer} value={entry} onChange={setEntry} disabled={!!operation} />
              <button
                type="button"
                className="button primary"
                disabled={!!operation}
                onClick={() => void run("login", async () => { await core.login(entry); await reload(); })}
              >
                使用系统浏览器登录
              </button>
            </div>
          }
        />
      </div>
    );
  }

  return (
    <div className="page account-page">
      {header}
      <AccountSyncStatus sync={sync} />
      <ErrorBanner error={error} />
      {sync.error?.code === "TOKEN_EXCHANGE_FAILED" ? (
        <Note tone="warn">
          账户刷新未完成。请到设置页重新授权；现有本地账户记录会保留。 <a href="#/settings">重新授权</a>
        </Note>
      ) : (
        <ErrorBanner error={sync.error} />
      )}
      <div className="account-cards">
        <Card title="可用余额">
          <div className="balance-value" data-testid="balance">
            {account ? formatMoney(account.usd) : sync.busy ? (
              <>
                <Spinner /> 正在获取
              </>
            ) : (
              "—"
            )}
          </div>
          <p className="band-line">
            <span className={`band-dot band-${bandTone}`} aria-hidden="true" />
            {account ? (account.quota.unlimited ? "不限额度" : isBand(account.band) ? BAND_TEXT[account.band] : "—") : "—"}
            {" · 额度以平台实时结算为准"}
          </p>
        </Card>
        <Card title={labels.amount}>
          <div className="balance-value">{usageValue}</div>
          <p className="form-hint">
            {sync.usageStale ? (account?.usage ? "用量待更新 · 保留上次数据" : "平台暂未返回用量数据") : labels.note}
          </p>
          {sync.usageStale && sync.usageUpdatedAt && (
            <p className="form-hint">用量上次更新于 {formatTime(sync.usageUpdatedAt)}；余额与用量分别同步。</p>
          )}
        </Card>
      </div>
      <AnalyticsSection snap={snap} />
      <Card title="在线充值">
        {sync.topupState === "idle" && (
          <p>前往 {siteTitle} 官方收银台选择金额和支付方式，返回后自动更新余额。</p>
        )}
        {sync.topupState === "opened" && (
          <Note>已打开官方充值页面。完成支付后返回客户端，余额将自动刷新。</Note>
        )}
        {sync.topupState === "returned" && <Note tone="ok">余额已重新查询，到账情况以平台记录为准。</Note>}
        <div className="card-actions">
          <button type="button" className="button primary" disabled={!!operation} onClick={() => void run("topup", sync.openTopup)}>
            在线充值
          </button>
          {sync.topupState === "opened" && (
            <button type="button" className="button" onClick={() => void sync.refresh()}>
              立即查询余额
            </button>
          )}
        </div>
      </Card>
      <ThresholdRow snap={snap} reload={reload} />
    </div>
  );
}

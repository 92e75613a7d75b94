// The settings view (/settings): the program's own preferences, the platform
// account, the official subscription accounts, the resource backup, local
// routing, provider balances, and a folded advanced section
// with key permissions, the notification test, the managed files and the full
// recovery. One named operation runs at a time; results of an operation
// started under another account identity are dropped.
import { useEffect, useId, useRef, useState } from "react";
import { core, localProviders as providers } from "../../api/commands";
import { Card, ClippedName, LoadingPlaceholder, Note, PageHeader, type NoteTone } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { useSignIn } from "../../components/SignIn";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatTime } from "../../core/format";
import { appTitle } from "../../core/site";
import type { Snapshot } from "../../core/types";
import { useAgentsCache } from "../../state/AgentsProvider";
import { SignInEntrySelector } from "../account/AccountPage";
import { MoveBackChoice, runWayBack, useMoveBackOffer } from "../wayback/MoveBackChoice";
import { OfficialAccountsCard } from "./OfficialAccountsPanel";
import { CloudBackupCard } from "./CloudBackupPanel";
import { ResourceBackupCard } from "./ResourceBackupPanel";
import { defaultKeyText, hasOfficialBalance, themeChoice, viewIdentity, type ThemeChoice } from "./settingsModel";
import "./SettingsPage.css";

type Operation = "appearance" | "startup" | "tray" | "notification" | "login" | "logout" | "recovery" | "test" | "path";
type Confirming = "logout" | "recovery" | null;

interface Props {
  snap: Snapshot;
  reload: () => Promise<unknown>;
  go: (route: string) => void;
}

const THEMES: Array<[ThemeChoice, string]> = [
  ["light", "浅色"],
  ["dark", "深色"],
  ["system", "跟随系统"],
];

export default function SettingsPage({ snap, reload, go }: Props) {
  const identity = viewIdentity(snap);
  const identityRef = useRef(identity);
  identityRef.current = identity;
  const [operation, setOperation] = useState<Operation | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<Confirming>(null);
  const [recovered, setRecovered] = useState<{ tone: NoteTone; lines: string[] } | null>(null);
  const [entry, setEntry] = useState("main");
  const [balanceOpen, setBalanceOpen] = useState(false);
  const alive = useRef(true);
  const agents = useAgentsCache();
  const { login } = useSignIn();
  useEffect(() => () => void (alive.current = false), []);

  // Another account: nothing of the old one stays on screen.
  useEffect(() => {
    setError(null);
    setMessage(null);
    setConfirming(null);
  }, [identity]);

  const runOperation = async (name: Operation, work: () => Promise<string | null>) => {
    if (operation) return;
    const started = identityRef.current;
    setOperation(name);
    setError(null);
    setMessage(null);
    try {
      const done = await work();
      if (alive.current && identityRef.current === started && done) setMessage(done);
    } catch (e) {
      if (alive.current && identityRef.current === started) setError(toErrorValue(e));
    } finally {
      if (alive.current) setOperation(null);
    }
  };

  const savePreference = (name: Operation, patch: Record<string, unknown>) =>
    runOperation(name, async () => {
      await core.updateSettings(patch as never);
      await reload();
      return "设置已保存。";
    });

  const signIn = () =>
    runOperation("login", async () => {
      await login(entry);
      return "已打开系统浏览器，请完成登录与授权。";
    });

  const logout = () =>
    runOperation("logout", async () => {
      await core.logout();
      setConfirming(null);
      await reload();
      return "已退出当前账户。";
    });

  const offer = useMoveBackOffer(confirming === "recovery");
  const recover = () =>
    runOperation("recovery", async () => {
      const report = await runWayBack(offer, "uninstall", "codex", {
        name: "恢复配置并清理受管安装",
        done: "本次恢复与清理已完成。",
      });
      agents.invalidate();
      // Conversations the move back left behind make the report a warning, not a success.
      const tone = report.tone;
      setRecovered({ tone, lines: tone === "ok" ? report.lines.slice(1) : report.lines });
      setConfirming(null);
      void managedFiles.reload();
      await reload();
      return tone === "ok" ? report.lines[0] : null;
    });

  const testNotification = () =>
    runOperation("test", async () => {
      await core.testNotification();
      return "已请求发送测试通知；显示结果取决于系统通知权限。";
    });

  const openPath = (path: string) =>
    runOperation("path", async () => {
      await core.openPath(path);
      return null;
    });

  const managedFiles = useManagedFiles(identity);
  const busy = operation !== null;
  const theme = themeChoice(snap.settings?.theme);
  const siteName = snap.site?.display_name || appTitle(snap.site);
  // The program's one name, as the window's title and its status bar say it.
  const programName = appTitle(snap.site);
  const missingPermission = !snap.user_key_read_available || !snap.user_key_write_available || !snap.key_minting_available;

  return (
    <div className="page settings-view">
      <PageHeader title="设置" />
      <ErrorBanner error={error} />
      {message && (
        <Note tone="ok">
          <span role="status">{message}</span>
        </Note>
      )}

      <Card title="偏好设置">
        <div className="settings-rows">
          <div className="settings-row">
            <span>外观</span>
            <div className="segmented" role="group" aria-label="外观">
              {THEMES.map(([value, label]) => (
                <button
                  key={value}
                  type="button"
                  className="button"
                  aria-pressed={theme === value}
                  disabled={busy}
                  onClick={() => theme !== value && void savePreference("appearance", { theme: value })}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
          <Toggle
            label="登录系统时启动"
            checked={!!snap.settings?.autostart}
            disabled={busy}
            onChange={(on) => void savePreference("startup", { autostart: on })}
          />
          <Toggle
            label="关闭窗口后保留在托盘"
            checked={!!snap.settings?.close_to_tray}
            disabled={busy}
            onChange={(on) => void savePreference("tray", { close_to_tray: on })}
            hint={snap.tray_shown === false ? NO_TRAY : undefined}
          />
          <Toggle
            label="余额不足时发送系统通知"
            checked={!!snap.settings?.notify?.enabled}
            disabled={busy}
            onChange={(on) => void savePreference("notification", { notify_enabled: on })}
          />
          <div className="settings-row">
            <span>版本</span>
            <span className="selectable">
              {programName} {snap.version}
            </span>
          </div>
        </div>
        {snap.vault_backend === "file" && (
          <Note tone="warn">系统凭据库当前不可用，已回退到仅当前用户可访问的本地文件。该文件不提供系统凭据库的加密保护。</Note>
        )}
      </Card>

      <Card title={snap.signed_in ? snap.display_name || snap.username || "当前账户" : `登录 ${siteName}`}>
        <p className="form-hint">{snap.signed_in ? siteName : "登录后查看余额和使用量"}</p>
        {snap.signed_in ? (
          <button type="button" className="button" disabled={busy} onClick={() => setConfirming("logout")}>
            退出登录
          </button>
        ) : (
          <>
            <SignInEntrySelector issuer={snap.settings?.issuer} value={entry} onChange={setEntry} disabled={busy} />
            <button type="button" className="button primary" disabled={busy} onClick={() => void signIn()}>
              {operation === "login" ? "正在打开浏览器…" : "使用浏览器登录"}
            </button>
          </>
        )}
      </Card>

      <OfficialAccountsCard />

      <ResourceBackupCard reload={reload} openLibrary={() => go("/tools/resources")} />

      <CloudBackupCard />

      <Card title="本地代理与路由">
        <p>统一在接入配置中管理备用队列、代理启停和用量。</p>
        <button type="button" className="button" onClick={() => go("/keys?section=routes&panel=proxy")}>
          管理本地路由
        </button>
      </Card>

      <Card title="服务商余额">
        <p>手动查询 DeepSeek、阶跃星辰、硅基流动、OpenRouter 和 Novita 的官方余额接口，分币种展示。</p>
        <button type="button" className="button" onClick={() => setBalanceOpen(true)}>
          查看服务商余额
        </button>
      </Card>

      <details className="card settings-advanced" onToggle={(e) => (e.target as HTMLDetailsElement).open && managedFiles.open()}>
        <summary>
          <strong>高级设置</strong> <span className="form-hint">权限、通知与诊断恢复</span>
        </summary>

        <section className="settings-section">
          <h3>账户与授权</h3>
          <dl className="settings-facts">
            <dt>读取个人密钥</dt>
            <dd>{snap.user_key_read_available ? "已授权" : "未授权"}</dd>
            <dt>创建与编辑个人密钥</dt>
            <dd>{snap.user_key_write_available ? "已授权" : "未授权"}</dd>
            <dt>专用密钥签发</dt>
            <dd>{snap.key_minting_available ? "可用" : "不可用"}</dd>
            <dt>默认密钥</dt>
            <dd className="selectable">{defaultKeyText(snap)}</dd>
            <dt>凭据存储</dt>
            <dd>{snap.vault_backend === "file" ? "受限权限本地文件" : "系统密钥库"}</dd>
          </dl>
          {snap.signed_in && missingPermission && (
            <Note tone="warn">部分密钥权限尚未授权。重新授权会在系统浏览器中展示申请内容；可用权限仍由站点决定。</Note>
          )}
          <div className="button-row">
            {snap.signed_in && (
              <button type="button" className="button" disabled={busy} onClick={() => void signIn()}>
                {operation === "login" ? "正在打开浏览器…" : "重新授权"}
              </button>
            )}
            <button type="button" className="button ghost" onClick={() => go("/keys")}>
              管理密钥 →
            </button>
          </div>
        </section>

        <section className="settings-section">
          <h3>余额提醒</h3>
          <div className="button-row">
            <button type="button" className="button" disabled={busy} onClick={() => void testNotification()}>
              {operation === "test" ? "正在发送…" : "发送测试通知"}
            </button>
            <button type="button" className="button ghost" onClick={() => go("/account")}>
              设置提醒金额 →
            </button>
          </div>
          {snap.settings?.notify?.last_notified_at && (
            <p className="form-hint">上次提醒：{formatTime(snap.settings.notify.last_notified_at)}</p>
          )}
        </section>

        <section className="settings-section">
          <div className="settings-row">
            <h3>本机受管文件</h3>
            <button
              type="button"
              className="button ghost"
              disabled={busy || (managedFiles.loading && managedFiles.paths === null)}
              onClick={() => void managedFiles.reload()}
            >
              重新检测
            </button>
          </div>
          {managedFiles.error ? (
            <ErrorBanner error={managedFiles.error} />
          ) : managedFiles.paths === null ? (
            <LoadingPlaceholder rows={3} />
          ) : managedFiles.paths.length === 0 ? (
            <p className="form-hint">尚无受管文件。</p>
          ) : (
            <ul className="managed-files">
              {managedFiles.paths.map((path) => (
                <li key={path}>
                  <button type="button" className="link-button selectable" disabled={busy} onClick={() => void openPath(path)}>
                    {path}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>

        <section className="settings-section">
          <h3>诊断与维护</h3>
          <button type="button" className="button" onClick={() => go("/maintenance")}>
            诊断与维护
          </button>
          <p>恢复 Codex 与 Claude Code 的原始配置，并删除本机凭据。服务器上的密钥不受影响。</p>
          <div className="button-row">
            <button type="button" className="button" onClick={() => go("/tools")}>
              按工具恢复原始配置
            </button>
            <button type="button" className="button danger" disabled={busy} onClick={() => setConfirming("recovery")}>
              恢复配置并清理受管安装
            </button>
          </div>
          {recovered && (
            <Note tone={recovered.tone}>
              <ul className="recovery-result">
                {recovered.lines.map((line, i) => (
                  <li key={i}>{line}</li>
                ))}
              </ul>
            </Note>
          )}
        </section>
      </details>

      {confirming === "logout" && (
        <ConfirmDialog
          title="退出当前账户？"
          variant="compact"
          confirmLabel="退出登录"
          danger
          busy={operation === "logout"}
          onClose={() => setConfirming(null)}
          onConfirm={() => void logout()}
        >
          <p>将结束本应用的账户登录会话。已经写入工具的配置和密钥会保留；如需撤销接入，请先在编程工具中恢复原始配置。</p>
          <ErrorBanner error={error} />
        </ConfirmDialog>
      )}
      {confirming === "recovery" && (
        <ConfirmDialog
          title="恢复配置并清理受管安装？"
          confirmLabel="确认恢复并清理"
          danger
          busy={operation === "recovery"}
          onClose={() => setConfirming(null)}
          onConfirm={() => void recover()}
        >
          <p>此操作会影响所有由 {siteName} 管理的工具，请先关闭正在使用这些配置的工具。</p>
          <ul>
            <li>恢复 Codex 原始配置与认证文件，撤销 Claude Code 的受管环境配置。</li>
            <li>清理本应用添加的路径项及可确认归属的安装程序；保留已被修改的程序文件。</li>
            <li>清除本应用保存的默认密钥、工具凭据绑定和账户登录会话。</li>
          </ul>
          <Note tone="warn">此操作不会吊销服务端密钥。如需让其他客户端也停止使用密钥，请在密钥页面中单独禁用或删除。</Note>
          <MoveBackChoice offer={offer} disabled={operation === "recovery"} />
          <ErrorBanner error={error} />
        </ConfirmDialog>
      )}
      {balanceOpen && <BalanceDialog onClose={() => setBalanceOpen(false)} />}
    </div>
  );
}

// Where no status-notifier host runs, the window has no tray to go to.
const NO_TRAY = "此桌面没有托盘区域，关闭窗口会直接退出助手；桌面提供托盘后此设置生效。";

function Toggle({
  label,
  checked,
  disabled,
  onChange,
  hint,
}: {
  label: string;
  checked: boolean;
  disabled: boolean;
  onChange: (on: boolean) => void;
  hint?: string;
}) {
  const hintId = useId();
  const toggle = (
    <label className="settings-row">
      <span>{label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        aria-describedby={hint ? hintId : undefined}
        onChange={(e) => onChange(e.target.checked)}
      />
    </label>
  );
  if (!hint) return toggle;
  return (
    <div>
      {toggle}
      <p id={hintId} className="form-hint settings-row-hint">
        {hint}
      </p>
    </div>
  );
}

// The managed files of the agents view, read when the advanced section opens.
function useManagedFiles(identity: string) {
  const [wanted, setWanted] = useState(false);
  const [paths, setPaths] = useState<string[] | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [loading, setLoading] = useState(false);
  const round = useRef(0);
  const load = async (force: boolean) => {
    const mine = ++round.current;
    setLoading(true);
    setError(null);
    try {
      const view = (await core.agents(force)) as { managed?: unknown };
      if (round.current !== mine) return;
      setPaths(Array.isArray(view?.managed) ? view.managed.filter((p): p is string => typeof p === "string") : []);
    } catch (e) {
      if (round.current === mine) setError(toErrorValue(e));
    } finally {
      if (round.current === mine) setLoading(false);
    }
  };
  useEffect(() => {
    if (!wanted) return;
    setPaths(null);
    void load(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted, identity]);
  return { paths, error, loading, open: () => setWanted(true), reload: () => load(true) };
}

interface BalanceProvider {
  id: string;
  name: string;
  agent?: string;
  base_url?: string;
  revision: string;
}
interface BalanceEntry {
  checked_at?: string;
  provider_revision?: string;
  result?: { error?: string | null; data?: Array<{ planName: string; remaining?: number; unit: string; used?: number }> };
}

function BalanceDialog({ onClose }: { onClose: () => void }) {
  const [list, setList] = useState<BalanceProvider[] | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [busy, setBusy] = useState(true);
  const [results, setResults] = useState<Record<string, BalanceEntry>>({});
  const [failures, setFailures] = useState<Record<string, ErrorValue>>({});
  useEffect(() => {
    providers
      .list()
      .then((all) => {
        const rows: BalanceProvider[] = (Array.isArray(all) ? all : []).map((view) => view.profile);
        setList(rows.filter((p) => hasOfficialBalance(p.base_url)));
      })
      .catch((e) => setError(toErrorValue(e)))
      .finally(() => setBusy(false));
  }, []);
  const query = async (targets: BalanceProvider[]) => {
    if (busy) return;
    setBusy(true);
    for (const p of targets) {
      try {
        const entry = (await providers.balance(p.id, p.revision)) as BalanceEntry;
        setResults((r) => ({ ...r, [p.id]: entry }));
        setFailures((f) => {
          const { [p.id]: _gone, ...rest } = f;
          return rest;
        });
      } catch (e) {
        setFailures((f) => ({ ...f, [p.id]: toErrorValue(e) }));
      }
    }
    setBusy(false);
  };
  return (
    <Dialog
      title="服务商余额"
      variant="wide"
      busy={busy}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            关闭
          </button>
          <button type="button" className="button primary" disabled={busy || !list?.length} onClick={() => void query(list ?? [])}>
            查询列表中的余额
          </button>
        </>
      }
    >
      <ErrorBanner error={error} />
      <p className="form-hint">
        点击查询后使用该服务商保存在 Vault 中的 API 密钥请求其官方接口。余额不是密钥有效期，不同账户和币种不相加。未支持的中转商请在其网站查看。
      </p>
      {list && list.length === 0 && <p>尚无可查询的官方服务商配置。</p>}
      {list?.map((p) => {
        const entry = results[p.id];
        const failed = failures[p.id];
        return (
          <section key={p.id} className="balance-provider">
            <div className="settings-row">
              <strong className="balance-provider-name">
                <ClippedName name={p.name} /> · {p.agent ?? ""}
              </strong>
              <button type="button" className="button ghost" disabled={busy} onClick={() => void query([p])}>
                查询余额
              </button>
            </div>
            <ErrorBanner error={failed} />
            {entry && (
              <>
                <p className="form-hint">
                  {formatTime(entry.checked_at)}
                  {entry.provider_revision !== p.revision && " · 配置已变化，需重新查询"}
                  {failed && " · 上次成功结果，当前查询失败"}
                </p>
                {entry.result?.error && <Note tone="warn">{entry.result.error}</Note>}
                {entry.result?.data?.map((row, i) => (
                  <p key={i}>
                    {row.planName}：{row.remaining ?? "未报告"} {row.unit}
                    {row.used !== undefined && ` · 已用 ${row.used}`}
                  </p>
                ))}
              </>
            )}
          </section>
        );
      })}
    </Dialog>
  );
}

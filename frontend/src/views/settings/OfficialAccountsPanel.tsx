// The settings view's official subscription accounts: a card that opens the
// accounts dialog, where ChatGPT and GitHub Copilot accounts are signed in by
// device code (start, show the code, open the official page, poll until the
// account is saved, cancel), the local Codex login is imported, each
// account's upstream model is set, and accounts are removed. Tokens never
// reach this page. One operation runs at a time and every operation ends by
// reloading the list; the polling timer belongs to the current flow (its
// generation) and stops when the flow is replaced, cancelled or left.
import { useEffect, useRef, useState } from "react";
import { officialAccounts } from "../../api/commands";
import type { DeviceLogin, OfficialAccountView } from "../../api/generated/commands";
import { Card, FormField, LoadingPlaceholder, Note, Pill } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatTime } from "../../core/format";
import { accountHint, accountTitle, flowExpired, modelToSave, pollDelayMs, type OfficialKind } from "./officialAccountsModel";

export function OfficialAccountsCard() {
  const [open, setOpen] = useState(false);
  return (
    <Card title="官方订阅账户">
      <p>管理 ChatGPT 与 GitHub Copilot 设备授权，选择账户和模型接入 Kavex 本地代理。令牌由后端保管。</p>
      <button type="button" className="button" onClick={() => setOpen(true)}>
        管理官方账户
      </button>
      {open && <OfficialAccountsDialog onClose={() => setOpen(false)} />}
    </Card>
  );
}

type Confirming = { kind: "import" } | { kind: "remove"; account: OfficialAccountView } | null;

function OfficialAccountsDialog({ onClose }: { onClose: () => void }) {
  const [accounts, setAccounts] = useState<OfficialAccountView[] | null>(null);
  const [edited, setEdited] = useState<Record<string, string>>({});
  const [flow, setFlow] = useState<DeviceLogin | null>(null);
  const [confirming, setConfirming] = useState<Confirming>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const busyRef = useRef(false);
  const alive = useRef(true);
  const flowRef = useRef<DeviceLogin | null>(null);
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const reload = async () => {
    const list = await officialAccounts.list();
    if (!alive.current) return;
    setAccounts(list);
    setEdited(Object.fromEntries(list.map((a) => [a.id, a.model])));
  };

  // One at a time: clears the error and the message, runs, reloads the list, then says how it went.
  const operation = async (work: () => Promise<string | null>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setMessage(null);
    try {
      const done = await work();
      await reload();
      if (alive.current && done) setMessage(done);
    } catch (e) {
      if (alive.current) setError(toErrorValue(e));
    } finally {
      busyRef.current = false;
      if (alive.current) setBusy(false);
    }
  };

  // Forgets the current flow (its polls stop) and tells the back end.
  const cancelFlow = async () => {
    const current = flowRef.current;
    generation.current += 1;
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    flowRef.current = null;
    if (alive.current) setFlow(null);
    if (current) await officialAccounts.cancel(current.handle);
  };

  const schedulePoll = (login: DeviceLogin, mine: number, intervalSeconds: number) => {
    timer.current = setTimeout(() => void pollOnce(login, mine), pollDelayMs(intervalSeconds));
  };

  const pollOnce = async (login: DeviceLogin, mine: number) => {
    if (!alive.current || generation.current !== mine) return;
    if (flowExpired(login.expires_at)) {
      setError({ code: "CONFIG_AMBIGUOUS", message: "设备授权已过期，请重新开始。" });
      await cancelFlow().catch(() => undefined);
      return;
    }
    try {
      const answer = await officialAccounts.poll(login.handle);
      if (!alive.current || generation.current !== mine) return;
      if (answer.account) {
        generation.current += 1;
        flowRef.current = null;
        setFlow(null);
        setMessage("官方账户已保存，请填写可用模型，再到本地代理中选择路由。");
        await reload().catch((e) => alive.current && setError(toErrorValue(e)));
        return;
      }
      schedulePoll(login, mine, answer.interval);
    } catch (e) {
      // The flow stays shown until it is cancelled.
      if (alive.current && generation.current === mine) setError(toErrorValue(e));
    }
  };

  const startFlow = (kind: OfficialKind) =>
    operation(async () => {
      await cancelFlow();
      const login = await officialAccounts.start(kind);
      if (!alive.current) {
        void officialAccounts.cancel(login.handle).catch(() => undefined);
        return null;
      }
      const mine = ++generation.current;
      flowRef.current = login;
      setFlow(login);
      schedulePoll(login, mine, login.interval);
      return null;
    });

  const close = async () => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await cancelFlow();
    } catch {
      // Closing goes ahead: the flow ends with the back end's own expiry.
    }
    busyRef.current = false;
    onClose();
  };

  useEffect(() => {
    alive.current = true;
    void operation(async () => null);
    return () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
      // Leaving the page cancels the flow without waiting.
      const current = flowRef.current;
      flowRef.current = null;
      generation.current += 1;
      if (current) void officialAccounts.cancel(current.handle).catch(() => undefined);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const saveModel = (account: OfficialAccountView) => {
    const model = modelToSave(edited[account.id], account.model);
    if (model === null) return;
    void operation(async () => {
      await officialAccounts.model(account.id, model);
      return "模型已保存。请到本地代理中添加账户路由。";
    });
  };

  const confirmed = () => {
    const what = confirming;
    if (!what) return;
    void operation(async () => {
      if (what.kind === "import") {
        await officialAccounts.importCodex();
        setConfirming(null);
        return "已导入当前 Codex 账户，请设置可用模型。";
      }
      await officialAccounts.remove(what.account.id);
      setConfirming(null);
      return "已移除本机账户记录。";
    });
  };

  const adding = busy || flow !== null;
  return (
    <>
      <Dialog
        title="官方订阅账户"
        variant="wide"
        busy={busy}
        onClose={() => (confirming ? setConfirming(null) : void close())}
        footer={
          <>
            <button type="button" className="button" disabled={busy} onClick={() => void close()}>
              关闭账户管理
            </button>
            <button type="button" className="button" disabled={busy} onClick={() => void operation(async () => null)}>
              刷新列表
            </button>
          </>
        }
      >
        <ErrorBanner error={error} />
        {message && (
          <Note tone="ok">
            <span role="status">{message}</span>
          </Note>
        )}
        <Note>
          设备授权需要你本人在官方网页完成。Kavex 不会读取浏览器密码。订阅、模型权限与配额以官方为准；删除仅清除本机记录，不撤销官方授权。修改账户模型或删除账户前请停止本地代理。
        </Note>
        <div className="button-row official-actions">
          <button type="button" className="button" disabled={adding} onClick={() => void startFlow("codex")}>
            添加 ChatGPT 账户
          </button>
          <button type="button" className="button" disabled={adding} onClick={() => void startFlow("copilot")}>
            添加 GitHub Copilot
          </button>
          <button type="button" className="button" disabled={adding} onClick={() => setConfirming({ kind: "import" })}>
            导入当前 Codex 登录
          </button>
        </div>

        {flow && (
          <section className="official-flow" aria-label="在官方页面输入设备码">
            <h3>在官方页面输入设备码</h3>
            <p className="official-user-code selectable">{flow.user_code}</p>
            <p className="selectable official-url">{flow.verification_url}</p>
            <p className="form-hint">
              有效期至 {formatTime(flow.expires_at)}。授权完成后自动保存；出现网络或授权错误时请取消后重新开始。
            </p>
            <div className="button-row">
              <button
                type="button"
                className="button primary"
                disabled={busy}
                onClick={() =>
                  void operation(async () => {
                    await officialAccounts.open(flow.kind);
                    return null;
                  })
                }
              >
                打开官方授权页面
              </button>
              <button
                type="button"
                className="button"
                disabled={busy}
                onClick={() =>
                  void operation(async () => {
                    await cancelFlow();
                    return null;
                  })
                }
              >
                取消本次授权
              </button>
            </div>
          </section>
        )}

        {accounts === null ? (
          <LoadingPlaceholder rows={2} />
        ) : accounts.length === 0 ? (
          <p className="form-hint">尚未保存官方账户。</p>
        ) : (
          <ul className="official-accounts">
            {accounts.map((account) => (
              <li key={account.id} className="official-account">
                <div className="settings-row">
                  <strong>{accountTitle(account)}</strong>
                  <Pill tone={account.imported ? "info" : "ok"}>{account.imported ? "跟随 CLI 登录" : "独立设备授权"}</Pill>
                </div>
                {account.workspace && <p className="form-hint selectable">工作区：{account.workspace}</p>}
                <FormField label="上游模型 ID">
                  <input
                    type="text"
                    maxLength={160}
                    placeholder="填写你的订阅可用模型 ID"
                    value={edited[account.id] ?? ""}
                    disabled={busy}
                    onChange={(e) => {
                      const value = e.target.value;
                      setEdited((all) => ({ ...all, [account.id]: value }));
                    }}
                  />
                </FormField>
                <div className="button-row">
                  <button
                    type="button"
                    className="button primary"
                    disabled={busy || modelToSave(edited[account.id], account.model) === null}
                    onClick={() => saveModel(account)}
                  >
                    保存模型
                  </button>
                  <button
                    type="button"
                    className="button danger"
                    disabled={busy}
                    onClick={() => setConfirming({ kind: "remove", account })}
                  >
                    移除账户
                  </button>
                </div>
                <p className="form-hint">{accountHint(account)}</p>
              </li>
            ))}
          </ul>
        )}
      </Dialog>
      {confirming && (
        <ConfirmDialog
          title={confirming.kind === "import" ? "导入当前 Codex 登录？" : "移除官方账户？"}
          variant="compact"
          confirmLabel={confirming.kind === "import" ? "导入" : "移除账户"}
          danger={confirming.kind === "remove"}
          busy={busy}
          onClose={() => setConfirming(null)}
          onConfirm={confirmed}
        >
          <p>
            {confirming.kind === "import"
              ? "读取本机 Codex 的 auth.json，将当前 ChatGPT 身份接入本机 Vault。Kavex 不修改该文件，也不会使用导入账户轮换 CLI 令牌。"
              : "将移除本机令牌记录；现有代理路由需要重新选择。官方订阅与授权保持有效。"}
          </p>
          <ErrorBanner error={error} />
        </ConfirmDialog>
      )}
    </>
  );
}

// Sign-in and sign-out as the frame offers them: the sign-in entry selector
// and the browser sign-in while signed out, who is signed in and sign-out
// (confirmed) once signed in.
import { useEffect, useRef, useState } from "react";
import { core } from "../api/commands";
import { entryLabel, phaseAfterEvent, signInEntries, signInNotStarted, type SignInPhase } from "../core/signIn";
import { toErrorValue } from "../core/errors";
import type { Snapshot } from "../core/types";
import { useSnapshot } from "../state/SnapshotProvider";
import { ConfirmDialog } from "./Dialog";
import { ErrorBanner } from "./ErrorBanner";
import { Spinner } from "./Basics";
import "./SignIn.css";

export function accountName(snap: Snapshot): string {
  return snap.display_name || snap.username || "当前账户";
}

// One sign-in at a time; its outcome arrives as an app-event.
export function useSignIn() {
  const { snap, subscribeEvents, reload, notify } = useSnapshot();
  const [phase, setPhase] = useState<SignInPhase>("idle");
  const phaseRef = useRef<SignInPhase>("idle");
  const set = (p: SignInPhase) => {
    phaseRef.current = p;
    setPhase(p);
  };
  useEffect(
    () =>
      subscribeEvents((payload) => {
        const next = phaseAfterEvent(phaseRef.current, payload);
        if (next.phase !== phaseRef.current) set(next.phase);
      }),
    [subscribeEvents],
  );
  const login = async (route: string) => {
    if (phaseRef.current !== "idle") return;
    set("opening");
    try {
      await core.login(route);
      // The answer may come after the outcome already ended the wait.
      if ((phaseRef.current as SignInPhase) === "opening") set("waiting");
    } catch (e) {
      set("idle");
      const host = signInEntries(snap?.settings?.issuer ?? snap?.site?.issuer).find((entry) => entry.id === route)?.host ?? "";
      notify(signInNotStarted(toErrorValue(e), host));
    }
  };
  const cancel = async () => {
    try {
      await core.cancelLogin();
    } finally {
      set("idle");
      void reload();
    }
  };
  return { phase, login, cancel };
}

export function AccountControl({ snap }: { snap: Snapshot }) {
  const { reload } = useSnapshot();
  const { phase, login, cancel } = useSignIn();
  const [route, setRoute] = useState("main");
  const [confirming, setConfirming] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [logoutError, setLogoutError] = useState<ReturnType<typeof toErrorValue> | null>(null);
  const entries = signInEntries(snap.settings?.issuer ?? snap.site?.issuer);

  const logout = async () => {
    setLeaving(true);
    setLogoutError(null);
    try {
      await core.logout();
      setConfirming(false);
      await reload();
    } catch (e) {
      setLogoutError(toErrorValue(e));
    } finally {
      setLeaving(false);
    }
  };

  if (snap.signed_in) {
    const name = accountName(snap);
    return (
      <div className="account-control" data-state="signed-in">
        <span className="account-name" title={name}>
          {name}
        </span>
        <button type="button" className="button ghost" onClick={() => setConfirming(true)}>
          退出登录
        </button>
        {confirming && (
          <ConfirmDialog
            title="退出当前账户？"
            variant="compact"
            confirmLabel="退出登录"
            danger
            busy={leaving}
            onClose={() => setConfirming(false)}
            onConfirm={() => void logout()}
          >
            <p>将结束本应用的账户登录会话。已经写入工具的配置和密钥会保留；如需撤销接入，请先在编程工具中恢复原始配置。</p>
            <ErrorBanner error={logoutError} />
          </ConfirmDialog>
        )}
      </div>
    );
  }

  if (phase !== "idle") {
    return (
      <div className="account-control" data-state="waiting" role="status">
        <Spinner />
        <span>{phase === "opening" ? "正在打开浏览器…" : "在浏览器中登录"}</span>
        <button type="button" className="button ghost" onClick={() => void cancel()}>
          取消等待
        </button>
      </div>
    );
  }

  // The header has room for the entry's name only; its host is in the hover text.
  const chosen = entries.find((entry) => entry.id === route);
  return (
    <div className="account-control" data-state="signed-out">
      <select
        className="sign-in-entry"
        aria-label="登录入口"
        title={chosen ? entryLabel(chosen) : undefined}
        value={route}
        onChange={(e) => setRoute(e.target.value)}
      >
        {entries.map((entry) => (
          <option key={entry.id} value={entry.id} title={entryLabel(entry)}>
            {entry.label}
          </option>
        ))}
      </select>
      <button type="button" className="button primary" onClick={() => void login(route)}>
        使用浏览器登录
      </button>
    </div>
  );
}

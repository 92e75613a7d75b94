// The account sync: one live copy of the account data for the whole window,
// refreshed every 30 s while the window is in front, on focus, on coming
// online and on a visibility change, and cached per account so that a switch
// shows that account's last balance at once and never another's.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { core } from "../api/commands";
import {
  CACHE_PREFIX,
  SIGNED_OUT,
  STALE_AFTER_MS,
  cacheable,
  syncIdentity,
  topupUrl,
  usableAccount,
  type AccountQuotaView,
  type AccountUsage,
} from "../core/account";
import { toErrorValue, type ErrorValue } from "../core/errors";
import { useForegroundRefresh } from "./foregroundRefresh";
import { useSnapshot } from "./SnapshotProvider";

export type TopupState = "idle" | "opened" | "returned";

export interface AccountSyncState {
  identity: string;
  account: AccountQuotaView | null;
  error: ErrorValue | null;
  busy: boolean;
  updatedAt: string | null;
  usageUpdatedAt: string | null;
  usageStale: boolean;
  topupState: TopupState;
}

export interface AccountSync extends AccountSyncState {
  stale: boolean;
  signedIn: boolean;
  refresh: () => Promise<boolean>;
  openTopup: () => Promise<void>;
}

const TICK_MS = 30_000;
const REFOCUS_GAP_MS = 1_500;

function readCache(identity: string): AccountQuotaView | null {
  if (!cacheable(identity)) return null;
  try {
    const text = window.localStorage.getItem(CACHE_PREFIX + identity);
    const value: unknown = text ? JSON.parse(text) : null;
    return usableAccount(value) ? value : null;
  } catch {
    return null;
  }
}

function writeCache(identity: string, account: AccountQuotaView) {
  if (!cacheable(identity)) return;
  try {
    window.localStorage.setItem(CACHE_PREFIX + identity, JSON.stringify(account));
  } catch {
    // A full or refused store only loses the cache.
  }
}

function initialState(identity: string): AccountSyncState {
  const cached = readCache(identity);
  return {
    identity,
    account: cached,
    error: null,
    busy: false,
    updatedAt: cached?.fetched_at ?? null,
    usageUpdatedAt: cached?.usage ? cached.fetched_at : null,
    usageStale: false,
    topupState: "idle",
  };
}

function syncError(rejected: unknown): ErrorValue {
  if (rejected && typeof rejected === "object" && "code" in rejected) return toErrorValue(rejected);
  const message = rejected instanceof Error && rejected.message ? rejected.message : "账户同步暂不可用，请稍后重试。";
  return { code: "NETWORK_UNREACHABLE", message };
}

export function useAccountSyncSource(): AccountSync {
  const { snap } = useSnapshot();
  const identity = syncIdentity(snap);
  const signedIn = identity !== SIGNED_OUT;
  const [state, setState] = useState<AccountSyncState>(() => initialState(identity));
  const identityRef = useRef(identity);
  const inflight = useRef<{ identity: string; promise: Promise<boolean> } | null>(null);
  const serial = useRef(0);
  const lastStart = useRef(0);
  const topupRef = useRef<TopupState>("idle");
  const returning = useRef(false);

  const refresh = useCallback((): Promise<boolean> => {
    const asked = identityRef.current;
    if (asked === SIGNED_OUT) return Promise.resolve(false);
    if (inflight.current && inflight.current.identity === asked) return inflight.current.promise;
    serial.current += 1;
    const mine = serial.current;
    lastStart.current = Date.now();
    const fromTopup = returning.current;
    returning.current = false;
    setState((s) => (s.identity === asked ? { ...s, busy: true } : s));
    const promise = core
      .account()
      .then((account) => {
        if (mine !== serial.current || identityRef.current !== asked) return false;
        performance.mark("kavex:account-fetched");
        writeCache(asked, account);
        if (fromTopup && topupRef.current === "opened") topupRef.current = "returned";
        setState((s) => {
          if (s.identity !== asked) return s;
          const usage: AccountUsage | null = account.usage ?? s.account?.usage ?? null;
          return {
            ...s,
            account: { ...account, usage },
            error: null,
            busy: false,
            updatedAt: account.fetched_at,
            usageUpdatedAt: account.usage ? account.fetched_at : s.usageUpdatedAt,
            usageStale: !account.usage,
            topupState: topupRef.current,
          };
        });
        return true;
      })
      .catch((rejected: unknown) => {
        if (mine !== serial.current || identityRef.current !== asked) return false;
        setState((s) => (s.identity === asked ? { ...s, error: syncError(rejected), busy: false } : s));
        return false;
      })
      .finally(() => {
        if (inflight.current?.promise === promise) inflight.current = null;
      });
    inflight.current = { identity: asked, promise };
    return promise;
  }, []);

  // A new identity starts from its cache (or empty) and, signed in, refreshes.
  useEffect(() => {
    identityRef.current = identity;
    inflight.current = null;
    topupRef.current = "idle";
    setState(initialState(identity));
    if (identity !== SIGNED_OUT) void refresh();
  }, [identity, refresh]);

  useForegroundRefresh(
    signedIn,
    TICK_MS,
    () => void refresh(),
    () => {
      // Coming back from the top-up page always refreshes.
      const fromTopup = topupRef.current === "opened";
      if (!fromTopup && Date.now() - lastStart.current < REFOCUS_GAP_MS) return;
      returning.current = fromTopup;
      void refresh();
    },
  );

  const webUrl = snap?.site?.web_url;
  const openTopup = useCallback(async () => {
    const url = topupUrl(webUrl);
    const asked = identityRef.current;
    topupRef.current = "opened";
    setState((s) => (s.identity === asked ? { ...s, topupState: "opened" } : s));
    try {
      await core.openUrl(url);
    } catch (e) {
      topupRef.current = "idle";
      setState((s) => (s.identity === asked ? { ...s, topupState: "idle" } : s));
      throw e;
    }
  }, [webUrl]);

  const updated = state.updatedAt ? Date.parse(state.updatedAt) : NaN;
  const stale =
    !!state.account && (!!state.error || Number.isNaN(updated) || Date.now() - updated > STALE_AFTER_MS);
  return { ...state, stale, signedIn, refresh, openTopup };
}

const AccountSyncContext = createContext<AccountSync | null>(null);

export function AccountSyncProvider({ children }: { children: ReactNode }) {
  const sync = useAccountSyncSource();
  return <AccountSyncContext.Provider value={sync}>{children}</AccountSyncContext.Provider>;
}

// The shared sync; every page sits inside the provider at the root.
export function useAccountSync(): AccountSync {
  const shared = useContext(AccountSyncContext);
  if (!shared) throw new Error("useAccountSync outside AccountSyncProvider");
  return shared;
}

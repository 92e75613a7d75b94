// The personal key list of one view, over the store the window shares.
import { useCallback, useEffect, useRef, useState } from "react";
import { core, userKeyOptions } from "../../api/commands";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { KeyListStore } from "./keyListStore";
import { cacheable, EMPTY_PAGE, identityKey, type KeyOptions, type UserKeyPage } from "./keyModel";

export const keyListStore = new KeyListStore({
  page: (page, pageSize) => core.listUserKeys(page, pageSize),
  options: () => userKeyOptions.options(),
});

export interface PersonalKeyList {
  identity: string;
  data: UserKeyPage;
  page: number;
  setPage: (page: number) => void;
  options: KeyOptions | null;
  error: ErrorValue | null;
  loading: boolean;
  stale: boolean;
  updatedAt: string | null;
  revision: number;
  refresh: () => void;
}

function clockNow(): string {
  return new Intl.DateTimeFormat("zh-CN", { hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false }).format(
    new Date(),
  );
}

export function usePersonalKeyList(snap: Snapshot | null, enabled: boolean, searchMode: boolean): PersonalKeyList {
  const identity = identityKey(snap);
  const canRead = enabled && !!snap?.signed_in && !!snap?.user_key_read_available;
  const [page, setPage] = useState(1);
  const [data, setData] = useState<UserKeyPage>(EMPTY_PAGE);
  const [options, setOptions] = useState<KeyOptions | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [loading, setLoading] = useState(false);
  const [stale, setStale] = useState(false);
  const [updatedAt, setUpdatedAt] = useState<string | null>(null);
  const [revision, setRevision] = useState(0);
  const [reloads, setReloads] = useState(0);
  const seq = useRef(0);

  useEffect(() => {
    keyListStore.setIdentity(identity);
    setData(EMPTY_PAGE);
    setOptions(null);
    setError(null);
    setPage(1);
    setUpdatedAt(null);
  }, [identity]);

  useEffect(
    () =>
      keyListStore.subscribe((who, signal) => {
        if (who !== identity) return;
        if (signal === "stale") {
          setData(EMPTY_PAGE);
          setLoading(true);
          setRevision(keyListStore.revision(identity));
        } else if (signal === "refresh") {
          setOptions(null);
          setError(null);
          setLoading(true);
        } else setReloads((n) => n + 1);
      }),
    [identity],
  );

  useEffect(() => {
    if (!canRead) {
      setData(EMPTY_PAGE);
      setLoading(false);
      return;
    }
    if (keyListStore.isMutating(identity)) {
      setLoading(true);
      return;
    }
    const mine = ++seq.current;
    const useCache = cacheable(snap);
    setLoading(true);
    const load = searchMode ? keyListStore.allPages(identity, useCache) : keyListStore.page(identity, page, useCache);
    Promise.all([load, keyListStore.keyOptions(identity).catch(() => null)])
      .then(([p, o]) => {
        if (mine !== seq.current) return;
        setData(p);
        setOptions(o);
        setError(null);
        setStale(false);
        setUpdatedAt(clockNow());
      })
      .catch((e) => {
        if (mine !== seq.current) return;
        const err = toErrorValue(e);
        if (err.code === "STALE") return;
        setError(err);
        setStale(true);
      })
      .finally(() => {
        if (mine === seq.current) setLoading(false);
      });
    // snap is read through `identity`, which names everything of it that matters here.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [identity, canRead, page, searchMode, reloads]);

  const refresh = useCallback(() => keyListStore.refresh(identity), [identity]);
  return { identity, data, page, setPage, options, error, loading, stale, updatedAt, revision, refresh };
}

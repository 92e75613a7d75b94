// The header's announcement control: fetches the platform's announcements
// (at most every 5 minutes, one request shared per context), marks unread
// ones, opens them by itself when the user is attentive, and acknowledges
// what was shown when the dialog closes. Announcement text is shown as text.
import { useCallback, useEffect, useRef, useState } from "react";
import { core } from "../api/commands";
import type { Announcement, AnnouncementView } from "../core/account";
import { Dialog } from "./Dialog";

const FETCH_GAP_MS = 300_000;
const COOL_DOWN_MS = 60_000;
const MIN_WAIT_MS = 200;

// One request in flight per context, shared by every control of that context.
const sharedFetches = new Map<string, Promise<AnnouncementView>>();
function fetchShared(context: string): Promise<AnnouncementView> {
  const running = sharedFetches.get(context);
  if (running) return running;
  const promise = core.announcements().finally(() => sharedFetches.delete(context));
  sharedFetches.set(context, promise);
  return promise;
}

function otherModalOpen(own: HTMLElement | null): boolean {
  const found = document.querySelectorAll(
    'dialog[open], [role="dialog"][aria-modal="true"], [role="alertdialog"][aria-modal="true"]',
  );
  return Array.from(found).some((el) => !own || !own.contains(el));
}

function publishedDate(text: string | null): string | null {
  if (!text) return null;
  const t = Date.parse(text);
  if (Number.isNaN(t)) return null;
  return new Intl.DateTimeFormat("zh-CN", { year: "numeric", month: "long", day: "numeric" }).format(new Date(t));
}

interface OpenDialog {
  scope: string | null;
  items: Announcement[];
  acknowledge: string[];
  waiting: boolean;
}

export function AnnouncementControl({ context, busy }: { context: string; busy: boolean }) {
  const [result, setResult] = useState<AnnouncementView | null>(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const [attentiveTick, setAttentiveTick] = useState(0);
  const lastFetch = useRef(0);
  const shown = useRef(new Set<string>());
  const inFlightAcks = useRef(new Set<string>());
  const ackSent = useRef(0);
  const coolDownEnd = useRef(0);
  const dialogRef = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const dialogOpen = useRef(false);
  dialogOpen.current = dialog !== null;

  const fetchNow = useCallback(() => {
    if (loading || Date.now() - lastFetch.current < FETCH_GAP_MS) return;
    lastFetch.current = Date.now();
    const sentBefore = ackSent.current;
    setLoading(true);
    fetchShared(context)
      .then((view) => {
        if (!alive.current || ackSent.current !== sentBefore) return;
        setResult(view);
        setFailed(false);
      })
      .catch(() => {
        if (alive.current) setFailed(true);
      })
      .finally(() => {
        if (alive.current) setLoading(false);
      });
  }, [context, loading]);

  useEffect(() => {
    alive.current = true;
    lastFetch.current = 0;
    fetchNow();
    return () => {
      alive.current = false;
    };
    // Once per context: the frame re-creates the control when the context changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const attentive = useCallback(
    () =>
      !busyRef.current &&
      document.visibilityState === "visible" &&
      document.hasFocus() &&
      !otherModalOpen(dialogRef.current),
    [],
  );

  // Polling and re-evaluation of attentiveness on focus, visibility and page changes.
  useEffect(() => {
    const poll = window.setInterval(() => {
      if (document.visibilityState === "visible" && document.hasFocus()) fetchNow();
    }, FETCH_GAP_MS);
    const wake = () => {
      if (document.visibilityState === "visible" && document.hasFocus()) fetchNow();
      setAttentiveTick((n) => n + 1);
    };
    const blur = () => setAttentiveTick((n) => n + 1);
    window.addEventListener("focus", wake);
    window.addEventListener("blur", blur);
    document.addEventListener("visibilitychange", wake);
    const observer = new MutationObserver(() => window.setTimeout(() => setAttentiveTick((n) => n + 1), 0));
    observer.observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["open", "aria-modal", "hidden"],
    });
    return () => {
      window.clearInterval(poll);
      window.removeEventListener("focus", wake);
      window.removeEventListener("blur", blur);
      document.removeEventListener("visibilitychange", wake);
      observer.disconnect();
    };
  }, [fetchNow]);

  // Opens by itself with the unread items not yet shown in this context.
  useEffect(() => {
    if (!result || dialog || loading || !attentive()) return undefined;
    const fresh = result.items.filter((i) => result.unread_ids.includes(i.id) && !shown.current.has(i.id));
    if (fresh.length === 0) return undefined;
    const wait = Math.max(MIN_WAIT_MS, coolDownEnd.current - Date.now());
    const timer = window.setTimeout(() => {
      if (!alive.current || dialogOpen.current || !attentive()) return;
      for (const i of fresh) shown.current.add(i.id);
      setDialog({ scope: result.scope, items: fresh, acknowledge: fresh.map((i) => i.id), waiting: false });
    }, wait);
    return () => window.clearTimeout(timer);
  }, [result, dialog, loading, attentiveTick, attentive]);

  // A dialog opened before any result fills in when one comes.
  useEffect(() => {
    if (!dialog?.waiting || !result) return;
    setDialog({
      scope: result.scope,
      items: result.items,
      acknowledge: result.items.filter((i) => result.unread_ids.includes(i.id)).map((i) => i.id),
      waiting: false,
    });
  }, [dialog, result]);

  const acknowledge = (scope: string, ids: string[]) => {
    const fresh = [...new Set(ids)].filter((id) => !inFlightAcks.current.has(id));
    if (fresh.length === 0) return;
    for (const id of fresh) inFlightAcks.current.add(id);
    ackSent.current += 1;
    core
      .acknowledgeAnnouncements(scope, fresh)
      .then((view) => {
        if (alive.current && view.scope === scope) setResult(view);
      })
      .catch(() => {
        // The items stay unread; they may open again in a later context.
      })
      .finally(() => {
        for (const id of fresh) inFlightAcks.current.delete(id);
      });
  };

  const close = () => {
    if (!dialog) return;
    for (const i of dialog.items) shown.current.add(i.id);
    coolDownEnd.current = Date.now() + COOL_DOWN_MS;
    setDialog(null);
    if (dialog.scope && dialog.acknowledge.length > 0) acknowledge(dialog.scope, dialog.acknowledge);
  };

  const openByButton = () => {
    if (otherModalOpen(dialogRef.current)) return;
    if (result) {
      setDialog({
        scope: result.scope,
        items: result.items,
        acknowledge: result.items.filter((i) => result.unread_ids.includes(i.id)).map((i) => i.id),
        waiting: false,
      });
    } else {
      setDialog({ scope: null, items: [], acknowledge: [], waiting: true });
    }
    fetchNow();
  };

  const unread = (result?.unread_ids.length ?? 0) > 0;
  return (
    <>
      <button
        type="button"
        className="button ghost announcement-button"
        aria-label="公告"
        title={unread ? "有未读平台公告" : "查看平台公告"}
        onClick={openByButton}
      >
        公告
        {unread && <span className="unread-dot" aria-hidden="true" />}
      </button>
      {dialog && (
        <div ref={dialogRef}>
          <Dialog
            title="平台公告"
            onClose={close}
            footer={
              <button type="button" className="button primary" onClick={close}>
                知道了
              </button>
            }
          >
            {dialog.items.length === 0 ? (
              <p>{loading || dialog.waiting && !failed ? "正在读取公告…" : failed ? "公告暂时无法读取，请稍后再试。" : "暂无公告。"}</p>
            ) : (
              dialog.items.map((item) => {
                const date = publishedDate(item.published_at);
                return (
                  <article key={item.id} className="announcement">
                    <h3>{item.title || "平台公告"}</h3>
                    {date && <p className="form-hint">{date}</p>}
                    <p className="announcement-content">{item.content}</p>
                  </article>
                );
              })
            )}
          </Dialog>
        </div>
      )}
    </>
  );
}

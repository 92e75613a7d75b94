// Resource links announced by the shell are never imported here: each one is
// dismissed with a notice pointing at the access configuration page.
import { invoke, listen } from "../ipc/invoke";

export const LIBRARY_CHANGED_EVENT = "kavex-library-changed";
const DISMISSED_NOTICE = "共享资源导入已移除，请在接入配置中添加 kavex 服务商。";

interface PendingLink {
  id: number;
}

export function startResourceLinkWatcher(notify: (text: string) => void): () => void {
  let draining = false;
  let again = false;
  let stopped = false;
  const unlisteners: Array<() => void> = [];

  // An announcement during a drain asks for one more round: the drain's
  // last question may have been answered before that link arrived.
  const drain = async () => {
    if (draining) {
      again = true;
      return;
    }
    draining = true;
    try {
      do {
        again = false;
        while (!stopped) {
          const link = await invoke<PendingLink | null>("pending_resource_link");
          if (!link) break;
          await invoke("dismiss_resource_link", { id: link.id });
          notify(DISMISSED_NOTICE);
        }
      } while (again && !stopped);
    } catch {
      // A failed drain ends quietly; the next announcement starts another.
    } finally {
      draining = false;
    }
  };

  const subscribe = async () => {
    const subscriptions = await Promise.all([
      listen("resource-import-available", () => void drain()),
      listen("provider-tray-result", (payload) => {
        if (typeof payload === "string") notify(payload);
      }),
      listen("local-providers-changed", () => window.dispatchEvent(new Event(LIBRARY_CHANGED_EVENT))),
    ]);
    if (stopped) subscriptions.forEach((u) => u());
    else unlisteners.push(...subscriptions);
    await drain();
  };
  subscribe().catch(() => undefined);

  return () => {
    stopped = true;
    unlisteners.splice(0).forEach((u) => u());
  };
}

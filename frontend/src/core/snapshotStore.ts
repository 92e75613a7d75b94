// The snapshot every view reads, its loading (only the latest load counts),
// and the handling of "app-event".
import { errorTextFor, toErrorValue, type ErrorValue } from "./errors";
import type { Snapshot } from "./types";

export interface SnapshotDeps {
  snapshot(): Promise<Snapshot>;
  refreshDesktopConfig(force: boolean): Promise<unknown>;
  onEvent(handler: (payload: unknown) => void): Promise<() => void>;
  // Applies language, theme and title to the document.
  applyDocument(snap: Snapshot): void;
  toast(text: string): void;
}

export type EventSubscriber = (payload: unknown) => void;

export class SnapshotStore {
  snap: Snapshot | null = null;
  error: ErrorValue | null = null;
  private loadCounter = 0;
  private readonly listeners = new Set<() => void>();
  private readonly fanOut = new Set<EventSubscriber>();
  private unlisten: (() => void) | null = null;
  // Each start and stop begins a new run: a subscription that arrives for an
  // earlier run is dropped, so a stop followed by a start (React's double
  // mount) leaves exactly the last start's subscription.
  private run = 0;

  constructor(private readonly deps: SnapshotDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private changed(): void {
    for (const l of [...this.listeners]) l();
  }

  // Resolves when this load's answer is applied (or dropped as stale).
  async load(): Promise<void> {
    const ticket = ++this.loadCounter;
    try {
      const snap = await this.deps.snapshot();
      if (ticket !== this.loadCounter) return;
      this.deps.applyDocument(snap);
      this.snap = snap;
      this.error = null;
    } catch (e) {
      if (ticket !== this.loadCounter) return;
      this.error = toErrorValue(e);
    }
    this.changed();
  }

  async start(): Promise<void> {
    const run = ++this.run;
    this.unlisten?.();
    this.unlisten = null;
    const first = this.load();
    this.deps
      .refreshDesktopConfig(false)
      .then(() => this.load())
      .catch(() => undefined);
    try {
      const unlisten = await this.deps.onEvent((payload) => this.handleEvent(payload));
      if (run !== this.run) unlisten();
      else this.unlisten = unlisten;
    } catch (e) {
      this.error = toErrorValue(e);
      this.changed();
    }
    await first;
  }

  stop(): void {
    this.run += 1;
    this.unlisten?.();
    this.unlisten = null;
  }

  // Every payload reaches every subscriber; returns the cancellation.
  subscribeEvents(subscriber: EventSubscriber): () => void {
    this.fanOut.add(subscriber);
    return () => {
      this.fanOut.delete(subscriber);
    };
  }

  handleEvent(payload: unknown): void {
    for (const s of [...this.fanOut]) {
      try {
        s(payload);
      } catch (e) {
        console.error(e);
      }
    }
    if (typeof payload !== "object" || payload === null) return;
    const event = payload as { kind?: unknown; code?: unknown };
    switch (event.kind) {
      case "auth_changed":
        if (this.snap) {
          this.snap = {
            ...this.snap,
            signed_in: false,
            account_subject: null,
            username: null,
            display_name: null,
            user_key_read_available: false,
            user_key_write_available: false,
          };
          this.changed();
        }
        void this.load();
        break;
      case "line_switched":
        this.deps.toast("线路配置已更新，请在工具中启动新会话。");
        void this.load();
        break;
      case "error":
      case "login_failed": {
        const fromCode = typeof event.code === "string" ? errorTextFor(event.code) : undefined;
        const fallback = event.kind === "login_failed" ? "登录未完成，请重试。" : "操作未完成，请前往诊断中心查看详情。";
        this.deps.toast(fromCode ?? fallback);
        break;
      }
      default:
        break;
    }
  }
}

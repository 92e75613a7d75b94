// The channel to the desktop shell. Inside the desktop window the shell's
// script-message handler answers each call; in a browser served by the
// loopback host the same calls go over HTTP and events arrive as a stream.
// Both answer with an envelope {ok, value}: the call resolves with `value`
// when ok, and rejects with it otherwise.
import type { CallNote } from "./callNote";

export interface Envelope {
  ok: boolean;
  value: unknown;
}

export type EventHandler = (payload: unknown) => void;

export interface Transport {
  // `note`: what the window keeps with the call for a page loaded after this one.
  call(name: string, args: Record<string, unknown>, note?: CallNote): Promise<Envelope>;
  // A new note of a call still running (this page's own, or one it follows);
  // only the desktop window keeps notes.
  note?(call: string, value: unknown): void;
  // Starts delivering events to the dispatcher; called once.
  connect(deliver: (event: string, payload: unknown) => void): void;
}

interface WebKitHandler {
  postMessage(message: unknown): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
    __kavexShell?: { emit(event: string, payload: unknown): void; settle(id: string, reply: unknown): void };
  }
}

function asEnvelope(reply: unknown): Envelope {
  if (typeof reply === "object" && reply !== null && "ok" in reply) {
    const r = reply as { ok: unknown; value?: unknown };
    return { ok: r.ok === true, value: r.value ?? null };
  }
  return { ok: false, value: "malformed reply from the desktop shell" };
}

// Each call carries an id the shell's answer names; the ids of this document
// are its own, so an answer meant for a document loaded before it settles
// nothing here.
function webkitTransport(handler: WebKitHandler): Transport {
  const page = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  let next = 0;
  const waiting = new Map<string, (reply: unknown) => void>();
  let deliverEvent: ((event: string, payload: unknown) => void) | null = null;
  window.__kavexShell = {
    emit: (event, payload) => deliverEvent?.(event, payload),
    settle: (id, reply) => {
      const settle = waiting.get(id);
      if (!settle) return;
      waiting.delete(id);
      settle(reply);
    },
  };
  const nextId = () => `${page}-${++next}`;
  // Nobody waits for its answer: a note that does not arrive leaves the one the window had.
  const noteCall = (call: string, value: unknown) => {
    try {
      handler.postMessage({ id: nextId(), cmd: "note_call", args: { call, note: value } });
    } catch {
      // The window keeps the note it had.
    }
  };
  return {
    note: noteCall,
    call(name, args, note) {
      const id = nextId();
      const answered = new Promise<unknown>((resolve) => waiting.set(id, resolve));
      try {
        handler.postMessage(note ? { id, cmd: name, args, note: note.value } : { id, cmd: name, args });
      } catch (e) {
        waiting.delete(id);
        return Promise.reject(e);
      }
      if (!note) return answered.then(asEnvelope);
      note.bind((value) => noteCall(id, value));
      return answered.then((reply) => {
        note.bind(null);
        return asEnvelope(reply);
      });
    },
    connect(deliver) {
      deliverEvent = deliver;
    },
  };
}

function httpTransport(): Transport {
  return {
    async call(name, args) {
      const response = await fetch(`/ipc/${encodeURIComponent(name)}`, {
        method: "POST",
        credentials: "same-origin",
        headers: { "content-type": "application/json" },
        body: JSON.stringify(args),
      });
      if (!response.ok) return { ok: false, value: `desktop shell refused the call (${response.status})` };
      return asEnvelope(await response.json());
    },
    connect(deliver) {
      const source = new EventSource("/events", { withCredentials: true });
      source.onmessage = (e) => {
        try {
          const message = JSON.parse(e.data) as { event: string; payload: unknown };
          deliver(message.event, message.payload);
        } catch {
          // A malformed message is dropped; the stream goes on.
        }
      };
    },
  };
}

let chosen: Transport | null | undefined;

// The transport of this page, or null outside the desktop shell.
export function shellTransport(): Transport | null {
  if (chosen !== undefined) return chosen;
  if (typeof window === "undefined") return (chosen = null);
  const handler = window.webkit?.messageHandlers?.kavex;
  if (handler) return (chosen = webkitTransport(handler));
  if (window.location.protocol === "http:" || window.location.protocol === "https:") return (chosen = httpTransport());
  return (chosen = null);
}

// Tests replace the transport.
export function setTransportForTesting(t: Transport | null): void {
  chosen = t;
}

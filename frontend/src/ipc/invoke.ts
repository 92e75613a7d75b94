// The invoke wrapper and event listening through which every view reaches the
// back end.
import { toErrorValue } from "../core/errors";
import { CallNote } from "./callNote";
import { shellTransport, type EventHandler } from "./transport";

// `note`: what a page loaded after this one is to say of the call's outcome (the window keeps it).
export async function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}, note?: CallNote): Promise<T> {
  const transport = shellTransport();
  if (!transport) throw toErrorValue("desktop shell is not available");
  const payload: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) payload[key] = value;
  }
  let envelope;
  try {
    envelope = await transport.call(name, payload, note);
  } catch (e) {
    throw toErrorValue(e);
  }
  if (!envelope.ok) throw toErrorValue(envelope.value);
  return envelope.value as T;
}

// The note of a call a page loaded after a lost one follows (the lost page
// made it): what the window kept, and where a new note goes.
export function followedNote<T>(call: string, value: T): CallNote<T> {
  const note = new CallNote(value);
  const transport = shellTransport();
  note.bind((next) => transport?.note?.(call, next));
  return note;
}

const listeners = new Map<string, Set<EventHandler>>();
let connected = false;

function deliver(event: string, payload: unknown): void {
  const set = listeners.get(event);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

// Subscribes to a back-end event from any source; returns the unsubscription.
export async function listen(event: string, handler: EventHandler): Promise<() => void> {
  const transport = shellTransport();
  if (!transport) throw toErrorValue("desktop shell is not available");
  if (!connected) {
    transport.connect(deliver);
    connected = true;
  }
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  const own = (payload: unknown) => handler(payload);
  set.add(own);
  return () => {
    listeners.get(event)?.delete(own);
  };
}

export function insideDesktopShell(): boolean {
  return shellTransport() !== null;
}

// Tests reset the event dispatcher between cases.
export function resetEventsForTesting(): void {
  listeners.clear();
  connected = false;
}

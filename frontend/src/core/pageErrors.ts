// Errors of the page's own code that nothing caught: a thrown error no
// handler took and a rejected promise nobody awaited. The page says so and
// offers a reload instead of going on in a state nobody can read.

export interface PageError {
  message: string;
}

type Listener = (error: PageError) => void;

const listeners = new Set<Listener>();
let last: PageError | null = null;

// The browser's own complaint about a resize that settles in the next frame: no fault of the page.
const BENIGN = /^ResizeObserver loop/;

function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message || reason.name;
  if (typeof reason === "string") return reason;
  if (typeof reason === "object" && reason !== null && "message" in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  try {
    return JSON.stringify(reason) ?? String(reason);
  } catch {
    return String(reason);
  }
}

export function reportPageError(reason: unknown): void {
  const message = messageOf(reason);
  if (BENIGN.test(message)) return;
  last = { message };
  for (const listener of [...listeners]) listener(last);
}

// The error the page met last (none yet: null), and the ones after it.
export function watchPageErrors(listener: Listener): () => void {
  listeners.add(listener);
  if (last) listener(last);
  return () => {
    listeners.delete(listener);
  };
}

export function dismissPageError(): void {
  last = null;
}

export function installPageErrorWatch(target: Window): void {
  target.addEventListener("error", (event) => reportPageError(event.error ?? event.message));
  target.addEventListener("unhandledrejection", (event) => reportPageError(event.reason));
}

// A reload loses nothing: the back end holds the state, and its operations go on.
export function reloadPage(): void {
  window.location.reload();
}

// Tests start each case without an error.
export function resetPageErrorsForTesting(): void {
  listeners.clear();
  last = null;
}

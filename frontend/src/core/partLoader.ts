// One load made of calls that settle apart: each answer is handed on as soon
// as it arrives (null for a failed call), the first failure goes to
// `onFirstError`, and nothing is handed on once `current()` says a newer load
// has begun.
export function partLoader(current: () => boolean, onFirstError: (e: unknown) => void) {
  let failed = false;
  const part = async <T,>(call: Promise<T>, show: (value: T | null) => void) => {
    let value: T | null = null;
    try {
      value = await call;
    } catch (e) {
      if (!current()) return;
      if (!failed) onFirstError(e);
      failed = true;
    }
    if (current()) show(value);
  };
  return { part, failed: () => failed };
}

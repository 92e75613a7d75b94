// Helpers of the unit tests only.

// A promise with its settling functions, for a test that decides when a
// pretended back-end call answers.
export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

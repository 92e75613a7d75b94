// What the page would say of one of its calls once it ends, given to the
// window with the call and kept there beside it: a page loaded in place of a
// lost one words the call's outcome by it, as the page that made the call
// would have. A note may change while its call runs (an install's trail);
// the window keeps the latest.
export class CallNote<T = unknown> {
  private tell: ((value: unknown) => void) | null = null;

  constructor(private current: T) {}

  get value(): T {
    return this.current;
  }

  update(next: T): void {
    this.current = next;
    this.tell?.(next);
  }

  // The transport's, while the call is with the window: where a new note goes.
  bind(tell: ((value: unknown) => void) | null): void {
    this.tell = tell;
  }
}

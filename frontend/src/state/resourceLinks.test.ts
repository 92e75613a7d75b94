import { afterEach, describe, expect, it } from "vitest";
import { resetEventsForTesting } from "../ipc/invoke";
import { setTransportForTesting, type Envelope } from "../ipc/transport";
import { startResourceLinkWatcher } from "./resourceLinks";

afterEach(() => {
  setTransportForTesting(null);
  resetEventsForTesting();
});

describe("resource link watcher", () => {
  it("takes a link announced while a drain's question is still unanswered", async () => {
    const queue: Array<{ id: number }> = [];
    let deliver: ((event: string, payload: unknown) => void) | null = null;
    let firstAnswer: (() => void) | null = null;
    const calls: string[] = [];
    setTransportForTesting({
      async call(name, args): Promise<Envelope> {
        calls.push(name);
        if (name === "pending_resource_link") {
          // The start-up drain's question is answered "none" only after the link came.
          if (!firstAnswer && calls.filter((c) => c === name).length === 1) {
            await new Promise<void>((r) => (firstAnswer = r));
            return { ok: true, value: null };
          }
          return { ok: true, value: queue[0] ?? null };
        }
        if (name === "dismiss_resource_link" && queue[0]?.id === (args as { id: number }).id) queue.shift();
        return { ok: true, value: null };
      },
      connect(d) {
        deliver = d;
      },
    });
    const notices: string[] = [];
    const stop = startResourceLinkWatcher((t) => notices.push(t));
    await waitUntil(() => firstAnswer !== null);
    queue.push({ id: 1 });
    deliver!("resource-import-available", null);
    firstAnswer!();
    await waitUntil(() => notices.length === 1);
    expect(queue).toEqual([]);
    stop();
  });
});

async function waitUntil(ok: () => boolean) {
  for (let i = 0; i < 200 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  expect(ok()).toBe(true);
}

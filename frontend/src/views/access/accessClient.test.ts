import { describe, expect, it } from "vitest";
import { chosenClient } from "./AccessPage";

describe("the client the access page shows", () => {
  it.each([
    ["/keys?client=claude", null, "claude"],
    ["/keys?client=nonsense", null, "codex"],
    ["/keys", JSON.stringify({ client: "gemini", section: "direct" }), "gemini"],
    ["/keys?client=dsh", JSON.stringify({ client: "gemini" }), "dsh"],
    ["/keys", "{broken", "codex"],
    ["/keys", JSON.stringify({ client: "unknown" }), "codex"],
  ])("%s with %s stored", (route, stored, client) => {
    expect(chosenClient(route, stored)).toBe(client);
  });
});

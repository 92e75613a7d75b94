import { describe, expect, it } from "vitest";
import { entryLabel, phaseAfterEvent, signInEntries } from "./signIn";

describe("sign-in entries", () => {
  it("label each entry with the host it uses, main with the issuer's", () => {
    const entries = signInEntries("https://www.morvane.example/");
    expect(entries.map((e) => e.id)).toEqual(["main", "cdn", "cf", "us", "hk", "strandvault"]);
    expect(entryLabel(entries[0])).toBe("主入口 · www.morvane.example");
    expect(entryLabel(entries[4])).toBe("香港线路 · hk.morvane.example");
    expect(entryLabel(signInEntries("not a url")[0])).toBe("主入口");
  });
});

describe("sign-in wait", () => {
  it("ends on the outcome only", () => {
    expect(phaseAfterEvent("waiting", { kind: "auth_changed", signed_in: true })).toEqual({ phase: "idle" });
    expect(phaseAfterEvent("waiting", { kind: "auth_changed", signed_in: false })).toEqual({ phase: "waiting" });
    expect(phaseAfterEvent("waiting", { kind: "line_switched" })).toEqual({ phase: "waiting" });
    expect(phaseAfterEvent("waiting", { kind: "login_failed", code: "STATE_MISMATCH", message: "m" })).toEqual({
      phase: "idle",
      failed: { code: "STATE_MISMATCH", message: "m" },
    });
    expect(phaseAfterEvent("idle", { kind: "login_failed", code: "X" })).toEqual({ phase: "idle" });
  });
});

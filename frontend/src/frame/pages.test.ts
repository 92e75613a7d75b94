import { describe, expect, it } from "vitest";
import { matchRoute } from "../core/routes";
import { PAGES, builtPageLinks, isBuilt } from "./pages";

describe("pages", () => {
  it("offers from a placeholder only routes that open a built page", () => {
    const links = builtPageLinks();
    expect(links.map((l) => l.route)).toEqual([
      "/keys",
      "/tools/codex/setup",
      "/tools/claude/setup",
      "/keys/legacy",
      "/sessions",
      "/account",
      "/overview",
      "/tools",
      "/tools/resources",
      "/lines",
      "/diagnostics",
      "/maintenance",
      "/migration",
      "/settings",
    ]);
    for (const link of links) {
      const match = matchRoute(link.route);
      expect(isBuilt(PAGES[match.view]), link.route).toBe(true);
      expect(match.framed).toBe(true);
    }
  });
});

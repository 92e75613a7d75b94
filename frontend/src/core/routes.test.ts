import { describe, expect, it } from "vitest";
import { matchRoute, normaliseRoute, routeFromHash } from "./routes";

describe("route normaliser", () => {
  it.each([
    ["/tools", "/tools"],
    ["/tools?tool=gemini", "/tools"],
    ["/overview", "/tools"],
    ["/tools/codex/setup", "/tools"],
    ["/tools/resources", "/tools/resources"],
    ["/tools/resources?tab=skills", "/tools/resources"],
    ["/tools/resourcesx", "/tools"],
    ["/keys", "/keys"],
    ["/keys?section=routes", "/keys"],
    ["/keys/legacy", "/keys"],
    ["/diagnostics", "/settings"],
    ["/diagnostics?x=1", "/settings"],
    ["/maintenance", "/settings"],
    ["/maintenance/anything", "/settings"],
    ["/settings", "/settings"],
    ["/lines", "/lines"],
    ["/lines/fast", "/lines"],
    ["/sessions", "/sessions"],
    ["/account", "/account"],
    ["/accounts", "/tools"],
    ["/migration", "/tools"],
    ["/onboarding", "/tools"],
    ["/nowhere", "/tools"],
    ["", "/tools"],
  ])("%s -> %s", (route, current) => expect(normaliseRoute(route)).toBe(current));
});

describe("routes", () => {
  it.each([
    ["", "overview", true],
    ["#", "overview", true],
    ["#/onboarding", "onboarding", false],
    ["#/onboarding?x=1", "tools", true],
    ["#/tools/codex/setup", "setup-codex", true],
    ["#/tools/claude/setup", "setup-claude", true],
    ["#/tools/gemini/setup", "tools", true],
    ["#/keys/legacy", "platform-keys", true],
    ["#/keys/legacy?tab=2", "platform-keys", true],
    ["#/keys", "access", true],
    ["#/keys/any/thing", "access", true],
    ["#/sessions", "sessions", true],
    ["#/tools?tool=gemini", "tools", true],
    ["#/tools/resources", "resources", true],
    ["#/tools/resources?tab=prompts", "resources", true],
    ["#/tools/resourcesx", "tools", true],
    ["#/overview", "overview", true],
    ["#/account", "account", true],
    ["#/lines", "lines", true],
    ["#/diagnostics?from=x", "diagnostics", true],
    ["#/maintenance", "maintenance", true],
    ["#/migration", "migration", true],
    ["#/settings", "settings", true],
    ["#/unknown", "tools", true],
  ])("%s opens %s", (hash, view, framed) => {
    expect(matchRoute(routeFromHash(hash))).toEqual({ view, framed });
  });
});

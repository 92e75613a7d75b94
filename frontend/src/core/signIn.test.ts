import { describe, expect, it } from "vitest";
import { entryLabel, phaseAfterEvent, signInEntries, signInNotStarted } from "./signIn";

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

describe("a sign-in that could not start", () => {
  it.each([
    // A host out of reach is named, whatever the system's resolver said.
    [
      { code: "NETWORK_UNREACHABLE", message: "Couldn't resolve host name; cause: Could not resolve host: www.morvane.example" },
      "www.morvane.example",
      "登录未开始：无法连接 www.morvane.example。请检查网络连接或代理设置，或换一个登录入口后重试。",
    ],
    [{ code: "NETWORK_UNREACHABLE", message: "connect failed" }, "", "登录未开始：无法连接登录服务器。请检查网络连接或代理设置，或换一个登录入口后重试。"],
    // A cause the back end names says what the entry's host did, whatever the code.
    [
      { code: "API_ERROR", message: "Server returned nothing (no headers, no data)", params: { cause: "no_answer" } },
      "127.0.0.1:4100",
      "登录未开始：127.0.0.1:4100 接受了连接，却没有返回任何内容就断开了。请稍后重试；反复出现时请检查代理设置。也可以换一个登录入口。",
    ],
    [
      { code: "NETWORK_UNREACHABLE", message: "Couldn't resolve host name", params: { cause: "dns" } },
      "hk.morvane.example",
      "登录未开始：找不到 hk.morvane.example 的地址（域名解析失败）。请检查网络连接、DNS 或代理设置后重试。也可以换一个登录入口。",
    ],
    [
      { code: "NETWORK_UNREACHABLE", message: "connect failed", params: { cause: "refused" } },
      "",
      "登录未开始：远端服务器拒绝了连接。请检查网络连接、防火墙或代理设置后重试。也可以换一个登录入口。",
    ],
    // A cause it has no words for reads as before.
    [
      { code: "NETWORK_UNREACHABLE", message: "connect failed", params: { cause: "cancelled" } },
      "h.example",
      "登录未开始：无法连接 h.example。请检查网络连接或代理设置，或换一个登录入口后重试。",
    ],
    // Anything else reads as its banner's line; a raw text stays unsaid.
    [{ code: "CAPTIVE_PORTAL_SUSPECTED", message: "discovery returned HTML" }, "h", "登录未开始：当前网络需要先在浏览器完成认证（可能是酒店/公司 Wi‑Fi）。"],
    [{ code: "INTERNAL", message: "登录已在进行中。" }, "h", "登录未开始：内部错误。登录已在进行中。"],
  ])("%j", (error, host, text) => expect(signInNotStarted(error, host)).toBe(text));
});

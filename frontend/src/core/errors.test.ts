import { describe, expect, it } from "vitest";
import { ERROR_TEXTS, FALLBACK_ERROR_TEXT, bannerText, toErrorValue } from "./errors";

// The 40 codes of the back end's error value.
const CODES = [
  "OIDC_DISABLED", "ISSUER_REJECTED", "CAPTIVE_PORTAL_SUSPECTED", "STATE_MISMATCH", "TOKEN_EXCHANGE_FAILED",
  "ID_TOKEN_INVALID", "SESSION_REVOKED", "SESSION_EXPIRED", "RATE_LIMITED", "NETWORK_UNREACHABLE", "AUTH_FAILED",
  "SCOPE_RECONSENT_REQUIRED", "GROUP_UNAVAILABLE", "API_ERROR", "CODEX_NOT_INSTALLED", "CODEX_VERSION_TOO_OLD",
  "NODE_INSTALL_REQUIRED", "INSTALL_PERMISSION_REQUIRED", "DOWNLOAD_FAILED", "CHECKSUM_MISMATCH", "CONFIG_AMBIGUOUS",
  "CONFIG_RESTORE_FAILED", "DESKTOP_CONFIG_UNAVAILABLE", "DESKTOP_CONFIG_INVALID", "DESKTOP_CONFIG_UNSUPPORTED",
  "DESKTOP_CONFIG_CHANGED", "CREDENTIAL_MISSING_IN_CONFIG", "CHATGPT_TOKEN_LEAK_RISK", "OFFICIAL_AUTH_FALLBACK_REFUSED",
  "KEY_REVOKED_REMOTELY", "QUOTA_INSUFFICIENT", "API_KEY_INVALID", "GROUP_OR_MODEL_UNAVAILABLE", "DISK_FULL",
  "VAULT_UNAVAILABLE", "PROVIDER_NOT_SET", "CODEX_RUNNING", "OFFSET_PRECONDITION_FAILED", "IO", "INTERNAL",
];

describe("error texts", () => {
  it("has one Chinese text for each of the 40 codes and no other", () => {
    expect(Object.keys(ERROR_TEXTS).sort()).toEqual([...CODES].sort());
    for (const code of CODES) expect(ERROR_TEXTS[code]).toMatch(/[\u4e00-\u9fff]/);
  });

  it.each([
    [{ code: "CODEX_RUNNING", message: "codex.exe is running" }, "请先退出 Codex。", [], "CODEX_RUNNING · codex.exe is running"],
    [{ code: "INSTALL_FAILED", message: "x" }, FALLBACK_ERROR_TEXT, [], "INSTALL_FAILED · x"],
    [{ code: "INVALID_ARGUMENT", message: "" }, FALLBACK_ERROR_TEXT, [], "INVALID_ARGUMENT"],
    [{ code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: 2.1 } }, ERROR_TEXTS.RATE_LIMITED, ["请在 3 秒后重试。"], "RATE_LIMITED · m"],
    [{ code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: 0 } }, ERROR_TEXTS.RATE_LIMITED, [], "RATE_LIMITED · m"],
    [{ code: "RATE_LIMITED", message: "m", params: { retry_after_seconds: "5" } }, ERROR_TEXTS.RATE_LIMITED, [], "RATE_LIMITED · m"],
    [
      { code: "RATE_LIMITED", message: "m", params: { source: "oauth_token_endpoint", retry_after_seconds: 60 } },
      ERROR_TEXTS.RATE_LIMITED,
      ["登录状态刷新受到服务器限制。", "请在 60 秒后重试。"],
      "RATE_LIMITED · m",
    ],
    [
      { code: "RATE_LIMITED", message: "m", params: { operation: "personal_key_reveal" } },
      ERROR_TEXTS.RATE_LIMITED,
      ["读取个人密钥时受到服务器限制。"],
      "RATE_LIMITED · m",
    ],
    [{ code: "API_ERROR", message: "m", params: { retry_after_seconds: 9 } }, "服务器返回了错误。", [], "API_ERROR · m"],
  ])("banner for %j", (error, headline, detail, technical) => {
    expect(bannerText(error)).toEqual({ headline, detail, technical });
  });

  it("turns a rejection into an error value", () => {
    const keyed = { code: "IO", message: "disk", params: { status: 1 } };
    expect(toErrorValue(keyed)).toBe(keyed);
    expect(toErrorValue("Command foo not found")).toEqual({ code: "INTERNAL", message: "Command foo not found" });
    expect(toErrorValue(new Error("boom"))).toEqual({ code: "INTERNAL", message: "boom" });
    expect(toErrorValue({ message: "no code" })).toEqual({ code: "INTERNAL", message: '{"message":"no code"}' });
    expect(toErrorValue(null)).toEqual({ code: "INTERNAL", message: "null" });
    expect(bannerText(toErrorValue("plain")).headline).toBe("内部错误。");
  });
});

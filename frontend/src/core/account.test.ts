import { describe, expect, it } from "vitest";
import {
  SIGNED_OUT,
  TOPUP_INVALID,
  analyticsHint,
  cacheable,
  parseThreshold,
  showsEntrySelector,
  syncIdentity,
  thresholdField,
  topupUrl,
  usableAccount,
  usageLabels,
} from "./account";
import type { Snapshot } from "./types";

const account = {
  quota: { quota: 500000, unlimited: false, application_quota: null, quota_per_unit: 500000 },
  usage: null,
  usd: 1,
  band: "warn",
  quota_per_unit: 500000,
  fetched_at: "2026-03-02T08:00:00+00:00",
};

describe("account rules", () => {
  it("keys the sync by issuer, subject and client", () => {
    expect(syncIdentity(null)).toBe(SIGNED_OUT);
    const snap = {
      signed_in: true,
      account_subject: null,
      username: "u",
      settings: { issuer: "https://i", client_id: "c" },
    } as unknown as Snapshot;
    expect(syncIdentity(snap)).toBe('["https://i","u","c"]');
    expect(cacheable('["https://i","u","c"]')).toBe(true);
    expect(cacheable('["https://i","","c"]')).toBe(false);
    expect(cacheable(SIGNED_OUT)).toBe(false);
  });

  it("uses a cached account only when it is whole", () => {
    expect(usableAccount(account)).toBe(true);
    expect(usableAccount({ ...account, quota_per_unit: 0 })).toBe(false);
    expect(usableAccount({ ...account, band: "red" })).toBe(false);
    expect(usableAccount({ ...account, usd: Number.NaN })).toBe(false);
    expect(usableAccount({ ...account, fetched_at: "soon" })).toBe(false);
  });

  it("builds the top-up address from the site's web address", () => {
    expect(topupUrl("https://www.site.example/app//?x=1#y")).toBe("https://www.site.example/app/console/topup");
    expect(topupUrl("http://user:pw@site.example")).toBe("http://site.example/console/topup");
    expect(() => topupUrl("javascript:alert(1)")).toThrow(TOPUP_INVALID);
    expect(() => topupUrl("")).toThrow(TOPUP_INVALID);
  });

  it("reads the threshold field", () => {
    expect(parseThreshold("  ")).toBeNull();
    expect(parseThreshold("-1")).toBeNull();
    expect(parseThreshold("abc")).toBeNull();
    expect(parseThreshold("0")).toBe(0);
    expect(parseThreshold("5.5")).toBe(5.5);
    expect(thresholdField(2500000, 500000)).toBe("5.00");
    expect(thresholdField(2500000, 0)).toBe("0.00");
  });

  it("chooses hints and labels", () => {
    expect(analyticsHint("NOT_FOUND")).toBe("平台暂未开放账户用量统计，请稍后再试。");
    expect(analyticsHint("HTTP_403")).toBe("当前账户暂无权限读取此统计，请重新登录或联系平台管理员。");
    expect(analyticsHint("API_ERROR")).toBeNull();
    expect(usageLabels({ total_quota_used: 1, request_count: null, scope: "api_keys", key_count: 3 }).note).toBe(
      "当前 3 个可见密钥累计，不含已删除的密钥",
    );
    expect(usageLabels(null).amount).toBe("累计消耗");
    expect(showsEntrySelector("https://www.morvane.example//")).toBe(true);
    expect(showsEntrySelector("http://127.0.0.1:1")).toBe(false);
  });
});

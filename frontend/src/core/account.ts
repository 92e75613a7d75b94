// The account page's records and the pure rules around them: the sync
// identity, the cache check, the top-up address, the analytics key, the
// threshold field and the texts chosen by band and usage scope.
import type { AccountAnalytics, AccountQuotaView, AccountUsage } from "../api/generated/commands";
import type { ErrorValue } from "./errors";
import type { Snapshot } from "./types";

export type Band = "healthy" | "warn" | "critical" | "zero";
export const BANDS: readonly Band[] = ["healthy", "warn", "critical", "zero"];

// The records the account commands reply with, as the back end writes them.
export type {
  AccountAnalytics,
  AccountQuotaView,
  AccountUsage,
  Announcement,
  AnnouncementView,
} from "../api/generated/commands";

export function isBand(band: string): band is Band {
  return (BANDS as readonly string[]).includes(band);
}

export const SIGNED_OUT = "signed-out";
export const CACHE_PREFIX = "kavex.account-cache.v1:";
export const STALE_AFTER_MS = 90_000;

function subjectOf(snap: Snapshot): string {
  return snap.account_subject || snap.username || "";
}

export function syncIdentity(snap: Snapshot | null): string {
  if (!snap || !snap.signed_in) return SIGNED_OUT;
  return JSON.stringify([snap.settings?.issuer ?? "", subjectOf(snap), snap.settings?.client_id ?? ""]);
}

// Only an identity of three non-empty strings has a cache.
export function cacheable(identity: string): boolean {
  try {
    const parts: unknown = JSON.parse(identity);
    return Array.isArray(parts) && parts.length === 3 && parts.every((p) => typeof p === "string" && p !== "");
  } catch {
    return false;
  }
}

export function usableAccount(value: unknown): value is AccountQuotaView {
  if (!value || typeof value !== "object") return false;
  const v = value as Partial<AccountQuotaView>;
  return (
    typeof v.usd === "number" &&
    Number.isFinite(v.usd) &&
    !!v.quota &&
    typeof v.quota.quota === "number" &&
    Number.isFinite(v.quota.quota) &&
    typeof v.quota.unlimited === "boolean" &&
    typeof v.quota_per_unit === "number" &&
    v.quota_per_unit > 0 &&
    typeof v.band === "string" &&
    isBand(v.band) &&
    typeof v.fetched_at === "string" &&
    !Number.isNaN(Date.parse(v.fetched_at))
  );
}

export const TOPUP_INVALID = "充值地址无效，请检查站点设置。";

// The site's web address with "/console/topup" after its path; only http and https.
export function topupUrl(webUrl: string | null | undefined): string {
  let url: URL;
  try {
    url = new URL(webUrl ?? "");
  } catch {
    throw new Error(TOPUP_INVALID);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error(TOPUP_INVALID);
  const path = url.pathname.replace(/\/+$/, "");
  return `${url.protocol}//${url.host}${path}/console/topup`;
}

export const PERIODS = [
  { id: "today", label: "今天" },
  { id: "7d", label: "近 7 天" },
  { id: "30d", label: "近 30 天" },
] as const;
export type Period = (typeof PERIODS)[number]["id"];

// Minutes east of UTC.
export function timezoneOffsetEast(date = new Date()): number {
  const offset = -date.getTimezoneOffset();
  return offset === 0 ? 0 : offset;
}

export function localDay(date = new Date()): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

export function analyticsKey(snap: Snapshot | null, period: Period, offset: number, day: string): string {
  return JSON.stringify([
    snap?.site?.site_id ?? "",
    snap?.settings?.issuer ?? "",
    snap ? subjectOf(snap) : "",
    snap?.settings?.client_id ?? "",
    !!snap?.signed_in,
    period,
    offset,
    day,
  ]);
}

export const SCOPE_MISMATCH: ErrorValue = {
  code: "ANALYTICS_SCOPE_MISMATCH",
  message: "统计结果与所选时间范围不一致，请重新刷新。",
};

export function analyticsMatches(report: AccountAnalytics, period: string, offset: number): boolean {
  return report.scope === "account" && report.period === period && report.timezone_offset_minutes === offset;
}

export function analyticsHint(code: string): string | null {
  const c = code.toUpperCase();
  if (["UNSUPPORTED", "UNAVAILABLE", "NOT_FOUND", "NOT_IMPLEMENTED", "404"].some((w) => c.includes(w)))
    return "平台暂未开放账户用量统计，请稍后再试。";
  if (["FORBIDDEN", "SCOPE_REQUIRED", "SCOPE_DENIED", "INSUFFICIENT_SCOPE", "PERMISSION", "403"].some((w) => c.includes(w)))
    return "当前账户暂无权限读取此统计，请重新登录或联系平台管理员。";
  return null;
}

export const BAND_TEXT: Record<Band, string> = {
  healthy: "余额充足",
  warn: "余额偏低",
  critical: "余额严重不足",
  zero: "余额已用完",
};

export interface UsageLabels {
  amount: string;
  requests: string;
  note: string;
  missingRequests: string;
}

export function usageLabels(usage: AccountUsage | null): UsageLabels {
  if (usage?.scope === "api_keys")
    return {
      amount: "密钥累计消耗",
      requests: "累计请求",
      note: `当前 ${usage.key_count ?? "全部"} 个可见密钥累计，不含已删除的密钥`,
      missingRequests: "平台暂未提供密钥请求次数",
    };
  if (usage?.scope === "account")
    return {
      amount: "账户累计消耗",
      requests: "账户累计请求",
      note: "平台报告的账户累计消耗",
      missingRequests: "平台暂未提供请求次数",
    };
  return {
    amount: usage ? "本应用用量" : "累计消耗",
    requests: usage ? "本应用请求" : "累计请求",
    note: "仅统计归属于此应用的已报告用量",
    missingRequests: "平台暂未提供请求次数",
  };
}

export const THRESHOLD_INVALID = "请输入大于或等于 0 的有效金额。";

// The threshold field's value in dollars, or none when it is not a finite number of at least 0.
export function parseThreshold(text: string): number | null {
  if (text.trim() === "") return null;
  const value = Number(text);
  if (!Number.isFinite(value) || value < 0) return null;
  return value;
}

export function thresholdField(rawUnits: unknown, quotaPerUnit: unknown): string {
  const raw = typeof rawUnits === "number" ? rawUnits : 0;
  const unit = typeof quotaPerUnit === "number" && quotaPerUnit > 0 ? quotaPerUnit : 0;
  return unit > 0 ? (raw / unit).toFixed(2) : "0.00";
}

export function formatCount(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  return new Intl.NumberFormat("zh-CN").format(value);
}

export function formatRate(value: number | null | undefined): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "—";
  return `${Number(value.toFixed(2))}%`;
}

export interface SignInEntry {
  id: string;
  label: string;
  host: string;
}

// The main site's own issuer: only there the entry selector shows.
export const MAIN_ISSUER = "https://www.morvane.example";
export const SIGN_IN_ENTRIES: readonly SignInEntry[] = [
  { id: "main", label: "主入口", host: "www.morvane.example" },
  { id: "cdn", label: "Google Cloud CDN", host: "cdn.morvane.example" },
  { id: "cf", label: "Cloudflare", host: "api.morvane.example" },
  { id: "us", label: "美国直连", host: "us.morvane.example" },
  { id: "hk", label: "香港线路", host: "hk.morvane.example" },
  { id: "strandvault", label: "备用域名", host: "auth.morvane-relay.example" },
];

export function showsEntrySelector(issuer: string | null | undefined): boolean {
  return (issuer ?? "").replace(/\/+$/, "") === MAIN_ISSUER;
}

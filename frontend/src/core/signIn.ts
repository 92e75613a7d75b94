// The sign-in entries (the `route` of `login`) and how one sign-in goes on
// while the browser has it.
import { bannerText, unansweredWords, type ErrorValue } from "./errors";

export interface SignInEntry {
  id: string;
  label: string;
  host: string;
}

// The hosts of the lines are those the program trusts for the main site;
// the main entry signs in at the configured issuer itself.
export const SIGN_IN_ENTRIES: readonly Omit<SignInEntry, "host">[] = [
  { id: "main", label: "主入口" },
  { id: "cdn", label: "Google Cloud CDN" },
  { id: "cf", label: "Cloudflare" },
  { id: "us", label: "美国直连" },
  { id: "hk", label: "香港线路" },
  { id: "strandvault", label: "备用域名" },
];

const LINE_HOSTS: Readonly<Record<string, string>> = {
  cdn: "cdn.morvane.example",
  cf: "cf.morvane.example",
  us: "us.morvane.example",
  hk: "hk.morvane.example",
  strandvault: "auth.morvane-relay.example",
};

function hostOf(url: string | null | undefined): string {
  if (!url) return "";
  try {
    return new URL(url).host;
  } catch {
    return "";
  }
}

// The entries with the host each one uses.
export function signInEntries(issuer: string | null | undefined): SignInEntry[] {
  return SIGN_IN_ENTRIES.map((e) => ({ ...e, host: e.id === "main" ? hostOf(issuer) : LINE_HOSTS[e.id] ?? "" }));
}

export function entryLabel(entry: SignInEntry): string {
  return entry.host ? `${entry.label} · ${entry.host}` : entry.label;
}

// The notice of a sign-in that could not start, in the user's words: an
// entry out of reach is named by its host, with what it did when the back end
// names the cause (a connection closed without a byte is no server error).
export function signInNotStarted(error: ErrorValue, host: string): string {
  const params = typeof error.params === "object" && error.params !== null ? error.params : {};
  const unanswered = unansweredWords({ ...params, host });
  if (unanswered) return `登录未开始：${unanswered}也可以换一个登录入口。`;
  if (error.code === "NETWORK_UNREACHABLE")
    return `登录未开始：无法连接${host ? ` ${host}` : "登录服务器"}。请检查网络连接或代理设置，或换一个登录入口后重试。`;
  const text = bannerText(error);
  return `登录未开始：${[text.headline, ...text.detail].join("")}`;
}

export type SignInPhase = "idle" | "opening" | "waiting";

// What an app-event does to a sign-in in progress: the outcome ends the wait.
export function phaseAfterEvent(phase: SignInPhase, payload: unknown): { phase: SignInPhase; failed?: { code: string; message: string } } {
  const event = payload as { kind?: unknown; code?: unknown; message?: unknown; signed_in?: unknown };
  if (phase === "idle") return { phase };
  if (event?.kind === "auth_changed" && event.signed_in === true) return { phase: "idle" };
  if (event?.kind === "login_failed")
    return {
      phase: "idle",
      failed: { code: typeof event.code === "string" ? event.code : "INTERNAL", message: typeof event.message === "string" ? event.message : "" },
    };
  return { phase };
}

// Names derived from the site, and the frame's current line.
import type { SiteInfo, SiteLine, Snapshot } from "./types";

const filled = (v: string | null | undefined): v is string => typeof v === "string" && v !== "";

export function siteName(site: SiteInfo): string {
  return site.site_id === "morvane" ? "Kavex" : site.display_name;
}

export function appTitle(site: SiteInfo): string {
  return filled(site.app_title) ? site.app_title : `${siteName(site)} 助手`;
}

export function autoKeyName(site: SiteInfo): string {
  return filled(site.auto_key_name) ? site.auto_key_name : `${siteName(site)} Auto`;
}

const trimSlashes = (s: string) => s.replace(/\/+$/, "");

// The chosen line (by default the pinned one), else the line whose base URL
// is the relay base URL.
export function currentLine(snap: Snapshot, chosen: string | null = null): SiteLine | undefined {
  const lines = snap.site?.lines ?? [];
  const id = chosen ?? snap.settings?.pinned_line;
  if (filled(id)) {
    const byId = lines.find((l) => trimSlashes(l.id) === trimSlashes(id));
    if (byId) return byId;
  }
  const relay = snap.settings?.relay_base_url;
  if (filled(relay)) return lines.find((l) => trimSlashes(l.base_url) === trimSlashes(relay));
  return undefined;
}

// The account identity that keys the agents view cache.
export function accountIdentity(snap: Snapshot): string {
  return JSON.stringify([
    snap.settings?.issuer ?? null,
    snap.settings?.client_id ?? null,
    snap.account_subject ?? null,
    snap.signed_in,
    snap.site?.codex_provider_id ?? null,
    snap.settings?.relay_base_url ?? null,
  ]);
}

// The parts of the snapshot that the shell and its frame read.

export interface SiteLine {
  id: string;
  display_name: string;
  base_url: string;
  region?: string | null;
  description?: string | null;
}

export interface SiteInfo {
  site_id: string;
  display_name: string;
  app_title?: string | null;
  product_name?: string | null;
  auto_key_name?: string | null;
  issuer?: string | null;
  client_id?: string | null;
  web_url?: string | null;
  codex_provider_id?: string | null;
  relay_base_url?: string | null;
  lines: SiteLine[];
}

export interface SnapshotSettings {
  theme?: string | null;
  issuer?: string | null;
  client_id?: string | null;
  pinned_line?: string | null;
  relay_base_url?: string | null;
  disclosure_accepted?: boolean;
  [key: string]: unknown;
}

export interface Snapshot {
  version: string;
  signed_in: boolean;
  account_subject: string | null;
  username: string | null;
  display_name: string | null;
  user_key_read_available: boolean;
  user_key_write_available: boolean;
  key_minting_available?: boolean;
  site: SiteInfo;
  settings: SnapshotSettings;
  desktop_config?: unknown;
  [key: string]: unknown;
}

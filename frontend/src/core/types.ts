// The snapshot as the back end writes it: its types are generated from the
// back end's records at build time (api/generated/commands.ts).

export type {
  LineConfig as SiteLine,
  SiteConfig as SiteInfo,
  Settings as SnapshotSettings,
  Snapshot,
} from "../api/generated/commands";

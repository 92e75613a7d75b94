// What a fresh snapshot changes on the document.
import { appTitle } from "../core/site";
import type { Snapshot } from "../core/types";

export const APPEARANCE_KEY = "kavex.appearance";

export function applySnapshotToDocument(snap: Snapshot): void {
  const theme = typeof snap.settings?.theme === "string" && snap.settings.theme ? snap.settings.theme : "system";
  const root = document.documentElement;
  root.lang = "zh-CN";
  root.setAttribute("data-theme", theme);
  if (snap.site) document.title = appTitle(snap.site);
  try {
    window.localStorage.setItem(APPEARANCE_KEY, theme);
  } catch {
    // Storage may be unavailable; the theme still applies for this page.
  }
}

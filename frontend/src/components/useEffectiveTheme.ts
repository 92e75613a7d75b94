import { useSyncExternalStore } from "react";
import { effectiveTheme, systemPrefersDark, type EffectiveTheme } from "../core/theme";

function subscribe(listener: () => void): () => void {
  const observer = new MutationObserver(listener);
  observer.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
  const media = window.matchMedia?.("(prefers-color-scheme: dark)");
  media?.addEventListener?.("change", listener);
  return () => {
    observer.disconnect();
    media?.removeEventListener?.("change", listener);
  };
}

export function useEffectiveTheme(): EffectiveTheme {
  return useSyncExternalStore(subscribe, () =>
    effectiveTheme(document.documentElement.getAttribute("data-theme"), systemPrefersDark()),
  );
}

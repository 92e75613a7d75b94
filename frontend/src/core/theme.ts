// The effective theme: "dark" and "light" as set, anything else follows the system.

export type EffectiveTheme = "light" | "dark";

export function effectiveTheme(dataTheme: string | null | undefined, systemPrefersDark: boolean): EffectiveTheme {
  if (dataTheme === "dark") return "dark";
  if (dataTheme === "light") return "light";
  return systemPrefersDark ? "dark" : "light";
}

export function systemPrefersDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function"
    ? window.matchMedia("(prefers-color-scheme: dark)").matches
    : false;
}

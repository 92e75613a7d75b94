// Tool logos by tool id and the brand logo by site.
import { CLIENT_LABELS } from "../core/clients";
import { siteName } from "../core/site";
import type { SiteInfo } from "../core/types";
import { TerminalIcon } from "./Icons";
import { useEffectiveTheme } from "./useEffectiveTheme";

const IMAGE_LOGOS: Readonly<Record<string, { src: string; alt: string }>> = {
  claude: { src: "/brands/claude.svg", alt: "Claude Code" },
  claude_desktop: { src: "/brands/claude.svg", alt: "Claude Desktop" },
  gemini: { src: "/brands/gemini.svg", alt: "Gemini" },
  workbuddy: { src: "/brands/workbuddy.svg", alt: "WorkBuddy" },
  opencode: { src: "/brands/opencode.svg", alt: "OpenCode" },
  antigravity: { src: "/brands/antigravity.svg", alt: "Antigravity" },
};

const TERMINAL_TOOLS = new Set([
  "grokbuild",
  "kimi",
  "mcode",
  "qoder",
  "qoder_cn",
  "copilot",
  "codebuddy",
  "zcode",
  "dsh",
  "pi",
  "openclaw",
  "hermes",
  "omp",
]);

export function ToolLogo({ tool, size = 28 }: { tool: string; size?: number }) {
  const theme = useEffectiveTheme();
  if (tool === "codex" || tool === "codex_cli") {
    const src = theme === "dark" ? "/brands/codex-dark.png" : "/brands/codex-light.png";
    return <img className="tool-logo" src={src} width={size} height={size} alt="Codex App" />;
  }
  const image = IMAGE_LOGOS[tool];
  if (image) return <img className="tool-logo" src={image.src} width={size} height={size} alt={image.alt} />;
  if (TERMINAL_TOOLS.has(tool)) {
    return (
      <span className="tool-logo tool-logo-terminal" style={{ width: size, height: size }}>
        <TerminalIcon label={CLIENT_LABELS[tool] ?? tool} />
      </span>
    );
  }
  return null;
}

export function BrandLogo({ site, variant }: { site: SiteInfo | null | undefined; variant: "mark" | "wordmark" }) {
  const theme = useEffectiveTheme();
  const dark = theme === "dark";
  if (site?.site_id === "veskapi") {
    const src =
      variant === "mark"
        ? dark
          ? "/brands/veskapi/vesk-symbol-white.svg"
          : "/brands/veskapi/vesk-symbol.svg"
        : dark
          ? "/brands/veskapi/vesk-wordmark-dark.svg"
          : "/brands/veskapi/vesk-wordmark-light.svg";
    return <img className={`brand-${variant}`} src={src} alt={site.display_name} />;
  }
  if (site && site.site_id !== "morvane") return <span className={`brand-text brand-${variant}`}>{siteName(site)}</span>;
  const src = variant === "mark" ? "/kavex-mark.png" : dark ? "/kavex-logo-dark.png" : "/kavex-logo.png";
  return <img className={`brand-${variant}`} src={src} alt="KAVEX" />;
}

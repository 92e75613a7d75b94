// Display labels of the clients, by client id.
export const CLIENT_LABELS: Readonly<Record<string, string>> = Object.freeze({
  codex: "Codex",
  claude: "Claude Code CLI",
  claude_desktop: "Claude Code 桌面版",
  gemini: "Gemini CLI",
  opencode: "OpenCode",
  workbuddy: "WorkBuddy",
  antigravity: "Antigravity Desktop",
  grokbuild: "Grok Build",
  kimi: "Kimi Code",
  mcode: "MiniMax Code",
  qoder: "Qoder CLI 国际版",
  qoder_cn: "Qoder CLI 国内版",
  copilot: "Copilot CLI",
  codebuddy: "CodeBuddy",
  zcode: "ZCode",
  dsh: "DeepSeek Harness",
  pi: "Pi",
  openclaw: "OpenClaw",
  hermes: "Hermes Agent",
  omp: "Oh My Pi",
});

// The model ids Claude Desktop's third-party gateway accepts: a Claude family
// model, optionally under the "anthropic/" vendor prefix. The back end holds
// the same rule when it writes the client's configuration.
const CLAUDE_DESKTOP_MODEL = /^(anthropic\/)?claude-(sonnet|opus|haiku|fable)-[a-z0-9.-]+$/i;

export function isClaudeDesktopModel(id: string): boolean {
  return CLAUDE_DESKTOP_MODEL.test(id);
}

// The models of a key's list that Claude Desktop can use, in the list's order.
export function claudeDesktopModels(ids: readonly string[]): string[] {
  return ids.filter(isClaudeDesktopModel);
}

// What the access page reads of the saved providers, and the rules it shows
// them by: which one the client really uses, the labels of the page and of
// each card, the address a format gets, and the models a client accepts.

export interface ProviderAdvanced {
  reasoning_effort: string | null;
  review_model: string | null;
  approval_policy: string | null;
  sandbox_mode: string | null;
  model_context_window: number | null;
  model_auto_compact_token_limit: number | null;
  claude_opus_model: string | null;
  claude_sonnet_model: string | null;
  claude_haiku_model: string | null;
  claude_permission_mode: string | null;
}

export const EMPTY_ADVANCED: ProviderAdvanced = {
  reasoning_effort: null,
  review_model: null,
  approval_policy: null,
  sandbox_mode: null,
  model_context_window: null,
  model_auto_compact_token_limit: null,
  claude_opus_model: null,
  claude_sonnet_model: null,
  claude_haiku_model: null,
  claude_permission_mode: null,
};

export interface ProviderPlatform {
  key_id: number;
  issuer: string;
  subject: string;
  line_id: string;
  models: string[];
  notes: string;
  advanced: ProviderAdvanced;
}

export interface ProviderEntry {
  gateway_id: string | null;
  profile: {
    id: string;
    agent: string;
    name: string;
    base_url: string;
    model: string;
    masked_key: string;
    api_format: string;
    revision: string;
    platform: ProviderPlatform | null;
  };
  warnings: string[];
  status: string;
  config_fingerprint: string;
  env_conflicts: unknown[];
  key_present: boolean;
}

export interface ModeView {
  status: string;
  mode: string;
  default_provider: string | null;
  members: string[];
  config_fingerprint: string;
  state_fingerprint: string;
}

export interface Binding {
  model: string;
  relay_base_url: string;
  credential_ref: { source: string; issuer: string | null; subject: string | null; id: number | null; local_handle: string | null };
}

export const CONNECTION_MODE_CLIENTS = new Set(["codex", "claude"]);
export const ADDED_CLIENTS = new Set(["mcode", "copilot", "codebuddy", "zcode", "dsh", "pi", "openclaw", "hermes", "omp"]);
// Clients whose restore has a command of its own.
export const OWN_RESTORE_CLIENTS = new Set(["claude_desktop", "antigravity", "workbuddy"]);

export const FORMAT_LABELS: Readonly<Record<string, string>> = {
  openai_responses: "OpenAI Responses（Codex）",
  openai_chat: "OpenAI Chat Completions",
  anthropic: "Anthropic Messages",
  gemini_native: "Gemini 原生 API",
};

// The formats the editor offers a client, its default first.
const ALL_FORMATS = ["openai_chat", "openai_responses", "anthropic", "gemini_native"];
const THREE_FORMATS = ["openai_chat", "openai_responses", "anthropic"];
const CLIENT_FORMATS: Readonly<Record<string, string[]>> = {
  codex: ["openai_responses"],
  claude: ["anthropic"],
  claude_desktop: ["anthropic"],
  gemini: ["gemini_native"],
  opencode: ALL_FORMATS,
  workbuddy: ["openai_chat"],
  antigravity: ["gemini_native"],
  grokbuild: ["openai_responses"],
  kimi: ALL_FORMATS,
  codebuddy: ["openai_chat"],
  pi: ALL_FORMATS,
  openclaw: ALL_FORMATS,
  omp: ALL_FORMATS,
};
export function clientFormats(client: string): string[] {
  return CLIENT_FORMATS[client] ?? THREE_FORMATS;
}

const trimUrl = (s: string) => s.trim().replace(/\/+$/, "").toLowerCase();

// The provider the client really uses, if any.
export function currentProvider(
  client: string,
  providers: ProviderEntry[],
  view: ModeView | null,
  binding: Binding | null,
): ProviderEntry | null {
  if (!CONNECTION_MODE_CLIENTS.has(client) || !view) {
    return providers.find((p) => p.status === "active" || p.status === "registered") ?? null;
  }
  if (view.status !== "active" || view.mode !== "direct") return null;
  const byDefault = providers.find((p) => p.profile.id === view.default_provider);
  if (byDefault) return byDefault;
  if (!binding) return null;
  const ref = binding.credential_ref;
  return (
    providers.find((p) => {
      if (ref.local_handle === p.profile.id) return true;
      const platform = p.profile.platform;
      return (
        !!platform &&
        ref.source === "user" &&
        ref.id === platform.key_id &&
        ref.issuer === platform.issuer &&
        ref.subject === platform.subject &&
        binding.model === p.profile.model &&
        trimUrl(binding.relay_base_url) === trimUrl(p.profile.base_url)
      );
    }) ?? null
  );
}

// The page's status label, first match wins.
export function pageStatus(
  client: string,
  providers: ProviderEntry[],
  view: ModeView | null,
  current: ProviderEntry | null,
  bound: boolean,
): string {
  if (view?.status === "changed" || providers.some((p) => p.status === "changed")) return "外部配置有变更";
  if (view?.status === "pending" || providers.some((p) => p.status === "pending")) return "修改待应用";
  if (view?.status === "stopped") return "本地服务未运行";
  // Claude Desktop's binding is the configuration its own dialog wrote, not a provider of this page.
  if (!current && bound && client === "claude_desktop") return "历史配置";
  if (current || bound) return ADDED_CLIENTS.has(client) ? "已添加" : "使用中";
  return "尚未接入";
}

// A card's label and the tone of its pill.
export function cardStatus(
  client: string,
  p: ProviderEntry,
  isCurrent: boolean,
): { label: string; tone: "warn" | "ok" | "muted" } {
  if (p.status === "changed") return { label: "外部配置有变更", tone: "warn" };
  if (p.status === "pending") return { label: "修改待应用", tone: "warn" };
  if (isCurrent) return { label: ADDED_CLIENTS.has(client) ? "已添加" : "使用中", tone: "ok" };
  return { label: p.profile.platform ? "已保存" : "历史配置", tone: "muted" };
}

// The address of a line for a format: no trailing slashes, one "/v1" taken off
// (kept for Gemini's native API), and "/v1" for the OpenAI formats.
export function baseUrlForFormat(line: string, format: string): string {
  let url = line.trim().replace(/\/+$/, "");
  if (format !== "gemini_native") url = url.replace(/\/v1$/, "");
  if (format.startsWith("openai")) url += "/v1";
  return url;
}

const NOT_TEXT = /image|banana|embedding|tts|audio|video/i;

// The fetched models a client can use.
export function modelsForClient(client: string, models: string[]): string[] {
  switch (client) {
    case "claude_desktop":
      return models.filter((m) => /^(?:anthropic\/)?claude-(?:sonnet|opus|haiku|fable)-[a-z0-9.-]+$/i.test(m));
    case "antigravity":
      return models.filter((m) => {
        const last = m.split("/").pop() ?? "";
        return last.startsWith("gemini-") && !/\s/.test(m) && !NOT_TEXT.test(m);
      });
    case "workbuddy":
      return models.filter((m) => !NOT_TEXT.test(m) && !/whisper|dall-e|moderation/i.test(m));
    default:
      return models;
  }
}

// Above this many fetched models the editor offers a search over them.
export const MODEL_SEARCH_OVER = 8;

// The models the default-model select lists for a search: those whose name
// holds the text (any case), and the chosen one whatever the search.
export function shownModels(models: string[], search: string, chosen: string): string[] {
  const needle = search.trim().toLowerCase();
  if (!needle) return models;
  return models.filter((m) => m === chosen || m.toLowerCase().includes(needle));
}

// The default model after a fetch: the chosen one if still offered, else
// (Codex) the site's default, else the first.
export function chooseDefaultModel(client: string, models: string[], chosen: string, siteDefault: string): string {
  if (chosen && models.includes(chosen)) return chosen;
  if (client === "codex" && models.includes(siteDefault)) return siteDefault;
  return models[0] ?? "";
}

// The models a save sends: the default, then each advanced choice, once each.
export function savedModels(defaultModel: string, advanced: ProviderAdvanced): string[] {
  const out: string[] = [];
  for (const m of [
    defaultModel,
    advanced.review_model,
    advanced.claude_opus_model,
    advanced.claude_sonnet_model,
    advanced.claude_haiku_model,
  ]) {
    if (m && !out.includes(m)) out.push(m);
  }
  return out;
}

// What a request to close a client's processes came to.
export function stoppedText(r: { stopped: number; failed: number }): string {
  if (r.failed > 0) return `已请求关闭 ${r.stopped} 个进程，${r.failed} 个进程未能关闭。`;
  return r.stopped > 0 ? `已请求关闭 ${r.stopped} 个客户端进程。` : "未找到可识别的客户端进程。";
}

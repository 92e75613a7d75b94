// The drawer that adds or edits a provider bound to a platform personal key:
// the key, the line, the models the key may use there (fetched, never typed),
// the name and notes, the address and format, and the client's advanced
// options. Saving stores the provider; it does not change the client.
import { useEffect, useRef, useState } from "react";
import { core, platformProviders } from "../../api/commands";
import { Note } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { BrandLogo } from "../../components/Logos";
import { CLIENT_LABELS } from "../../core/clients";
import type { ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { KeyPicker } from "../keys/KeyPicker";
import PlatformKeysPage from "../keys/PlatformKeysPage";
import type { CredentialSelection } from "../keys/keyModel";
import {
  ADDED_CLIENTS,
  EMPTY_ADVANCED,
  FORMAT_LABELS,
  MODEL_SEARCH_OVER,
  baseUrlForFormat,
  chooseDefaultModel,
  clientFormats,
  modelsForClient,
  savedModels,
  shownModels,
  type ProviderAdvanced,
  type ProviderEntry,
} from "./providerModel";

const FIXED_ADDRESS = new Set(["claude_desktop", "workbuddy", "antigravity"]);
const CONTEXT_REQUIRED = new Set(["grokbuild", "kimi"]);
const EFFORTS = ["none", "minimal", "low", "medium", "high", "xhigh"];
const APPROVALS: [string, string][] = [
  ["untrusted", "不可信操作先询问"],
  ["on-request", "按需申请批准"],
  ["never", "不请求批准"],
];
const SANDBOXES: [string, string][] = [
  ["read-only", "只读"],
  ["workspace-write", "允许工作区写入"],
  ["danger-full-access", "完全访问"],
];
const PERMISSIONS: [string, string][] = [
  ["default", "默认询问"],
  ["acceptEdits", "自动批准编辑"],
  ["plan", "计划模式"],
  ["bypassPermissions", "跳过权限询问"],
];

function positive(n: number | null): boolean {
  return n === null || (Number.isSafeInteger(n) && n > 0);
}

// The advanced options are valid: safe positive integers, the threshold within the context.
export function advancedValid(client: string, a: ProviderAdvanced): boolean {
  if (CONTEXT_REQUIRED.has(client) && a.model_context_window === null) return false;
  if (!positive(a.model_context_window) || !positive(a.model_auto_compact_token_limit)) return false;
  return (
    a.model_context_window === null ||
    a.model_auto_compact_token_limit === null ||
    a.model_auto_compact_token_limit <= a.model_context_window
  );
}

function Select({
  label,
  value,
  empty,
  options,
  onChange,
}: {
  label: string;
  value: string | null;
  empty: string;
  options: [string, string][];
  onChange: (v: string | null) => void;
}) {
  return (
    <label className="form-field">
      <span className="form-label">{label}</span>
      <select value={value ?? ""} onChange={(e) => onChange(e.target.value === "" ? null : e.target.value)}>
        <option value="">{empty}</option>
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

function NumberField({
  label,
  value,
  onChange,
}: {
  label: string;
  value: number | null;
  onChange: (v: number | null) => void;
}) {
  return (
    <label className="form-field">
      <span className="form-label">{label}</span>
      <input
        inputMode="numeric"
        placeholder="沿用客户端设置"
        value={value === null ? "" : String(value)}
        onChange={(e) => onChange(e.target.value.trim() === "" ? null : Number(e.target.value.trim()))}
      />
    </label>
  );
}

export function ProviderEditor({
  snap,
  client,
  editing,
  onClose,
  onSaved,
  reload,
}: {
  snap: Snapshot;
  client: string;
  editing: ProviderEntry | null;
  onClose: () => void;
  onSaved: () => Promise<void>;
  reload: () => Promise<void>;
}) {
  const site = snap.site;
  const label = CLIENT_LABELS[client] ?? client;
  const brand = site.site_id === "morvane" ? "kavex" : site.display_name;
  const formats = clientFormats(client);
  const platform = editing?.profile.platform ?? null;
  const lineUrl = (id: string) => site.lines.find((l) => l.id === id)?.base_url ?? site.relay_base_url;

  const [credential, setCredential] = useState<CredentialSelection | null>(null);
  const [lineId, setLineId] = useState(platform?.line_id ?? "");
  const [format, setFormat] = useState(editing?.profile.api_format || formats[0]);
  const [address, setAddress] = useState(editing?.profile.base_url ?? baseUrlForFormat(site.relay_base_url, formats[0]));
  const [name, setName] = useState(editing?.profile.name ?? `${brand} · ${label}`);
  const [notes, setNotes] = useState(platform?.notes ?? "");
  const [advanced, setAdvanced] = useState<ProviderAdvanced>({ ...EMPTY_ADVANCED, ...(platform?.advanced ?? {}) });
  const [models, setModels] = useState<string[]>(platform?.models ?? []);
  const [defaultModel, setDefaultModel] = useState(editing?.profile.model ?? "");
  const [modelSearch, setModelSearch] = useState("");
  const [fetching, setFetching] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [picking, setPicking] = useState(false);
  const [managing, setManaging] = useState(false);
  const fetchSequence = useRef(0);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  // The stored key of an edited provider until another is picked.
  const credentialRef =
    credential?.credentialRef ??
    (platform
      ? { source: "user", issuer: platform.issuer, subject: platform.subject, id: platform.key_id, local_handle: null }
      : null);

  const fetchModels = async (ref = credentialRef, line = lineId, url = address, fmt = format) => {
    if (!ref) return;
    const id = ++fetchSequence.current;
    setFetching(true);
    setError(null);
    try {
      const fetched = modelsForClient(client, ((await platformProviders.models(ref as never, line, url, fmt)) as string[]) ?? []);
      if (!alive.current || id !== fetchSequence.current) return;
      setModels(fetched);
      setDefaultModel((chosen) => chooseDefaultModel(client, fetched, chosen, site.codex_default_model));
      if (fetched.length === 0)
        setError({ code: "GROUP_OR_MODEL_UNAVAILABLE", message: "所选密钥和线路没有可选模型，请检查权限或更换线路。" });
    } catch (e) {
      if (!alive.current || id !== fetchSequence.current) return;
      setModels([]);
      setDefaultModel("");
      setError(e as ErrorValue);
    } finally {
      if (alive.current && id === fetchSequence.current) setFetching(false);
    }
  };

  const chooseLine = (id: string) => {
    setLineId(id);
    const url = baseUrlForFormat(lineUrl(id), format);
    setAddress(url);
    setModels([]);
    void fetchModels(credentialRef, id, url, format);
  };
  const chooseFormat = (fmt: string) => {
    setFormat(fmt);
    const url = baseUrlForFormat(lineUrl(lineId), fmt);
    setAddress(url);
    setModels([]);
    void fetchModels(credentialRef, lineId, url, fmt);
  };
  const set = <K extends keyof ProviderAdvanced>(key: K, value: ProviderAdvanced[K]) =>
    setAdvanced((a) => ({ ...a, [key]: value }));

  const validAdvanced = advancedValid(client, advanced);
  const advancedModelsFetched = savedModels(defaultModel, advanced).every((m) => models.includes(m));
  const canSave =
    snap.signed_in &&
    !saving &&
    name.trim() !== "" &&
    !!credentialRef &&
    models.includes(defaultModel) &&
    address.trim() !== "" &&
    validAdvanced &&
    advancedModelsFetched;

  const save = async () => {
    if (!canSave || !credentialRef) return;
    setSaving(true);
    setError(null);
    try {
      await platformProviders.save({
        id: editing?.profile.id ?? null,
        expected_revision: editing?.profile.revision ?? null,
        agent: client,
        name: name.trim(),
        notes,
        credential: credentialRef as never,
        line_id: lineId,
        models: savedModels(defaultModel, advanced),
        default_model: defaultModel,
        api_base_url: address.trim(),
        api_format: format,
        advanced,
      });
      await onSaved();
      onClose();
    } catch (e) {
      setError(e as ErrorValue);
      await onSaved().catch(() => undefined);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const modelOptions: [string, string][] = models.map((m) => [m, m]);
  return (
    <Dialog
      title={editing ? "编辑平台服务商" : "添加平台服务商"}
      variant="drawer"
      busy={saving}
      onClose={onClose}
      footer={
        <>
          <span className="form-hint provider-editor-hint">保存后再启用，当前连接不会自动改变。</span>
          <button type="button" className="button" disabled={saving} onClick={onClose}>
            取消
          </button>
          <button type="button" className="button primary" disabled={!canSave} onClick={() => void save()}>
            {saving ? "处理中…" : "保存服务商"}
          </button>
        </>
      }
    >
      <div className="provider-editor">
        <ErrorBanner error={error} />
        {ADDED_CLIENTS.has(client) && <Note>保存并启用后，将供应商添加到客户端；请在客户端中选择对应模型。</Note>}
        <div className="provider-editor-brand">
          <BrandLogo site={site} variant="mark" />
          <strong>{brand}</strong>
          <button type="button" className="link" onClick={() => void core.openUrl(site.web_url).catch((e) => setError(e))}>
            {site.web_url}
          </button>
        </div>
        {!snap.signed_in && <Note tone="warn">请先在账户页登录，再选择平台个人密钥。</Note>}
        <p className="form-hint">选择个人密钥后自动获取模型，确认默认模型即可保存。</p>

        <div className="form-field">
          <span className="form-label">
            个人密钥{" "}
            <button type="button" className="link" onClick={() => setManaging(true)}>
              管理密钥
            </button>
          </span>
          <button type="button" className="button provider-key-button" disabled={!snap.signed_in} onClick={() => setPicking(true)}>
            <span>{credential ? credential.name : platform ? `平台个人密钥 #${platform.key_id}` : "选择或新建个人密钥"}</span>
            <span className="muted">{credential ? credential.mask : platform ? editing?.profile.masked_key : "无需复制或粘贴 API Key"}</span>
            <span>选择密钥 ›</span>
          </button>
        </div>

        <label className="form-field">
          <span className="form-label">API 线路</span>
          <select value={lineId} onChange={(e) => chooseLine(e.target.value)}>
            <option value="">平台默认线路</option>
            {site.lines.map((l) => (
              <option key={l.id} value={l.id}>
                {l.display_name}
              </option>
            ))}
          </select>
        </label>

        <div className="form-field">
          <span className="form-label">
            模型{" "}
            <button type="button" className="link" disabled={!credentialRef || fetching} onClick={() => void fetchModels()}>
              {fetching ? "正在获取模型…" : "重新获取模型"}
            </button>
          </span>
          {models.length > MODEL_SEARCH_OVER && (
            <input
              type="search"
              aria-label="搜索可用模型"
              placeholder="搜索可用模型"
              value={modelSearch}
              onChange={(e) => setModelSearch(e.target.value)}
            />
          )}
          <select aria-label="默认模型" value={defaultModel} onChange={(e) => setDefaultModel(e.target.value)}>
            <option value="">{fetching ? "正在获取模型…" : "请先选择密钥获取模型"}</option>
            {shownModels(models, models.length > MODEL_SEARCH_OVER ? modelSearch : "", defaultModel).map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
          <span className="form-hint">
            {models.length > 0 ? `已获取 ${models.length} 个可用模型。` : "模型获取不发送对话请求，不产生对话费用。"}
          </span>
        </div>

        <details open={!!editing}>
          <summary>名称与备注（可选）</summary>
          <label className="form-field">
            <span className="form-label">服务商名称</span>
            <input value={name} maxLength={120} onChange={(e) => setName(e.target.value)} />
          </label>
          <label className="form-field">
            <span className="form-label">备注（可选）</span>
            <textarea
              rows={2}
              maxLength={1000}
              placeholder="例如：日常开发、团队项目"
              value={notes}
              onChange={(e) => setNotes(e.target.value)}
            />
          </label>
        </details>

        {CONTEXT_REQUIRED.has(client) && (
          <label className="form-field">
            <span className="form-label">模型最大上下文（tokens，必填）</span>
            <input
              inputMode="numeric"
              value={advanced.model_context_window === null ? "" : String(advanced.model_context_window)}
              onChange={(e) => set("model_context_window", e.target.value.trim() === "" ? null : Number(e.target.value))}
            />
            <span className="form-hint">请填写服务商提供的模型实际上下文长度。</span>
          </label>
        )}

        <details>
          <summary>API 地址与协议</summary>
          <label className="form-field">
            <span className="form-label">API 协议格式</span>
            <select value={format} onChange={(e) => chooseFormat(e.target.value)}>
              {formats.map((f) => (
                <option key={f} value={f}>
                  {FORMAT_LABELS[f] ?? f}
                </option>
              ))}
            </select>
          </label>
          <label className="form-field">
            <span className="form-label">API 请求地址</span>
            <input
              value={address}
              readOnly={FIXED_ADDRESS.has(client)}
              onChange={(e) => {
                setAddress(e.target.value);
                setModels([]);
              }}
            />
            <span className="form-hint">
              {client === "claude_desktop" && "Claude Desktop 使用所选线路的地址，请通过线路选择更改。"}
              {format.startsWith("openai")
                ? "OpenAI 格式默认包含 /v1。"
                : format === "gemini_native"
                  ? "Gemini 使用原生 API 地址。"
                  : "Anthropic 格式使用根地址，不添加 /v1。"}
              修改地址后请重新获取模型，更换域名请切换线路。
            </span>
          </label>
        </details>

        <details>
          <summary>高级选项</summary>
          <p className="form-hint">留空或选择“沿用客户端设置”时保留现有设置；保存后需启用配置才会写入客户端。</p>
          {client === "codex" ? (
            <>
              <Select
                label="推理强度"
                value={advanced.reasoning_effort}
                empty="沿用客户端设置"
                options={EFFORTS.map((e) => [e, e])}
                onChange={(v) => set("reasoning_effort", v)}
              />
              <Select
                label="审核模型（/review）"
                value={advanced.review_model}
                empty="沿用客户端设置"
                options={modelOptions}
                onChange={(v) => set("review_model", v)}
              />
              <Select
                label="自动审批策略"
                value={advanced.approval_policy}
                empty="沿用客户端设置"
                options={APPROVALS}
                onChange={(v) => set("approval_policy", v)}
              />
              <Select
                label="沙箱权限"
                value={advanced.sandbox_mode}
                empty="沿用客户端设置"
                options={SANDBOXES}
                onChange={(v) => set("sandbox_mode", v)}
              />
              <NumberField
                label="最大上下文（tokens）"
                value={advanced.model_context_window}
                onChange={(v) => set("model_context_window", v)}
              />
              <NumberField
                label="上下文自动压缩阈值（tokens）"
                value={advanced.model_auto_compact_token_limit}
                onChange={(v) => set("model_auto_compact_token_limit", v)}
              />
              {!validAdvanced && <Note tone="warn">请输入正整数，自动压缩阈值不能超过最大上下文。</Note>}
              <p className="form-hint">上下文须符合上游模型的实际能力，自动压缩阈值不能超过最大上下文；审核模型与命令审批策略分别设置。</p>
            </>
          ) : client === "claude" ? (
            <>
              {(["claude_opus_model", "claude_sonnet_model", "claude_haiku_model"] as const).map((key) => (
                <Select
                  key={key}
                  label={key === "claude_opus_model" ? "Opus 模型" : key === "claude_sonnet_model" ? "Sonnet 模型" : "Haiku 模型"}
                  value={advanced[key]}
                  empty="使用默认模型"
                  options={modelOptions}
                  onChange={(v) => set(key, v)}
                />
              ))}
              <Select
                label="权限模式"
                value={advanced.claude_permission_mode}
                empty="沿用客户端设置"
                options={PERMISSIONS}
                onChange={(v) => set("claude_permission_mode", v)}
              />
              <p className="form-hint">上下文和压缩由 Claude Code 管理，本页仅提供它支持的模型别名和权限设置。</p>
            </>
          ) : (
            <p className="form-hint">此客户端沿用默认模型和原生设置；当前无额外可写入的高级选项。</p>
          )}
        </details>
      </div>
      {managing && (
        <Dialog
          title="管理平台个人密钥"
          variant="wide"
          onClose={() => setManaging(false)}
          footer={
            <button
              type="button"
              className="button primary"
              onClick={() => {
                setManaging(false);
                void reload();
              }}
            >
              完成
            </button>
          }
        >
          <PlatformKeysPage snap={snap} reload={reload} personalOnly />
        </Dialog>
      )}
      {picking && (
        <KeyPicker
          snap={snap}
          personalOnly
          current={credential}
          onClose={() => setPicking(false)}
          onSelect={(s) => {
            setCredential(s);
            setModels([]);
            void fetchModels(s.credentialRef, lineId, address, format);
          }}
        />
      )}
    </Dialog>
  );
}

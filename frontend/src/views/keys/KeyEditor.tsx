// The drawer that creates or edits one personal key. An edit is written only
// over the version it was loaded from; a creation whose answer was unclear is
// never sent twice.
import { useEffect, useRef, useState } from "react";
import { core } from "../../api/commands";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { FormField, Note } from "../../components/Basics";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { GroupPriorityEditor } from "./GroupPriorityEditor";
import {
  autoGroupForSite,
  differsOnServer,
  fallbackOptions,
  editableSubset,
  groupError,
  identityKey,
  maskRecord,
  NEW_KEY,
  parseGroups,
  retryAfterGroupChange,
  retryOffered,
  type EditableKey,
  type KeyOptions,
  type UserKey,
} from "./keyModel";
import { keyListStore } from "./usePersonalKeyList";

interface Form {
  name: string;
  unlimited: boolean;
  quota: string;
  neverExpires: boolean;
  expiry: number;
  group: string;
  retry: boolean;
  limitModels: boolean;
  models: string[];
  ips: string;
}

const DAY = 86_400;

function formOf(k: Omit<EditableKey, "id" | "status">, factor: number): Form {
  return {
    name: k.name,
    unlimited: k.unlimited_quota,
    quota: String(k.remain_quota / factor),
    neverExpires: k.expired_time === -1,
    expiry: k.expired_time,
    group: k.group,
    retry: k.cross_group_retry,
    limitModels: k.model_limits_enabled,
    models: k.model_limits ? k.model_limits.split(",").map((m) => m.trim()).filter(Boolean) : [],
    ips: k.allow_ips ?? "",
  };
}

function localInput(seconds: number): string {
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function validate(form: Form): Record<string, string> {
  const errors: Record<string, string> = {};
  const name = form.name.trim();
  if (!name) errors.name = "请输入密钥名称。";
  else if (new TextEncoder().encode(name).length > 50) errors.name = "名称过长，请控制在 50 个英文字符或约 16 个汉字以内。";
  if (!form.unlimited) {
    const v = Number(form.quota);
    if (form.quota.trim() === "" || !Number.isFinite(v) || v < 0 || !Number.isSafeInteger(Math.round(v)))
      errors.quota = "请输入有效的非负额度，且不超过整数精度范围。";
  }
  if (!form.neverExpires && !(Number.isFinite(form.expiry) && form.expiry > 0)) errors.expiry = "请选择有效的过期时间。";
  if (form.limitModels && form.models.length === 0) errors.models = "启用模型限制后，请至少选择一个模型。";
  return errors;
}

export function KeyEditor({
  snap,
  keyId,
  onClose,
  onSaved,
  createAndSelect = false,
  groupSettings = false,
}: {
  snap: Snapshot;
  keyId: number | null;
  onClose: () => void;
  onSaved: (key: UserKey) => void;
  createAndSelect?: boolean;
  // Opened to edit a key's groups: the whole group editor, with its retry
  // switch, instead of the compact one.
  groupSettings?: boolean;
}) {
  const identity = identityKey(snap);
  const factor = Number(snap.settings.quota_per_unit) > 0 ? Number(snap.settings.quota_per_unit) : 1;
  const writable = snap.user_key_write_available;
  const editing = keyId !== null;
  const [loaded, setLoaded] = useState<UserKey | null>(null);
  const [form, setForm] = useState<Form>(() => formOf(NEW_KEY, factor));
  const [initial, setInitial] = useState<Form>(() => formOf(NEW_KEY, factor));
  const [options, setOptions] = useState<KeyOptions | null>(null);
  const [optionsError, setOptionsError] = useState<ErrorValue | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [conflict, setConflict] = useState<UserKey | null>(null);
  const [createdId, setCreatedId] = useState<number | null>(null);
  const [unclear, setUnclear] = useState(false);
  const [confirmSave, setConfirmSave] = useState(false);
  const [confirmClose, setConfirmClose] = useState(false);
  const [modelSearch, setModelSearch] = useState("");
  const alive = useRef(identity);
  alive.current = identity;

  const loadOptions = () => {
    setOptionsError(null);
    return keyListStore
      .keyOptions(identity)
      .then(async (o) => {
        if (o.unavailable_reason === "deployment_unsupported") {
          // The model catalog's groups stand in when it has any.
          const catalog = await core.models().catch(() => null);
          const fallback = catalog ? fallbackOptions(catalog, autoGroupForSite(snap.site.site_id)) : null;
          if (fallback && fallback.groups.length > 0) o = fallback;
        }
        if (alive.current !== identity) return;
        setOptions(o);
        const auto = o.policy.auto_group;
        if (!editing && o.source === "model_catalog_fallback" && auto && o.groups.some((g) => g.id === auto)) {
          // Not an unsaved change of the user's.
          setForm((f) => (f.group === "" ? { ...f, group: auto } : f));
          setInitial((f) => (f.group === "" ? { ...f, group: auto } : f));
        }
      })
      .catch((e) => alive.current === identity && setOptionsError(toErrorValue(e)));
  };

  useEffect(() => {
    const mine = identity;
    setLoading(true);
    const key = editing
      ? core.getUserKey(keyId).then((k) => {
          if (alive.current !== mine) return;
          const masked = maskRecord(k);
          setLoaded(masked);
          const f = formOf(masked, factor);
          setForm(f);
          setInitial(f);
        })
      : Promise.resolve();
    Promise.allSettled([key, loadOptions()]).then(([k]) => {
      if (alive.current !== mine) return;
      if (k.status === "rejected") setError(toErrorValue(k.reason));
      setLoading(false);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [identity, keyId]);

  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));
  const defaultCreation = !editing && options?.unavailable_reason === "deployment_unsupported";
  const errors = validate(form);
  const groupProblem = loading ? null : groupError(form.group, options, !editing, defaultCreation);
  if (groupProblem) errors.group = groupProblem;
  const groups = parseGroups(form.group);
  const offered = groups.valid && retryOffered(groups.groups, options);
  // New groups that no longer offer the retry switch turn it off; untouched
  // groups keep what the key has.
  const setGroup = (group: string) =>
    setForm((f) => {
      const next = parseGroups(group);
      return { ...f, group, retry: retryAfterGroupChange(f.retry, next.valid ? next.groups : [], options) };
    });
  const dirty = JSON.stringify(form) !== JSON.stringify(initial) && createdId === null;
  const locked = !writable || saving || createdId !== null || (editing && !loaded);
  const canSave =
    !loading && !saving && writable && !conflict && !unclear && (!editing || !!loaded) && Object.keys(errors).length === 0;

  const fields = (): Omit<EditableKey, "id" | "status"> => ({
    name: form.name.trim(),
    expired_time: form.neverExpires ? -1 : form.expiry,
    remain_quota: form.unlimited ? (loaded?.remain_quota ?? 0) : Math.round(Number(form.quota) * factor),
    unlimited_quota: form.unlimited,
    model_limits_enabled: form.limitModels,
    model_limits: form.models.join(","),
    allow_ips: form.ips.trim() === "" ? null : form.ips,
    group: form.group,
    cross_group_retry: form.retry,
  });

  const save = async () => {
    if (!canSave && createdId === null) return;
    setConfirmSave(false);
    setSaving(true);
    setError(null);
    const release = keyListStore.beginMutation(identity);
    try {
      let saved: UserKey;
      if (editing && loaded) {
        const fresh = maskRecord(await core.getUserKey(loaded.id));
        if (differsOnServer(fresh, loaded)) {
          setConflict(fresh);
          return;
        }
        const req = {
          ...editableSubset(loaded),
          ...fields(),
          id: loaded.id,
          status: loaded.status,
          expected_fingerprint: loaded.editable_fingerprint,
        };
        saved = await core.updateUserKey(req, false);
      } else if (createdId !== null) {
        saved = await core.getUserKey(createdId);
      } else {
        saved = await core.createUserKey({ ...fields() });
        setCreatedId(saved.id);
      }
      if (alive.current !== identity) return;
      onSaved(maskRecord(saved));
    } catch (e) {
      const err = toErrorValue(e);
      const created = err.params?.created_key_id;
      if (typeof created === "number") setCreatedId(created);
      else if (!editing && createdId === null) setUnclear(true);
      if (alive.current === identity) setError(err);
    } finally {
      release();
      setSaving(false);
    }
  };

  const mainLabel = saving
    ? "正在保存…"
    : createdId !== null
      ? "重新读取已创建密钥"
      : !editing && createAndSelect
        ? "创建并选择"
        : editing
          ? "保存更改"
          : "创建密钥";
  const close = () => {
    if (saving) return;
    if (dirty) setConfirmClose(true);
    else onClose();
  };
  const modelChoices = (options?.models ?? []).filter((m) => m.toLowerCase().includes(modelSearch.trim().toLowerCase()));

  return (
    <>
      <Dialog
        title={editing ? "编辑密钥" : "新建密钥"}
        description={editing ? "修改名称、分组、额度或使用范围。" : "填个名称即可创建，创建后可复制密钥使用。"}
        variant="drawer"
        busy={saving}
        onClose={close}
        footer={
          <>
            <button type="button" className="button" disabled={saving} onClick={close}>
              取消
            </button>
            <button
              type="button"
              className="button primary"
              disabled={!(canSave || (createdId !== null && !saving))}
              onClick={() => (editing && createdId === null ? setConfirmSave(true) : void save())}
            >
              {mainLabel}
            </button>
          </>
        }
      >
        {!writable && <Note tone="warn">当前仅可查看密钥。创建和编辑需要重新授权密钥写入权限。</Note>}
        {createdId !== null && <Note>密钥已创建。取消本次配置不会删除它；重新读取不会重复创建。</Note>}
        {unclear && (
          <Note tone="warn">如果创建请求的响应不明确，请先关闭并刷新列表确认结果，再决定是否重试，避免重复创建。</Note>
        )}
        {conflict && (
          <Note tone="warn">
            密钥已被其他客户端修改，尚未覆盖服务端设置。
            <button
              type="button"
              className="button small"
              onClick={() => {
                setLoaded(conflict);
                const f = formOf(conflict, factor);
                setForm(f);
                setInitial(f);
                setConflict(null);
                setError(null);
              }}
            >
              载入最新设置并重新编辑
            </button>
          </Note>
        )}
        <ErrorBanner error={error} />
        <FormField label="密钥名称" error={errors.name && form.name !== initial.name ? errors.name : undefined}>
          <input
            value={form.name}
            maxLength={50}
            placeholder="例如：工作用 Codex"
            disabled={locked}
            onChange={(e) => set({ name: e.target.value })}
          />
        </FormField>
        <section className="editor-section">
          <h3>分组</h3>
          {!options && !optionsError && <p className="muted">正在加载平台分组…</p>}
          {optionsError && !editing ? (
            <div>
              <p>平台分组加载失败</p>
              <ErrorBanner error={optionsError.code ? optionsError : { code: "NETWORK", message: "平台分组加载失败，请重试。" }} />
              <button type="button" className="button small" onClick={() => void loadOptions()}>
                重试加载分组
              </button>
            </div>
          ) : (
            <GroupPriorityEditor
              value={form.group}
              onChange={setGroup}
              options={options}
              creating={!editing}
              defaultCreation={defaultCreation}
              disabled={locked}
              compact={!groupSettings}
              retry={form.retry}
              onRetryChange={(retry) => set({ retry })}
            />
          )}
          {errors.group && <span className="form-error">{errors.group}</span>}
        </section>
        <section className="editor-section">
          <h3>额度设置</h3>
          <label className="check">
            <input type="checkbox" checked={form.unlimited} disabled={locked} onChange={(e) => set({ unlimited: e.target.checked })} />
            不限令牌额度
          </label>
          <p className="form-hint">仍受账户余额及平台政策限制；已用额度由平台记录。</p>
          {!form.unlimited && (
            <FormField
              label={factor > 1 ? "剩余额度（USD）" : "剩余额度（原始单位）"}
              hint={`按平台提供的换算比例：${factor} 原始单位 / 显示单位。`}
              error={errors.quota}
            >
              <input inputMode="decimal" value={form.quota} disabled={locked} onChange={(e) => set({ quota: e.target.value })} />
            </FormField>
          )}
        </section>
        <details className="editor-section" open={!!errors.expiry || !!errors.models}>
          <summary>高级设置 · 有效期、模型与 IP 限制</summary>
          <label className="check">
            <input
              type="checkbox"
              checked={form.neverExpires}
              disabled={locked}
              onChange={(e) =>
                set(e.target.checked ? { neverExpires: true } : { neverExpires: false, expiry: Math.floor(Date.now() / 1000) + 30 * DAY })
              }
            />
            永不过期
          </label>
          {!form.neverExpires && (
            <FormField label="过期时间（本机时区）" error={errors.expiry}>
              <input
                type="datetime-local"
                value={form.expiry > 0 ? localInput(form.expiry) : ""}
                disabled={locked}
                onChange={(e) => set({ expiry: Math.floor(new Date(e.target.value).getTime() / 1000) })}
              />
            </FormField>
          )}
          {offered && !groupSettings && (
            <label className="check">
              <input type="checkbox" checked={form.retry} disabled={locked} onChange={(e) => set({ retry: e.target.checked })} />
              跨分组重试
            </label>
          )}
          {options?.capabilities.models_read ? (
            <>
              <label className="check">
                <input
                  type="checkbox"
                  checked={form.limitModels}
                  disabled={locked}
                  onChange={(e) => set({ limitModels: e.target.checked })}
                />
                启用模型限制
              </label>
              {form.limitModels && (
                <div className="model-limits">
                  <span className="chips">
                    {form.models.map((m) => (
                      <span className="chip" key={m}>
                        {m}
                        <button
                          type="button"
                          className="chip-remove"
                          aria-label={`移除模型 ${m}`}
                          disabled={locked}
                          onClick={() => set({ models: form.models.filter((x) => x !== m) })}
                        >
                          ×
                        </button>
                      </span>
                    ))}
                  </span>
                  <input
                    type="search"
                    placeholder="搜索完整模型标识"
                    value={modelSearch}
                    onChange={(e) => setModelSearch(e.target.value)}
                  />
                  {modelChoices.length === 0 && <p className="muted">未找到匹配的模型。</p>}
                  {modelChoices.map((m) => (
                    <label className="check" key={m}>
                      <input
                        type="checkbox"
                        checked={form.models.includes(m)}
                        disabled={locked}
                        onChange={(e) =>
                          set({ models: e.target.checked ? [...form.models, m] : form.models.filter((x) => x !== m) })
                        }
                      />
                      {m}
                    </label>
                  ))}
                  {errors.models && <span className="form-error">{errors.models}</span>}
                </div>
              )}
            </>
          ) : (
            <p className="muted">平台暂未提供模型选项，保留现有设置。</p>
          )}
          <FormField label="允许的 IP" hint="每行一个 IP 地址或 CIDR 网段，留空表示不设置额外 IP 限制。">
            <textarea rows={3} value={form.ips} disabled={locked} onChange={(e) => set({ ips: e.target.value })} />
          </FormField>
        </details>
        {editing && <p className="form-hint">保存后，所有使用此密钥的客户端都会采用新的分组、额度和限制。</p>}
      </Dialog>
      {confirmSave && (
        <ConfirmDialog
          title="确认修改共享密钥策略"
          description="此更改会影响所有使用该密钥的客户端。保存不会自动写入本机工具配置。"
          confirmLabel="确认并保存"
          onConfirm={() => void save()}
          onClose={() => setConfirmSave(false)}
        />
      )}
      {confirmClose && (
        <ConfirmDialog
          title="放弃未保存的修改？"
          description="本次表单修改尚未保存。已完成的服务端创建或编辑不会被撤销。"
          confirmLabel="放弃修改"
          danger
          onConfirm={onClose}
          onClose={() => setConfirmClose(false)}
        />
      )}
    </>
  );
}

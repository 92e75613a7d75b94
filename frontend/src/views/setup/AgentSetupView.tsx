// The task card of "/tools/codex/setup" and "/tools/claude/setup": choice of
// key, line and model, the platform configuration state, the change preview
// with every secret hidden, and the result. All state lives in the setup
// workflow; this view shows it and calls its operations.
import { useEffect, useState } from "react";
import { agentConfig, core } from "../../api/commands";
import { Card, FormField, Note, Pill, Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { LineSelect } from "../../components/LineSelect";
import { ToolLogo } from "../../components/Logos";
import type { ErrorValue } from "../../core/errors";
import {
  multiAgentMessage,
  PRODUCTS,
  resultSummary,
  targetSucceeded,
  type BindingPreview,
  type SetupTool,
} from "../../core/setupModel";
import { autoKeyName, siteName } from "../../core/site";
import type { Snapshot } from "../../core/types";
import { useSetupWorkflow } from "../../state/SetupWorkflow";
import { KeyPicker } from "../keys/KeyPicker";
import { keyState, STATE_LABELS, usabilityReason, type CredentialSelection } from "../keys/keyModel";
import { MultiAgentField } from "./MultiAgentField";
import "./AgentSetupView.css";

function PlatformConfigSection({ snap, reload, busy }: { snap: Snapshot; reload: () => Promise<void>; busy: boolean }) {
  const [refreshing, setRefreshing] = useState(false);
  const [failure, setFailure] = useState<ErrorValue | null>(null);
  const status = snap.desktop_config;
  const current = status?.current ?? null;
  const compatibility = status?.status === "compatibility" || current?.config_version === 0;
  const title = compatibility
    ? "使用兼容配置"
    : current
      ? `平台配置 v${current.config_version}`
      : "平台配置尚未就绪";
  const text = compatibility
    ? "连接时检查平台更新；内置兼容配置不会自动改写现有工具配置。"
    : current
      ? `${status?.status === "cached" ? "正在使用已缓存的配置。" : "已获取平台发布的配置。"}连接或重新配置时应用，现有工具配置不会自动改写。`
      : "连接前需要获取平台配置，可先安装工具；现有配置会保留。";
  const refresh = async () => {
    setRefreshing(true);
    setFailure(null);
    try {
      await core.refreshDesktopConfig(true);
      await reload();
    } catch (e) {
      setFailure(e as ErrorValue);
    } finally {
      setRefreshing(false);
    }
  };
  const detail = failure ?? (compatibility ? null : status?.error ?? null);
  return (
    <div className="setup-platform">
      <div>
        <strong>{title}</strong>
        <p className="muted">
          {text}
          {failure && " 刷新未完成，请稍后重试。"}
        </p>
        {detail && (
          <details>
            <summary>配置检查详情</summary>
            <code className="selectable">
              {detail.code} {detail.message}
            </code>
          </details>
        )}
      </div>
      <button type="button" className="button small" disabled={busy || refreshing} onClick={() => void refresh()}>
        {refreshing ? "正在刷新配置" : "刷新平台配置"}
      </button>
    </div>
  );
}

// One file of a preview: what it holds now and what it will hold, secrets masked.
export function FileDiff({
  path,
  before,
  after,
  creates,
  removes = false,
}: {
  path: string;
  before: string;
  after: string;
  creates: boolean;
  removes?: boolean;
}) {
  return (
    <li className="diff-file">
      <div className="diff-path">
        <span className="mono">{path}</span>{" "}
        <Pill tone={creates ? "info" : "warn"}>{creates ? "将创建" : removes ? "将删除" : "将写入"}</Pill>
      </div>
      <details open>
        <summary>查看差异</summary>
        <div className="diff-columns">
          <div>
            <h4>变更前（敏感值已遮罩）</h4>
            <pre className="diff-text">{creates ? "文件不存在" : before}</pre>
          </div>
          <div>
            <h4>变更后（敏感值已遮罩）</h4>
            <pre className="diff-text">{removes ? "文件将被删除" : after}</pre>
          </div>
        </div>
      </details>
    </li>
  );
}

function PreviewPage({ preview, busy, keyText, makeDefault }: { preview: BindingPreview; busy: boolean; keyText: string; makeDefault: boolean }) {
  const workflow = useSetupWorkflow();
  const expires = new Date(preview.expires_at);
  const facts: [string, string][] = [
    ["目标工具", preview.targets.map((t) => PRODUCTS[t.agent as SetupTool] ?? t.agent).join("、")],
    ["配置来源", preview.desktop_config.config_version > 0 ? `v${preview.desktop_config.config_version}` : "兼容配置"],
    ["密钥", keyText],
    ["模型", preview.model],
    ["线路", preview.relay_base_url],
    ["本地默认密钥", makeDefault ? "验证成功后设为默认" : "保持现有默认"],
  ];
  return (
    <div className="setup-preview">
      <h2>预览变更</h2>
      <p className="muted">以下文件将被修改。应用前会先创建备份；验证失败时自动恢复。</p>
      <dl className="facts">
        {facts.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd className={k === "线路" ? "mono" : undefined}>{v}</dd>
          </div>
        ))}
      </dl>
      <h3>受影响文件</h3>
      <ul className="diff-list">
        {preview.targets.flatMap((t) =>
          t.files.map((f) => (
            <FileDiff key={`${t.agent}:${f.path}`} path={f.path} before={f.before} after={f.after} creates={f.creates_file} />
          )),
        )}
      </ul>
      {preview.warnings.map((w) => (
        <Note key={w} tone="warn">
          {w}
        </Note>
      ))}
      <Note>
        写入后会验证配置并发送一次小规模模型请求，可能产生少量用量。文件更新由新进程或新会话读取；已运行的会话不会自动切换。预览有效期至{" "}
        {expires.toLocaleTimeString("zh-CN", { hour12: false })}，过期或配置变化后需重新预览。
      </Note>
      <div className="setup-actions">
        <button type="button" className="button" disabled={busy} onClick={() => workflow.setStep("selection")}>
          ← 返回修改
        </button>
        <button type="button" className="button primary" disabled={busy} onClick={() => void workflow.apply()}>
          备份并应用
        </button>
      </div>
    </div>
  );
}

function ResultPage({ tool, snap, go }: { tool: SetupTool; snap: Snapshot; go: (route: string) => void }) {
  const workflow = useSetupWorkflow();
  const { state } = workflow;
  const product = PRODUCTS[tool];
  const site = siteName(snap.site);
  if (state.phase === "login")
    return (
      <div className="setup-result">
        <h2>在浏览器中登录</h2>
        <p>登录并授权后，会自动继续连接 {product}。</p>
        <button type="button" className="button" onClick={workflow.reset}>
          取消等待
        </button>
      </div>
    );
  if (state.busy)
    return (
      <div className="setup-result" role="status">
        <h2>{tool === "codex" ? "正在保存 Codex App 配置" : `正在连接 ${product}`}</h2>
        <p className="muted">{tool === "codex" ? "正在写入所选密钥、线路和模型，请稍候。" : "正在备份、写入配置并验证，请稍候。"}</p>
        <div className="progress-indeterminate" aria-label="配置进行中" />
      </div>
    );
  const summary = resultSummary(state.result);
  const targets = state.result?.targets ?? [];
  return (
    <div className="setup-result">
      <h2>{summary.ok ? (tool === "codex" ? "配置已保存" : "已准备好") : summary.label}</h2>
      <p>
        {summary.ok
          ? tool === "codex"
            ? "配置已保存，重新打开 Codex 后生效。"
            : `${product} 已连接 ${site}，现在就可以开始。`
          : "查看下方提示后重试，已完成的部分会保留。"}
      </p>
      <ErrorBanner error={state.error} />
      {targets.map((t) => (
        <div key={t.agent} className="setup-target">
          <div className="setup-target-head">
            <ToolLogo tool={t.agent} size={22} />
            <strong>{PRODUCTS[t.agent as SetupTool] ?? t.agent}</strong>
            {targetSucceeded(t) ? <Pill tone="ok">已连接</Pill> : <Pill tone="danger">未连接</Pill>}
          </div>
          {!targetSucceeded(t) && (
            <>
              <ErrorBanner error={t.error as ErrorValue | null} />
              <Note tone="warn">
                {PRODUCTS[t.agent as SetupTool] ?? t.agent}：
                {t.rollback === "failed"
                  ? "自动恢复失败。请先停止使用该工具，检查配置与备份后再继续。"
                  : t.rollback === "restored"
                    ? "验证未通过，已恢复操作前配置。"
                    : "连接尚未验证通过。"}
              </Note>
            </>
          )}
          <details>
            <summary>查看备份与验证记录</summary>
            <dl className="facts">
              <div>
                <dt>{(t.applied_config?.config_version ?? 0) > 0 ? "已应用的平台配置" : "已应用的配置"}</dt>
                <dd>{t.applied_config ? (t.applied_config.config_version > 0 ? `v${t.applied_config.config_version}` : "兼容配置") : "—"}</dd>
              </div>
              <div>
                <dt>配置文件</dt>
                <dd>{t.configuration_written ? "已写入" : "未写入"}</dd>
              </div>
              <div>
                <dt>连接验证</dt>
                <dd>{t.verified ? "通过" : "未通过"}</dd>
              </div>
              <div>
                <dt>备份</dt>
                <dd className="mono">{t.backup_id ?? "无新增备份"}</dd>
              </div>
            </dl>
            {t.diagnostics_report && <pre className="diff-text">{t.diagnostics_report}</pre>}
            <p className="muted">验证请求可能产生少量用量。备份保留在本机。</p>
          </details>
        </div>
      ))}
      <div className="setup-actions">
        {!summary.ok && (
          <>
            <button type="button" className="button primary" disabled={workflow.busy} onClick={() => void workflow.run()}>
              重试连接
            </button>
            <button type="button" className="button" onClick={() => workflow.setStep("selection")}>
              调整连接选项
            </button>
          </>
        )}
        <button type="button" className="button" onClick={() => go(`/keys?client=${tool}&section=direct`)}>
          查看接入配置
        </button>
        <button
          type="button"
          className="button"
          onClick={() => {
            workflow.reset();
            go("/overview");
          }}
        >
          返回工具
        </button>
      </div>
    </div>
  );
}

function SelectionForm({ tool, snap }: { tool: SetupTool; snap: Snapshot }) {
  const workflow = useSetupWorkflow();
  const draft = workflow.state.draft!;
  const [picking, setPicking] = useState(false);
  const [saving, setSaving] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [localError, setLocalError] = useState<ErrorValue | null>(null);
  const product = PRODUCTS[tool];
  const site = siteName(snap.site);
  const writable = snap.user_key_write_available;
  const keyProblem = draft.key ? usabilityReason(draft.key as never, writable) : null;
  const multiMessage = tool === "codex" ? multiAgentMessage(draft.codexMultiAgentEnabled, draft.codexMaxThreads) : null;
  const modelReady = draft.modelAutomatic || draft.model.trim() !== "";
  const ready = !workflow.busy && !saving && !multiMessage && !keyProblem && modelReady;
  const canPreview = ready && !!draft.credential && !draft.modelAutomatic;
  const current: CredentialSelection | null = draft.credential
    ? {
        credentialRef: {
          ...draft.credential,
          id: draft.credential.id ?? null,
          local_handle: draft.credential.local_handle ?? null,
        },
        key: draft.key as never,
        name: draft.keyLabel,
        mask: draft.keyMask,
        groups: [],
      }
    : null;

  const saveSelection = async () => {
    if (!draft.credential) return;
    setSaving(true);
    setLocalError(null);
    try {
      await agentConfig.saveCredential(draft.targets, draft.credential);
      setNotice(`${product} 的密钥选择已保存，下次配置将直接使用。`);
    } catch (e) {
      setLocalError(e as ErrorValue);
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="setup-form">
      <div className="setup-head">
        <ToolLogo tool={tool} size={36} />
        <div>
          <h2>{product}</h2>
          <p className="muted">
            {tool === "codex" ? "选择密钥、线路和模型，保存后重新打开 Codex 即可。" : `一键接入 ${site}，准备好就能开始。`}
          </p>
        </div>
        <Pill tone="ok">已安装</Pill>
      </div>
      {!snap.signed_in && <Note tone="warn">尚未登录账户：连接时会先在浏览器中登录。</Note>}
      <ErrorBanner error={localError} />
      {notice && <Note tone="ok">{notice}</Note>}

      <div className="setup-key">
        <div>
          <span className="form-label">密钥</span>
          {draft.credential ? (
            <div>
              <strong>{draft.keyLabel || "已选密钥"}</strong> <span className="mono">{draft.keyMask}</span>
            </div>
          ) : (
            <div>
              <strong>自动创建并保存 auto 分组密钥</strong>
              <p className="muted">首次创建 {autoKeyName(snap.site)}，重名时自动编号；以后直接使用本机保存的密钥。</p>
            </div>
          )}
          {draft.credential && !draft.keyMask && (
            <p className="muted">
              {tool === "codex" ? "保存配置后会记住本次密钥选择。" : "按保存的密钥编号直接使用，连接成功后记住本次选择。"}
            </p>
          )}
        </div>
        <div className="setup-key-actions">
          <button type="button" className="button" disabled={workflow.busy} onClick={() => setPicking(true)}>
            选择或创建密钥
          </button>
          {draft.credential && (
            <>
              <button type="button" className="button" disabled={saving || !!keyProblem} onClick={() => void saveSelection()}>
                {saving ? "正在保存…" : "保存密钥选择"}
              </button>
              <button
                type="button"
                className="button"
                onClick={() => workflow.updateDraft({ credential: null, key: null, keyLabel: "", keyMask: "" })}
              >
                取消本次选择
              </button>
            </>
          )}
        </div>
      </div>
      {draft.key && keyProblem && (
        <Note tone="warn">
          {writable ? `${STATE_LABELS[keyState(draft.key as never)]}，暂不能用于配置。` : "当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。"}
        </Note>
      )}

      <FormField label="API 线路">
        <LineSelect
          snap={snap}
          label="API 线路"
          value={draft.lineId ?? ""}
          onChange={(lineId) => workflow.updateDraft({ lineId: lineId || null })}
        />
      </FormField>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={draft.modelAutomatic}
          onChange={(e) => workflow.updateDraft({ modelAutomatic: e.target.checked })}
        />
        自动选择可用模型
      </label>
      {!draft.modelAutomatic && (
        <FormField label="模型 ID">
          <input
            value={draft.model}
            placeholder="请填写模型 ID"
            onChange={(e) => {
              const model = e.target.value;
              workflow.updateDraft({ model, claudeModels: { default: model, opus: model, sonnet: model, haiku: model } });
            }}
          />
        </FormField>
      )}
      {tool === "codex" && (
        <MultiAgentField
          enabled={draft.codexMultiAgentEnabled}
          count={draft.codexMaxThreads}
          onEnabled={(codexMultiAgentEnabled) => workflow.updateDraft({ codexMultiAgentEnabled })}
          onCount={(codexMaxThreads) => workflow.updateDraft({ codexMaxThreads })}
        />
      )}
      <details className="setup-more">
        <summary>{tool === "codex" ? "更多设置" : "调整连接选项"}</summary>
        <label className="checkbox">
          <input type="checkbox" checked={draft.makeDefault} onChange={(e) => workflow.updateDraft({ makeDefault: e.target.checked })} />
          {tool === "codex" ? "保存后设为默认密钥" : "连接成功后设为默认密钥"}
        </label>
        {tool === "codex" && (
          <label className="checkbox">
            <input type="checkbox" checked={draft.fullAccess} onChange={(e) => workflow.updateDraft({ fullAccess: e.target.checked })} />
            允许 Codex 完全访问文件与执行环境
          </label>
        )}
      </details>
      <p className="muted">
        {tool === "codex"
          ? "保存后请完全退出并重新打开 Codex。"
          : `点击连接即同意将所选工具接入 ${site}。配置修改前自动备份；登录使用系统浏览器，连接会发送少量验证请求。`}
        {tool === "codex" && draft.fullAccess && <span className="warn-text"> 已启用完全访问权限。</span>}
      </p>
      <div className="setup-actions">
        <button type="button" className="button" disabled={!canPreview} onClick={() => void workflow.preview()}>
          预览配置变更
        </button>
        <button type="button" className="button primary" disabled={!ready} onClick={() => void workflow.run()}>
          {tool === "codex" ? "保存配置" : `连接 ${site}`}
        </button>
      </div>
      {picking && (
        <KeyPicker
          snap={snap}
          current={current}
          model={draft.modelAutomatic ? null : draft.model}
          onClose={() => setPicking(false)}
          onSelect={(s) =>
            workflow.updateDraft({ credential: s.credentialRef, key: s.key as never, keyLabel: s.name, keyMask: s.mask })
          }
        />
      )}
    </div>
  );
}

export default function AgentSetupView({
  tool,
  snap,
  reload,
  go,
}: {
  tool: SetupTool;
  snap: Snapshot;
  reload: () => Promise<void>;
  go: (route: string) => void;
}) {
  const workflow = useSetupWorkflow();
  const { state } = workflow;
  const draft = state.draft;

  useEffect(() => {
    // The install state comes from the agents view once it is built; until
    // then a task starts at the choice of key, line and model.
    if (!draft) workflow.begin(tool, snap, true);
  }, [draft, tool, snap, workflow]);

  const other = draft && draft.tool !== tool;
  const resultShown = state.step === "result" || state.phase === "login";
  const keyText = draft ? `${draft.keyLabel || "自动选择"} ${draft.keyMask}`.trim() : "";
  const shownError = !resultShown ? state.error : null;
  return (
    <div className="page setup-view">
      <button type="button" className="link" onClick={() => go("/overview")}>
        返回工具
      </button>
      <Card>
        <PlatformConfigSection snap={snap} reload={reload} busy={workflow.busy} />
        <ErrorBanner error={shownError} />
        {!draft ? (
          <Spinner label="正在准备" />
        ) : other ? (
          <Note tone="warn">
            {PRODUCTS[draft.tool]} 的任务仍在保留。{" "}
            <button type="button" className="link" onClick={() => go(workflow.href)}>
              继续当前任务
            </button>{" "}
            <button type="button" className="button small" disabled={workflow.busy} onClick={workflow.reset}>
              开始新任务
            </button>
          </Note>
        ) : resultShown ? (
          <ResultPage tool={tool} snap={snap} go={go} />
        ) : state.step === "preview" && state.preview ? (
          <PreviewPage preview={state.preview} busy={workflow.busy} keyText={keyText} makeDefault={draft.makeDefault} />
        ) : (
          <SelectionForm tool={tool} snap={snap} />
        )}
      </Card>
    </div>
  );
}

// The task card of "/tools/codex/setup" and "/tools/claude/setup": installs
// Codex App or Claude Code when needed and connects it to the platform —
// choice of key, line and model, the platform configuration state, the
// install progress, the change preview (Claude Code) with every secret hidden,
// and the result with launch buttons. All task state lives in the setup
// workflow; this view shows it and calls its operations.
import { useEffect, useRef, useState } from "react";
import { agentConfig, core } from "../../api/commands";
import type { AgentsView } from "../../api/generated/commands";
import { Card, LoadingPlaceholder, Note, Pill } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { LineSelect } from "../../components/LineSelect";
import { ToolLogo } from "../../components/Logos";
import { useNow } from "../../components/useNow";
import { toErrorValue, withDetailCode, type ErrorValue } from "../../core/errors";
import { cliInUserTools, recordShowsInstalled, viewShowsInstalled, waitsForDesktop } from "../../core/installTimeline";
import {
  agentProduct,
  claudeFacts,
  desktopConfigProblem,
  downloadPage,
  draftFromSnapshot,
  draftModel,
  groupOrderText,
  launchTarget,
  multiAgentMessage,
  normaliseError,
  codexIsCli,
  productOf,
  resultSummary,
  SIGN_IN_CODES,
  targetSucceeded,
  type BindingPreview,
  type SetupDraft,
  type SetupTool,
} from "../../core/setupModel";
import { accountIdentity, autoKeyName, siteName } from "../../core/site";
import type { Snapshot } from "../../core/types";
import { useAgentsCache, useAgentsView } from "../../state/AgentsProvider";
import { useSetupWorkflow, type SetupWorkflow } from "../../state/SetupWorkflow";
import { SignInEntrySelector } from "../account/AccountPage";
import { KeyEditor } from "../keys/KeyEditor";
import { KeyPicker } from "../keys/KeyPicker";
import { keyState, maskKey, STATE_LABELS, usabilityReason, type CredentialSelection } from "../keys/keyModel";
import { CliVersionNote, InstallLog, InstallStatusPanel } from "./InstallStatus";
import { MultiAgentField } from "./MultiAgentField";
import "./AgentSetupView.css";

type Reload = () => Promise<void>;

function PlatformConfigSection({ snap, reload, busy }: { snap: Snapshot; reload: Reload; busy: boolean }) {
  const [refreshing, setRefreshing] = useState(false);
  const [failure, setFailure] = useState<ErrorValue | null>(null);
  const status = snap.desktop_config;
  const current = status?.current ?? null;
  const compatibility = status?.status === "compatibility" || current?.config_version === 0;
  const title = compatibility
    ? "使用兼容配置"
    : current
      ? `平台配置 ${current.config_version === 0 ? "兼容配置" : `v${current.config_version}`}`
      : "平台配置尚未就绪";
  const unpublished = status?.error?.params?.status === 404;
  const text = compatibility
    ? unpublished
      ? "平台配置接口暂未开放，沿用兼容配置；现有工具配置不会自动改写。"
      : "连接时检查平台更新；内置兼容配置不会自动改写现有工具配置。"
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
      setFailure(toErrorValue(e));
    } finally {
      setRefreshing(false);
    }
  };
  const detail = failure ?? (compatibility ? null : (status?.error ?? null));
  return (
    <div className="setup-platform">
      <div>
        <strong>{title}</strong>
        <p className="muted">
          {text}
          {failure && " 刷新未完成，请稍后重试。"}
        </p>
        {detail && (
          <>
            <p className="muted">{desktopConfigProblem(detail)}</p>
            <details>
              <summary>配置检查详情</summary>
              <code className="selectable">{withDetailCode(detail, detail.message)}</code>
            </details>
          </>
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

function PreviewPage({ preview, draft, busy, reload }: { preview: BindingPreview; draft: SetupDraft; busy: boolean; reload: Reload }) {
  const workflow = useSetupWorkflow();
  const expires = new Date(preview.expires_at);
  const facts: [string, string][] = [
    ["目标工具", preview.targets.map((t) => agentProduct(t.agent)).join("、")],
    ...(preview.desktop_config
      ? ([["配置来源", preview.desktop_config.config_version > 0 ? `v${preview.desktop_config.config_version}` : "兼容配置"]] as [
          string,
          string,
        ][])
      : []),
    ["密钥", `${draft.keyLabel || "自动选择"} ${draft.keyMask}`.trim()],
    ["分组优先级", groupOrderText(draft.key)],
    ["模型", preview.model],
    ["线路", preview.relay_base_url],
    ["本地默认密钥", draft.makeDefault ? "验证成功后设为默认" : "保持现有默认"],
    ["Claude 默认模型", draft.claudeModels.default || preview.model],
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
        <button type="button" className="button primary" disabled={busy} onClick={() => void workflow.apply(reload)}>
          备份并应用
        </button>
      </div>
    </div>
  );
}

function InstallPage({ tool, reload, onError }: { tool: SetupTool; reload: Reload; onError: (e: ErrorValue) => void }) {
  const workflow = useSetupWorkflow();
  const { state } = workflow;
  const product = productOf(tool, state.view);
  const manual = state.phase === "manual";
  const failed = state.phase === "failed";
  const running = state.phase === "installing";
  const now = useNow(running);
  const timeline = workflow.timelineAt(now);
  const desktopWait = manual && waitsForDesktop(tool, state.stage, state.installed);
  const installOnly = state.draft?.mode === "install-only";
  const heading = desktopWait ? "请完成 Codex App 安装" : manual ? "还需完成系统安装" : failed ? "安装需要处理" : `正在准备 ${product}`;
  const text = desktopWait
    ? "在 Microsoft Store 中安装 Codex App，检测到桌面应用后会自动继续。"
    : manual
      ? "完成已打开的安装程序后，这里会自动继续。"
      : failed
        ? "处理提示的问题后可继续，已完成的部分会保留。"
        : tool === "codex"
          ? `正在安装 ${product} 所需组件，完成后继续保存配置。`
          : "后台安装所需组件并检查 CLI 更新，完成后继续连接。可以先浏览其他页面，请保持助手打开。";
  const continueTask = () => {
    if ((tool === "codex" && manual) || installOnly) void workflow.recheck(reload);
    else void workflow.run(reload);
  };
  const openDownload = async () => {
    const url = downloadPage(tool, state.error?.code, state.stage, state.view?.node_download_page);
    try {
      await core.openUrl(url);
    } catch (e) {
      onError(toErrorValue(e));
    }
  };
  return (
    <div className="setup-install">
      <h2>{heading}</h2>
      <p className="muted">{text}</p>
      {timeline && <InstallStatusPanel timeline={timeline} />}
      {state.installed?.cli && <CliVersionNote cli={state.installed.cli} />}
      {(manual || failed) && (
        <div className="setup-actions">
          <button type="button" className="button primary" disabled={workflow.busy} onClick={continueTask}>
            重新检测并继续
          </button>
          <button type="button" className="button" onClick={() => void openDownload()}>
            {desktopWait ? "打开 Codex App 安装页" : "打开下载页"}
          </button>
        </div>
      )}
      <InstallLog activity={state.activity} tool={tool} view={state.view} />
    </div>
  );
}

function BackupRecords({ tool, workflow, go }: { tool: SetupTool; workflow: SetupWorkflow; go: (route: string) => void }) {
  const { state } = workflow;
  const product = productOf(tool, state.view);
  const targets = state.result?.targets ?? [];
  const record = state.installed;
  if (!state.result && !record) return null;
  return (
    <details className="setup-records">
      <summary>查看备份与验证记录</summary>
      {record && (
        <p>
          已安装 {product} {record.version}
          {record.path && (
            <>
              {" "}
              <span className="mono selectable">{record.path}</span>
            </>
          )}
        </p>
      )}
      {targets.map((t) => (
        <div key={t.agent} className="setup-target">
          <div className="setup-target-head">
            <ToolLogo tool={t.agent} size={22} />
            <strong>{agentProduct(t.agent)}</strong>
          </div>
          <dl className="facts">
            <div>
              <dt>{(t.applied_config?.config_version ?? 0) > 0 ? "已应用的平台配置" : "已应用的配置"}</dt>
              <dd>{t.applied_config && t.applied_config.config_version > 0 ? `v${t.applied_config.config_version}` : "兼容配置"}</dd>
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
        </div>
      ))}
      {state.draft?.mode !== "install-only" && <p className="muted">验证请求可能产生少量用量。备份保留在本机，可通过诊断与维护查看。</p>}
      <button type="button" className="button small" onClick={() => go("/maintenance")}>
        打开诊断与维护
      </button>
    </details>
  );
}

function ResultPage({
  tool,
  snap,
  reload,
  go,
  installed,
  installOnlyDone,
  launching,
  launched,
  onLaunch,
}: {
  tool: SetupTool;
  snap: Snapshot;
  reload: Reload;
  go: (route: string) => void;
  installed: boolean;
  // An install-only task that has installed the tool.
  installOnlyDone: boolean;
  launching: string | null;
  launched: string | null;
  onLaunch: (agent: string) => void;
}) {
  const workflow = useSetupWorkflow();
  const { state } = workflow;
  const product = productOf(tool, state.view);
  // A Codex that is its CLI starts in a terminal, as Claude Code does.
  const cli = tool === "codex" && codexIsCli(state.view);
  const site = siteName(snap.site);
  const back = () => {
    workflow.reset();
    go("/overview");
  };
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
        <h2>{tool === "codex" ? `正在保存 ${product} 配置` : `正在连接 ${product}`}</h2>
        <p className="muted">{tool === "codex" ? "正在写入所选密钥、线路和模型，请稍候。" : "正在备份、写入配置并验证，请稍候。"}</p>
        <div className="progress-indeterminate" role="progressbar" aria-label="配置进行中" />
      </div>
    );
  const summary = resultSummary(state.result);
  const targets = state.result?.targets ?? [];
  const launchButton = (agent: string) => {
    const name = agent === "codex" ? product : agentProduct(agent);
    return (
      <button
        key={agent}
        type="button"
        className="button primary"
        disabled={launching !== null}
        onClick={() => onLaunch(agent)}
      >
        {agent === "codex" && !cli ? "打开" : "启动"} {name}
      </button>
    );
  };
  const targetProblems = targets
    .filter((t) => !targetSucceeded(t))
    .map((t) => (
      <div key={t.agent} className="setup-target-problem">
        <ErrorBanner error={t.error as ErrorValue | null} />
        {tool !== "codex" && (
          <Note tone="warn">
            {agentProduct(t.agent)}：
            {t.rollback === "failed"
              ? "自动恢复失败。请先停止使用该工具，检查配置与备份后再继续。"
              : t.rollback === "restored"
                ? "验证未通过，已恢复操作前配置。"
                : "连接尚未验证通过。"}
          </Note>
        )}
      </div>
    ));

  const ownTools = cli && cliInUserTools(state.installed, state.view);
  if (tool === "codex" && !installOnlyDone)
    return (
      <div className="setup-result">
        <h2>{summary.ok ? "配置已保存" : "配置未完成"}</h2>
        <p>
          {summary.ok
            ? cli
              ? ownTools
                ? "配置已保存。现在点击“启动 Codex CLI”即可使用；下次登录桌面后，在桌面上打开的新终端中也能直接运行 codex。"
                : "配置已保存，在新的终端中启动 Codex CLI 即可使用。"
              : "配置已保存，重启 Codex App 后生效。"
            : "请查看错误详情，调整后重新保存。"}
        </p>
        {summary.ok && ownTools && (
          <Note>
            Node.js 与 Codex CLI 装在你的工具文件夹 <code>{state.view?.user_tools_bin}</code>
            {"，它在下次登录桌面时加入命令搜索路径（~/.config/environment.d/90-kavex-path.conf），对桌面会话中启动的程序和终端有效。" +
              "登录 shell（SSH 登录、文字控制台或 bash -l）不读这个文件；要在那里运行 codex，请把 "}
            <code>{`export PATH="${state.view?.user_tools_bin ?? ""}:$PATH"`}</code> 加到 ~/.profile 的末尾。
          </Note>
        )}
        <ErrorBanner error={state.error} />
        {targetProblems}
        {launched === "codex" && (
          <Note tone="ok">{cli ? "终端已打开，可在新窗口中使用。" : "Codex App 已打开；如已在运行，请完全退出后重新打开。"}</Note>
        )}
        <div className="setup-actions">
          {summary.ok ? (
            launchButton("codex")
          ) : (
            <>
              <button type="button" className="button primary" disabled={workflow.busy} onClick={() => void workflow.run(reload)}>
                重新保存
              </button>
              <button type="button" className="button" onClick={() => workflow.setStep("selection")}>
                修改配置
              </button>
              <button type="button" className="button" onClick={back}>
                返回工具
              </button>
            </>
          )}
        </div>
        <BackupRecords tool={tool} workflow={workflow} go={go} />
      </div>
    );

  const heading = installOnlyDone ? "安装完成" : summary.ok ? "已准备好" : summary.label;
  const text = installOnlyDone
    ? `${product} 已安装。现在连接 ${site}，或返回首页稍后设置。`
    : summary.ok
      ? `${product} 已连接 ${site}，现在就可以开始。`
      : installed
        ? "工具已安装。处理连接问题后，重试无需重新安装。"
        : "查看下方提示后重试，已完成的部分会保留。";
  const failedRun = !installOnlyDone && !summary.ok;
  return (
    <div className="setup-result">
      <h2>{heading}</h2>
      <p>{text}</p>
      <ErrorBanner error={state.error} />
      {state.installed?.cli && <CliVersionNote cli={state.installed.cli} />}
      {targetProblems}
      {launched && <Note tone="ok">{launched === "codex" && !cli ? "Codex App 已打开。" : "终端已打开，可在新窗口中使用。"}</Note>}
      <div className="setup-actions">
        {targets.filter(targetSucceeded).map((t) => launchButton(t.agent))}
        {failedRun && (
          <button type="button" className="button primary" disabled={workflow.busy} onClick={() => void workflow.run(reload)}>
            重试连接
          </button>
        )}
        {installOnlyDone && (
          <button type="button" className="button primary" onClick={() => workflow.updateDraft({ mode: "switch" })}>
            连接 {site}
          </button>
        )}
        {failedRun && (
          <button type="button" className="button" onClick={() => workflow.setStep("selection")}>
            调整连接选项
          </button>
        )}
        <button type="button" className="button" onClick={back}>
          返回工具
        </button>
      </div>
      <BackupRecords tool={tool} workflow={workflow} go={go} />
    </div>
  );
}

function SelectionForm({
  tool,
  snap,
  reload,
  installed,
  entry,
  onEntry,
  onError,
}: {
  tool: SetupTool;
  snap: Snapshot;
  reload: Reload;
  installed: boolean;
  entry: string;
  onEntry: (route: string) => void;
  onError: (e: ErrorValue | null) => void;
}) {
  const workflow = useSetupWorkflow();
  const draft = workflow.state.draft!;
  const [picking, setPicking] = useState(false);
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [starting, setStarting] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const product = productOf(tool, workflow.state.view);
  const site = siteName(snap.site);
  const installOnly = draft.mode === "install-only";
  // Refused because nobody is signed in: the refusal says so above, and the
  // sign-in is offered here; nothing went to the platform.
  const failure = workflow.state.phase === "failed" ? workflow.state.error : null;
  const signInNeeded = !installOnly && !snap.signed_in && !!failure && SIGN_IN_CODES.has(failure.code);
  const writable = snap.user_key_write_available;
  const keyProblem = draft.key ? usabilityReason(draft.key as never, writable) : null;
  // The field is hidden (and not sent) for an install-only task.
  const multiMessage =
    tool === "codex" && !installOnly ? multiAgentMessage(draft.codexMultiAgentEnabled, draft.codexMaxThreads) : null;
  const modelReady = draft.modelAutomatic || draft.model.trim() !== "";
  const ready =
    !workflow.busy && !starting && !saving && !multiMessage && (installOnly || (!keyProblem && modelReady));
  const canPreview = ready && !installOnly && tool === "claude" && installed && !!draft.credential && !draft.modelAutomatic;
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
    if (!draft.credential || saving) return;
    setSaving(true);
    onError(null);
    setNotice(null);
    try {
      await agentConfig.saveCredential(draft.targets, draft.credential);
      setNotice(`${product} 的密钥选择已保存，下次配置将直接使用。`);
      await reload();
    } catch (e) {
      onError(toErrorValue(e));
    } finally {
      setSaving(false);
    }
  };

  // Settings are saved first when the disclosure was never accepted.
  const primary = async () => {
    if (!ready) return;
    setStarting(true);
    onError(null);
    try {
      if (!snap.settings.disclosure_accepted) {
        try {
          await core.updateSettings({ disclosure_accepted: true });
          await reload();
        } catch (e) {
          onError(normaliseError(e, { code: "INTERNAL", message: "未能保存设置，请稍后重试。" }));
          return;
        }
      }
      if (installOnly) await workflow.install(reload);
      else await workflow.run(reload);
    } finally {
      setStarting(false);
    }
  };

  const undoSelection = () => {
    const fresh = draftFromSnapshot(tool, snap, installed);
    setNotice(null);
    workflow.updateDraft({ credential: fresh.credential, key: null, keyLabel: fresh.keyLabel, keyMask: fresh.keyMask });
  };

  const setManualModel = (model: string) =>
    workflow.updateDraft({ model, claudeModels: { ...draft.claudeModels, default: model } });
  const modelFields = (
    <>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={draft.modelAutomatic}
          onChange={(e) => workflow.updateDraft({ modelAutomatic: e.target.checked })}
        />
        自动选择可用模型
      </label>
      {!draft.modelAutomatic && (
        <label className="form-field">
          <span className="form-label">模型 ID</span>
          <input
            aria-label="模型 ID"
            value={draft.model}
            placeholder="请填写模型 ID"
            onChange={(e) => {
              const model = e.target.value;
              if (tool === "claude") setManualModel(model);
              else workflow.updateDraft({ model });
            }}
          />
        </label>
      )}
    </>
  );
  const facts = tool === "claude" && !installOnly ? claudeFacts(snap, draft) : null;
  const subtitle = installOnly
    ? "先装好工具，随时接入。"
    : tool === "codex"
      ? codexIsCli(workflow.state.view)
        ? "选择密钥、线路和模型，保存后在新的终端中启动即可。"
        : "选择密钥、线路和模型，保存后重启应用即可。"
      : `一键接入 ${site}，准备好就能开始。`;
  const primaryLabel = installOnly
    ? "开始安装"
    : tool === "codex"
      ? installed
        ? "保存配置"
        : "安装并配置"
      : installed
        ? `连接 ${site}`
        : "安装并连接";

  return (
    <div className="setup-form">
      <div className="setup-head">
        <ToolLogo tool={tool} size={36} />
        <div>
          <h2>{product}</h2>
          <p className="muted">{subtitle}</p>
        </div>
        <Pill tone={installed ? "ok" : "info"}>{installed ? "已安装" : "将自动安装"}</Pill>
      </div>
      {!installOnly && !snap.signed_in && (
        <SignInEntrySelector issuer={snap.settings.issuer} value={entry} onChange={onEntry} disabled={workflow.busy} />
      )}
      {signInNeeded && (
        <div className="setup-actions">
          <button type="button" className="button primary" disabled={workflow.busy} onClick={() => workflow.signIn(reload)}>
            使用浏览器登录
          </button>
        </div>
      )}
      {facts && (
        <dl className="facts setup-facts">
          <div>
            <dt>账户</dt>
            <dd>{facts.account}</dd>
          </div>
          <div>
            <dt>模型</dt>
            <dd>{facts.model}</dd>
          </div>
          <div>
            <dt>线路</dt>
            <dd>{facts.line}</dd>
          </div>
        </dl>
      )}
      {notice && <Note tone="ok">{notice}</Note>}

      {!installOnly && (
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
            {draft.credential && (tool === "claude" || draft.key) && (
              <>
                {tool === "claude" && (
                  <button type="button" className="button" disabled={saving || !!keyProblem} onClick={() => void saveSelection()}>
                    {saving ? "正在保存…" : "保存密钥选择"}
                  </button>
                )}
                <button type="button" className="button" disabled={workflow.busy} onClick={undoSelection}>
                  取消本次选择
                </button>
              </>
            )}
            {draft.key && (
              <button type="button" className="button" disabled={!writable || workflow.busy} onClick={() => setEditing(true)}>
                编辑密钥
              </button>
            )}
          </div>
        </div>
      )}
      {!installOnly && draft.key && keyProblem && (
        <Note tone="warn">
          {writable ? `${STATE_LABELS[keyState(draft.key as never)]}，暂不能用于配置。` : "当前仅可查看，使用或复制密钥需要重新授权密钥写入权限。"}
        </Note>
      )}

      {tool === "codex" && !installOnly && (
        <>
          <label className="form-field">
            <span className="form-label">API 线路</span>
            <LineSelect
              snap={snap}
              label="API 线路"
              value={draft.lineId ?? ""}
              onChange={(lineId) => workflow.updateDraft({ lineId: lineId || null })}
            />
          </label>
          {modelFields}
          <MultiAgentField
            enabled={draft.codexMultiAgentEnabled}
            count={draft.codexMaxThreads}
            onEnabled={(codexMultiAgentEnabled) => workflow.updateDraft({ codexMultiAgentEnabled })}
            onCount={(codexMaxThreads) => workflow.updateDraft({ codexMaxThreads })}
          />
        </>
      )}
      <p className="muted setup-consent">
        {installOnly
          ? "点击安装即同意下载并安装所需组件，无需登录，不修改工具配置。"
          : tool === "codex"
            ? codexIsCli(workflow.state.view)
              ? "保存后在新的终端中启动 Codex CLI。界面默认使用中文。"
              : "保存后请完全退出并重新打开 Codex App。界面默认使用中文。"
            : `点击连接即同意将所选工具接入 ${site}。配置修改前自动备份；登录使用系统浏览器，连接会发送少量验证请求。`}
        {tool === "codex" && !installOnly && draft.fullAccess && <span className="warn-text"> 已启用完全访问权限。</span>}
      </p>
      <div className="setup-actions">
        <button type="button" className="button primary" disabled={!ready} onClick={() => void primary()}>
          {primaryLabel}
        </button>
      </div>
      <details className="setup-more">
        <summary>{tool === "codex" ? "更多设置" : "调整连接选项"}</summary>
        {!installed && (
          <label className="checkbox">
            <input
              type="checkbox"
              checked={installOnly}
              onChange={(e) => workflow.updateDraft({ mode: e.target.checked ? "install-only" : "install-and-configure" })}
            />
            仅安装工具，稍后配置
          </label>
        )}
        {!installOnly && (
          <>
            {tool === "claude" && (
              <>
                <label className="form-field">
                  <span className="form-label">中转线路</span>
                  <LineSelect
                    snap={snap}
                    label="中转线路"
                    automaticLabel="当前默认线路"
                    value={draft.lineId ?? ""}
                    onChange={(lineId) => workflow.updateDraft({ lineId: lineId || null })}
                  />
                </label>
                {modelFields}
              </>
            )}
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
            {tool === "claude" && installed && draft.credential && !draft.modelAutomatic && (
              <button type="button" className="button" disabled={!canPreview} onClick={() => void workflow.preview()}>
                预览配置变更
              </button>
            )}
          </>
        )}
      </details>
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
      {editing && draft.key && (
        <KeyEditor
          snap={snap}
          keyId={draft.key.id}
          onClose={() => setEditing(false)}
          onSaved={(k) => {
            setEditing(false);
            workflow.updateDraft({ key: k as never, keyLabel: k.name, keyMask: maskKey(k.key) });
          }}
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
  reload: Reload;
  go: (route: string) => void;
}) {
  const workflow = useSetupWorkflow();
  const cache = useAgentsCache();
  const agents = useAgentsView();
  const { state } = workflow;
  const draft = state.draft;
  const [localError, setLocalError] = useState<ErrorValue | null>(null);
  const [checkError, setCheckError] = useState<ErrorValue | null>(null);
  const [retry, setRetry] = useState(0);
  const [entry, setEntry] = useState("main");
  const [launching, setLaunching] = useState<string | null>(null);
  const [launched, setLaunched] = useState<string | null>(null);
  const latest = useRef({ snap, workflow });
  latest.current = { snap, workflow };
  const identity = accountIdentity(snap);

  // With no task, the agents view of this account decides whether the tool
  // needs installing.
  const noDraft = draft === null;
  useEffect(() => {
    if (!noDraft) return;
    let alive = true;
    setCheckError(null);
    cache.fetch(identity, retry > 0).then(
      (view) => {
        if (alive) latest.current.workflow.begin(tool, latest.current.snap, view as AgentsView);
      },
      (e: unknown) => {
        if (alive) setCheckError(toErrorValue(e));
      },
    );
    return () => {
      alive = false;
    };
  }, [cache, identity, noDraft, retry, tool]);

  // A task begun elsewhere without an agents view takes the current one.
  const ownDraft = draft !== null && draft.tool === tool;
  const needsView = ownDraft && state.view === null && !state.busy;
  useEffect(() => {
    if (!needsView) return;
    let alive = true;
    cache.fetch(identity, false).then(
      (view) => alive && latest.current.workflow.adoptView(view as AgentsView),
      () => undefined,
    );
    return () => {
      alive = false;
    };
  }, [cache, identity, needsView]);

  // While the task is idle with an automatic model, the model follows the snapshot's default.
  useEffect(() => {
    const { workflow: w } = latest.current;
    const d = w.state.draft;
    if (!d || d.tool !== tool || w.busy || w.state.phase !== "idle" || !d.modelAutomatic) return;
    const model = draftModel(tool, snap);
    if (model !== d.model)
      w.updateDraft({ model, ...(tool === "claude" ? { claudeModels: { ...d.claudeModels, default: model } } : {}) });
  }, [snap, tool]);

  const chooseEntry = (route: string) => {
    setEntry(route);
    workflow.setLoginRoute(route);
  };

  const launch = async (agent: string) => {
    if (launching !== null) return;
    const target = launchTarget(agent);
    if (!target) {
      setLocalError({ code: "INTERNAL", message: "无法识别要启动的工具。" });
      return;
    }
    setLaunching(target);
    setLocalError(null);
    setLaunched(null);
    try {
      await core.launchAgent(target);
      setLaunched(target);
    } catch (e) {
      setLocalError(toErrorValue(e));
    } finally {
      setLaunching(null);
    }
  };

  const view = state.view ?? ((agents.view as AgentsView | null) ?? null);
  const installed = recordShowsInstalled(tool, state.installed, view) || viewShowsInstalled(tool, view);
  const other = draft !== null && draft.tool !== tool;
  const installOnlyDone = draft?.mode === "install-only" && state.phase === "installed";
  const resultShown = state.step === "result" || state.phase === "login" || installOnlyDone;
  const installShown =
    state.phase === "installing" || state.phase === "manual" || (state.phase === "failed" && state.step === "environment");
  const shownError = localError ?? checkError ?? (!resultShown && !other ? state.error : null);

  return (
    <div className="page setup-view">
      <button type="button" className="link" onClick={() => go("/overview")}>
        返回工具
      </button>
      <Card>
        <PlatformConfigSection snap={snap} reload={reload} busy={workflow.busy} />
        <ErrorBanner error={shownError} />
        {!draft ? (
          checkError ? (
            <div className="setup-actions">
              <button type="button" className="button" onClick={() => setRetry((n) => n + 1)}>
                重新检测
              </button>
            </div>
          ) : (
            <LoadingPlaceholder rows={4} />
          )
        ) : other ? (
          <Note tone="warn">
            {productOf(draft.tool, state.view)} 的任务仍在保留。{" "}
            <button type="button" className="link" onClick={() => go(workflow.href)}>
              继续当前任务
            </button>{" "}
            <button type="button" className="button small" disabled={workflow.busy} onClick={workflow.reset}>
              开始新任务
            </button>
          </Note>
        ) : resultShown ? (
          <ResultPage
            tool={tool}
            snap={snap}
            reload={reload}
            go={go}
            installed={installed}
            installOnlyDone={installOnlyDone}
            launching={launching}
            launched={launched}
            onLaunch={(agent) => void launch(agent)}
          />
        ) : installShown ? (
          <InstallPage tool={tool} reload={reload} onError={(e) => workflow.setError(e)} />
        ) : tool === "claude" && state.step === "preview" && state.preview ? (
          <PreviewPage preview={state.preview} draft={draft} busy={workflow.busy} reload={reload} />
        ) : (
          <SelectionForm
            tool={tool}
            snap={snap}
            reload={reload}
            installed={installed}
            entry={entry}
            onEntry={chooseEntry}
            onError={setLocalError}
          />
        )}
      </Card>
    </div>
  );
}

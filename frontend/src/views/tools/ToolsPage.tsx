// The tool centre (/tools): the local tools on the left and, for the selected
// one, its install state, its current API access and the entry points to
// install, update, configure (Antigravity) or restore it. Setting up API
// access (and starting a connected tool) is done on the access page, the setup
// views and the overview; this page shows it. One install runs at a time, with
// its progress as it comes.
import { useCallback, useEffect, useRef, useState } from "react";
import { additionalClients, connectionModes, core, localProviders } from "../../api/commands";
import type { AgentsView, ClientDetection, CodexInstallResult, CodexSetupResult } from "../../api/generated/commands";
import { Card, LoadingPlaceholder, Note, PageHeader, Pill, Spinner } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { ToolLogo } from "../../components/Logos";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatBytes } from "../../core/format";
import {
  applyProgress,
  isInstallProgress,
  newTask,
  stageText,
  type InstallProduct,
  type InstallTask,
} from "../../core/installStages";
import { routeQuery } from "../../core/routes";
import type { Snapshot } from "../../core/types";
import { useAgentsView } from "../../state/AgentsProvider";
import { useSetupWorkflow } from "../../state/SetupWorkflow";
import { useSnapshot } from "../../state/SnapshotProvider";
import { AdditionalClientDialog } from "./AdditionalClientDialog";
import { WorkflowStrip } from "./WorkflowStrip";
import {
  TOOLS,
  agentStateOf,
  detectionOf,
  detectionWord,
  selectedTool,
  type FurtherToolId,
  type ToolEntry,
  type ToolId,
} from "./toolsModel";
import "./ToolsPage.css";

function ProgressBlock({ task }: { task: InstallTask }) {
  const text = task.last
    ? stageText(task.last, task.product, task.onNodeStep)
    : { message: "正在启动安装程序", hint: "几秒钟内开始，请稍候。" };
  return (
    <div className="install-progress" aria-live="polite">
      <div className="install-progress-head">
        <Spinner label="安装进行中" />
        <strong className="install-stage-message">{text.message}</strong>
      </div>
      {text.hint && <p className="install-hint">{text.hint}</p>}
      {task.percent !== null ? (
        <div className="install-bar" role="progressbar" aria-valuenow={task.percent} aria-valuemin={0} aria-valuemax={100}>
          <span style={{ width: `${task.percent}%` }} />
          <em>
            {formatBytes(task.downloaded ?? 0)} / {formatBytes(task.total ?? 0)} · {task.percent}%
          </em>
        </div>
      ) : (
        !("attention" in text && text.attention) && <div className="install-bar indeterminate" aria-hidden="true" />
      )}
      <details className="install-log">
        <summary>查看详细记录 · {task.stages.length} 条</summary>
        <ol className="install-steps" aria-label="安装步骤">
          {task.stages.map((stage) => (
            <li key={stage} data-stage={stage}>
              {stageText(stage, task.product).message}
            </li>
          ))}
        </ol>
      </details>
    </div>
  );
}

// The outcome of an install of Codex or Claude Code run from this page.
interface Outcome {
  codex?: CodexSetupResult;
  claude?: CodexInstallResult;
}

function CliNote({ cli }: { cli: CodexSetupResult["cli"] }) {
  const v = cli.version;
  const u = cli.update;
  let text: string;
  if (u.status === "check_skipped") text = `Codex CLI ${v} 已可用，最新版本检查未完成。`;
  else if (u.status === "updated") text = `Codex CLI 已从 ${u.installed_version} 更新到 ${v}，版本验证通过。`;
  else if (u.status === "newer_installed") text = `Codex CLI ${v} 高于官方 latest，保留当前版本。`;
  else text = `Codex CLI ${v} 已是最新版本。`;
  return (
    <Note tone={u.status === "check_skipped" ? "warn" : "ok"}>
      {text}
      {u.status === "check_skipped" && " 可稍后重新运行安装与更新检查。"}
      {u.detail && (
        <details>
          <summary>版本检查详情</summary>
          <p className="selectable">{u.detail}</p>
        </details>
      )}
    </Note>
  );
}

interface ModeView {
  status?: string;
  mode?: string;
}

interface PageData {
  records: ClientDetection[] | null;
  recordsFailed: boolean;
  providers: { id: string; name: string }[];
  modes: Partial<Record<"codex" | "claude", ModeView>>;
}

const EMPTY_DATA: PageData = { records: null, recordsFailed: false, providers: [], modes: {} };

function AccessSection({
  entry,
  snap,
  data,
  configured,
  changed,
  busy,
  onConfigure,
  onRestore,
  go,
}: {
  entry: ToolEntry;
  snap: Snapshot;
  data: PageData;
  configured: boolean;
  changed: boolean;
  busy: boolean;
  onConfigure: () => void;
  onRestore: () => void;
  go: (route: string) => void;
}) {
  const key = entry.id === "claude" ? "claude_code" : entry.client === "codex" ? "codex" : entry.id;
  const state = agentStateOf(snap.settings, key);
  const binding = state?.applied_binding ?? undefined;
  const record = data.records?.find((r) => r.tool === entry.id);
  const mode = entry.client === "codex" || entry.client === "claude" ? data.modes[entry.client] : undefined;
  let stateLine = "尚未配置 API";
  if (changed) stateLine = "外部配置有变更";
  else if (configured)
    stateLine = mode?.status === "pending" ? "修改待应用" : mode?.status === "stopped" ? "本地代理未运行" : "已配置 API";
  let vendor = "—";
  if (configured) {
    if (binding?.credential_ref.source === "local_provider") {
      const handle = binding.credential_ref.local_handle;
      vendor = data.providers.find((p) => p.id === handle)?.name ?? "服务商";
      if (mode?.mode === "route") vendor += "（路由）";
      else if (mode?.mode === "stack") vendor += "（历史模式，请重新选择接入）";
    } else {
      vendor = "平台接入";
    }
  }
  const model = configured ? (binding?.model ?? record?.model ?? state?.model ?? "—") : "—";
  const address = configured ? (binding?.relay_base_url ?? record?.relay_base_url ?? "—") : "—";
  return (
    <section className="tool-section" aria-label="当前接入">
      <h3>当前接入</h3>
      <p className={changed ? "tool-state warn" : "tool-state"}>{stateLine}</p>
      <dl className="install-outcome">
        <dt>服务商</dt>
        <dd>{vendor}</dd>
        <dt>模型</dt>
        <dd>{model}</dd>
        <dt>地址 / 线路</dt>
        <dd className="selectable">{address}</dd>
      </dl>
      <p className="muted">
        安装与 API 配置分别管理。需要调整服务商、密钥、线路或模型时，请从左侧导航进入「接入配置」。使用官方账号时，也可直接在工具中登录。
      </p>
      {entry.id === "antigravity" && (
        <div className="card-actions">
          <button type="button" className="button" disabled={busy} onClick={onConfigure}>
            配置 Antigravity
          </button>
          {configured && (
            <button type="button" className="button" disabled={busy} onClick={onRestore}>
              恢复接入前配置
            </button>
          )}
        </div>
      )}
      {(entry.id === "codex" || entry.id === "codex_cli") && <p className="muted">Codex App 与 CLI 分别检测安装状态，共用同一份接入配置。</p>}
      {changed && (
        <Note tone="warn">
          配置与上次应用不一致，请先检查接入，避免使用旧配置。{" "}
          <button type="button" className="link-button" onClick={() => go("/maintenance")}>
            查看诊断与维护
          </button>
        </Note>
      )}
    </section>
  );
}

export default function ToolsPage({ snap, reload, route, go }: { snap: Snapshot; reload: () => Promise<void>; route: string; go: (route: string) => void }) {
  const { subscribeEvents } = useSnapshot();
  const agents = useAgentsView();
  const workflow = useSetupWorkflow();
  const view = (agents.view as AgentsView | null) ?? null;
  const selected = selectedTool(routeQuery(route));
  const entry = TOOLS.find((t) => t.id === selected) ?? TOOLS[0];

  const [data, setData] = useState<PageData>(EMPTY_DATA);
  // Any part of the page data still loading, and the further clients' records in particular.
  const [loading, setLoading] = useState(false);
  const [recordsLoading, setRecordsLoading] = useState(false);
  // The page error of an action (install, restore), and the first failure of the latest load.
  const [pageError, setPageError] = useState<ErrorValue | null>(null);
  const [loadError, setLoadError] = useState<ErrorValue | null>(null);
  const [rechecking, setRechecking] = useState(false);
  const [task, setTask] = useState<InstallTask | null>(null);
  const [installing, setInstalling] = useState<ToolId | null>(null);
  const [installNote, setInstallNote] = useState<{ tool: ToolId; state: "busy" | "complete" | "failed"; error?: ErrorValue } | null>(null);
  const [outcomes, setOutcomes] = useState<Partial<Record<InstallProduct, Outcome>>>({});
  const [dialog, setDialog] = useState<FurtherToolId | null>(null);
  const [confirmRestore, setConfirmRestore] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [restoreError, setRestoreError] = useState<ErrorValue | null>(null);
  const taskRef = useRef<InstallTask | null>(null);
  const loads = useRef(0);

  useEffect(
    () =>
      subscribeEvents((payload) => {
        const current = taskRef.current;
        if (!current || !isInstallProgress(payload)) return;
        const next = applyProgress(current, payload);
        taskRef.current = next;
        setTask(next);
      }),
    [subscribeEvents],
  );

  // The four calls settle independently: each part shows as soon as it
  // arrives, a failed part leaves its list empty, and the first failure of
  // the load becomes its error (cleared once a load has no failure).
  const load = useCallback(async (force: boolean) => {
    const id = ++loads.current;
    setLoading(true);
    setRecordsLoading(true);
    let failed = false;
    const part = async <T,>(call: Promise<T>, show: (value: T | null) => void) => {
      let value: T | null = null;
      try {
        value = await call;
      } catch (e) {
        if (id !== loads.current) return;
        if (!failed) setLoadError(toErrorValue(e));
        failed = true;
      }
      if (id === loads.current) show(value);
    };
    await Promise.all([
      part(additionalClients.view(force), (records) => {
        setData((d) => ({ ...d, records, recordsFailed: records === null }));
        setRecordsLoading(false);
      }),
      part(localProviders.list(), (providers) => {
        const list = ((providers as { profile?: { id: string; name: string } }[] | null) ?? []).flatMap((p) =>
          p.profile ? [p.profile] : [],
        );
        setData((d) => ({ ...d, providers: list }));
      }),
      part(connectionModes.view("codex"), (mode) => setData((d) => ({ ...d, modes: { ...d.modes, codex: (mode as ModeView | null) ?? undefined } }))),
      part(connectionModes.view("claude"), (mode) =>
        setData((d) => ({ ...d, modes: { ...d.modes, claude: (mode as ModeView | null) ?? undefined } })),
      ),
    ]);
    if (id !== loads.current) return;
    if (!failed) setLoadError(null);
    setLoading(false);
  }, []);

  const agentsKey = JSON.stringify(snap.settings?.agents ?? null);
  useEffect(() => {
    void load(false);
  }, [load, agentsKey, snap.settings?.issuer, snap.account_subject, installNote?.state]);

  const busy = task !== null || rechecking || restoring || workflow.busy;

  const recheck = async () => {
    if (busy || loading) return;
    setRechecking(true);
    setPageError(null);
    setLoadError(null);
    try {
      await Promise.all([agents.refresh(true).catch(() => undefined), load(true), reload()]);
    } finally {
      setRechecking(false);
    }
  };

  const detection = detectionOf(selected, view, data.records);
  const detecting = selected === "codex" || selected === "claude" ? agents.loading : recordsLoading;
  const word = detectionWord(detection, detecting, selected !== "codex" && selected !== "claude" && data.recordsFailed);
  const record = data.records?.find((r) => r.tool === selected);
  const configured =
    selected === "codex" || selected === "claude"
      ? agentStateOf(snap.settings, selected === "claude" ? "claude_code" : "codex")?.connected === true
      : record?.configured === true;
  const changed =
    selected === "codex" || selected === "claude" || selected === "codex_cli"
      ? (entry.client === "codex" ? (view?.configuration_drift.codex ?? view?.drifted) : view?.configuration_drift.claude) === true ||
        data.modes[entry.client as "codex" | "claude"]?.status === "changed" ||
        (selected === "codex_cli" && record?.changed === true)
      : record?.changed === true;

  const install = async (tool: ToolId) => {
    if (busy || !view) return;
    setPageError(null);
    if (tool === "workbuddy" || tool === "antigravity") {
      await recheck();
      return;
    }
    setInstalling(tool);
    const product: InstallProduct = tool === "claude" ? "claude" : "codex";
    const started = newTask(product);
    taskRef.current = started;
    setTask(started);
    try {
      if (tool === "codex") {
        const codex = await core.installCodex();
        setOutcomes((o) => ({ ...o, codex: { codex } }));
      } else if (tool === "claude") {
        const claude = await core.installClaude();
        setOutcomes((o) => ({ ...o, claude: { claude } }));
      } else {
        setInstallNote({ tool, state: "busy" });
        await additionalClients.install(tool);
        setInstallNote({ tool, state: "complete" });
      }
    } catch (e) {
      const error = toErrorValue(e);
      if (tool === "codex" || tool === "claude") setPageError(error);
      else setInstallNote({ tool, state: "failed", error });
    } finally {
      taskRef.current = null;
      setTask(null);
      setInstalling(null);
      agents.refresh(true).catch(() => undefined);
      void load(true);
    }
  };

  // The confirmation stays open (busy) while the restore runs and closes on
  // success only; a failure is the page error, shown in it too.
  const restoreAntigravity = async () => {
    if (restoring) return;
    setRestoring(true);
    setPageError(null);
    setRestoreError(null);
    try {
      await additionalClients.restoreAntigravity();
      setConfirmRestore(false);
      await Promise.all([load(true), reload()]);
    } catch (e) {
      const error = toErrorValue(e);
      setPageError(error);
      setRestoreError(error);
    } finally {
      setRestoring(false);
    }
  };

  const outcome = selected === "codex" || selected === "claude" ? outcomes[selected] : undefined;
  const installedVersion = detection?.installed
    ? (detection.version ?? outcome?.claude?.version ?? outcome?.codex?.version ?? null)
    : null;
  const mainTool = selected === "codex" || selected === "claude";
  const installLabel =
    installing === selected
      ? "正在安装…"
      : selected === "workbuddy" || selected === "antigravity"
        ? "重新检测安装"
        : detection?.installed
          ? "更新工具"
          : "安装工具";
  const installedNow =
    detection?.installed === true ||
    (selected === "claude" && outcome?.claude !== undefined) ||
    (selected === "codex" && outcome?.codex?.desktop?.installed === true);

  return (
    <div className="page tools-page">
      <PageHeader
        title="工具中心"
        subtitle="管理本机 AI 工具的安装和状态。"
        actions={
          <button type="button" className="button" disabled={busy || loading} onClick={() => void recheck()}>
            {rechecking ? "正在检测…" : "重新检测"}
          </button>
        }
      />
      <ErrorBanner error={pageError ?? loadError ?? (agents.error as ErrorValue | null)} />
      <WorkflowStrip go={go} link="查看完整进度" />
      {installNote && (
        <Note tone={installNote.state === "failed" ? "warn" : "info"}>
          {TOOLS.find((t) => t.id === installNote.tool)?.name}：
          {installNote.state === "busy"
            ? "正在安装，可继续浏览其他页面…"
            : installNote.state === "complete"
              ? "安装接口执行完成，请重新检测版本。"
              : "安装需要重试。"}
          <ErrorBanner error={installNote.error} />
        </Note>
      )}
      <div className="tools-layout">
        <nav className="tools-list" aria-label="工具列表">
          {TOOLS.map((t) => {
            const d = detectionOf(t.id, view, data.records);
            const w = detectionWord(
              d,
              t.id === "codex" || t.id === "claude" ? agents.loading : recordsLoading,
              t.id !== "codex" && t.id !== "claude" && data.recordsFailed,
            );
            return (
              <button
                key={t.id}
                type="button"
                className={t.id === selected ? "tools-list-item selected" : "tools-list-item"}
                aria-current={t.id === selected ? "page" : undefined}
                aria-label={t.name}
                onClick={() => go(`/tools?tool=${t.id}`)}
              >
                <ToolLogo tool={t.id} size={24} />
                <span className="tools-list-name">{t.name}</span>
                <span className="tools-list-state muted">{d?.installed ? (d.version ?? "已安装") : w.word}</span>
              </button>
            );
          })}
        </nav>
        <Card
          title={
            <span className="tool-title">
              <ToolLogo tool={entry.id} />
              <span>
                {entry.name}
                <span className="muted tool-hint"> · {entry.hint}</span>
              </span>
            </span>
          }
          right={<Pill tone={word.tone}>{word.word}</Pill>}
        >
          <div className="tool-detail" role="region" aria-label={`${entry.name} 详情`}>
            <p className="muted">{entry.purpose}</p>
            {mainTool && !view ? (
              <LoadingPlaceholder rows={3} />
            ) : (
              <>
                <section className="tool-section" aria-label="安装与更新">
                  <h3>安装与更新</h3>
                  <p>
                    {installedNow
                      ? `已安装版本：${installedVersion ?? "安装记录未提供版本号"}`
                      : "检测不到不一定代表未安装。安装完成后，请重新检测。"}
                  </p>
                  {selected === "workbuddy" && (
                    <p className="muted">
                      WorkBuddy 需要手动安装。已安装但未显示时，点击「重新检测安装」；支持 Windows 安装记录、开始菜单快捷方式和常用目录中的 WorkBuddy / WorkBuddyAI。
                    </p>
                  )}
                  {installing === selected && task && <ProgressBlock task={task} />}
                  {outcome?.codex?.cli && <CliNote cli={outcome.codex.cli} />}
                  {selected === "codex" && outcome?.codex?.desktop?.manual_handoff && (
                    <Note tone="warn">{stageText("desktop-manual", "codex").message}</Note>
                  )}
                  <div className="card-actions">
                    <button
                      type="button"
                      className={installedNow ? "button" : "button primary"}
                      disabled={busy || detecting || !view}
                      onClick={() => void install(selected)}
                    >
                      {installLabel}
                    </button>
                  </div>
                </section>
                <AccessSection
                  entry={entry}
                  snap={snap}
                  data={data}
                  configured={configured}
                  changed={changed}
                  busy={busy}
                  onConfigure={() => setDialog("antigravity")}
                  onRestore={() => {
                    setRestoreError(null);
                    setConfirmRestore(true);
                  }}
                  go={go}
                />
              </>
            )}
            <div className="card-actions">
              <button type="button" className="button" onClick={() => go(`/maintenance?tool=${selected}`)}>
                诊断与维护
              </button>
            </div>
          </div>
        </Card>
      </div>
      {dialog && (
        <AdditionalClientDialog
          tool={dialog}
          snap={snap}
          record={data.records?.find((r) => r.tool === dialog)}
          onClose={() => setDialog(null)}
          onChanged={() => {
            void load(true);
            void reload();
          }}
        />
      )}
      {confirmRestore && (
        <ConfirmDialog
          title="恢复 Antigravity 原始配置"
          confirmLabel="恢复配置"
          busy={restoring}
          onClose={() => setConfirmRestore(false)}
          onConfirm={() => void restoreAntigravity()}
        >
          <p>恢复首次接入前的配置并重启 Antigravity；如果配置已被其他程序修改，将停止恢复。</p>
          <ErrorBanner error={restoreError} />
        </ConfirmDialog>
      )}
    </div>
  );
}

// The tool centre (/tools): the local tools on the left and, for the selected
// one, its install state, its current API access and the entry points to
// install, update, configure (Antigravity) or restore it. Setting up API
// access (and starting a connected tool) is done on the access page, the setup
// views and the overview; this page shows it. Installs run through the setup
// workflow, so the frame and the other pages see them and only one runs.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { additionalClients, connectionModes, localProviders } from "../../api/commands";
import type { AgentsView, ClientDetection } from "../../api/generated/commands";
import { Card, ClippedName, LoadingPlaceholder, Note, PageHeader, Pill } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { useNow } from "../../components/useNow";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { recordShowsInstalled } from "../../core/installTimeline";
import { codexIsCli } from "../../core/setupModel";
import { routeQuery } from "../../core/routes";
import type { Snapshot } from "../../core/types";
import { useAgentsView } from "../../state/AgentsProvider";
import { useSetupWorkflow } from "../../state/SetupWorkflow";
import { CliVersionNote, InstallLog, InstallStatusPanel } from "../setup/InstallStatus";
import { AdditionalClientDialog } from "./AdditionalClientDialog";
import { partLoader } from "../../core/partLoader";
import { ToolList, ToolTitle } from "./ToolList";
import { WorkflowStrip } from "./WorkflowStrip";
import {
  TOOLS,
  agentStateOf,
  detectionOf,
  detectionWord,
  isMainTool,
  selectedTool,
  toolEntry,
  type FurtherToolId,
  type ToolEntry,
  type ToolId,
} from "./toolsModel";
import "./ToolsPage.css";

// The setup workflow's install of this tool, while it has something to show.
function WorkflowInstall({ tool, shownError, reload }: { tool: "codex" | "claude"; shownError: ErrorValue | null; reload: () => Promise<void> }) {
  const workflow = useSetupWorkflow();
  const { state } = workflow;
  const own = state.draft?.tool === tool;
  const now = useNow(own && state.phase === "installing");
  const timeline = workflow.timelineAt(now);
  // An install shows from its start (one a lost page left shows before its next progress).
  if (!own || (state.activity.length === 0 && !state.error && state.phase !== "installing")) return null;
  return (
    <section className="tool-section" aria-label="安装进度">
      {state.error !== shownError && <ErrorBanner error={state.error} />}
      {timeline && <InstallStatusPanel timeline={timeline} />}
      {state.installed?.cli && <CliVersionNote cli={state.installed.cli} />}
      <InstallLog activity={state.activity} tool={tool} view={state.view} />
      {state.phase === "manual" && (
        <div className="card-actions">
          <button type="button" className="button" disabled={workflow.busy} onClick={() => void workflow.recheck(reload)}>
            重新检测并继续安装
          </button>
        </div>
      )}
    </section>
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
  alone,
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
  // Codex CLI where the App cannot run: nothing shares its connection.
  alone: boolean;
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
  let vendor: ReactNode = "—";
  if (configured) {
    if (binding?.credential_ref.source === "local_provider") {
      const handle = binding.credential_ref.local_handle;
      const name = data.providers.find((p) => p.id === handle)?.name;
      const how = mode?.mode === "route" ? "（路由）" : mode?.mode === "stack" ? "（历史模式，请重新选择接入）" : "";
      vendor = (
        <>
          {name ? <ClippedName name={name} /> : "服务商"}
          {how}
        </>
      );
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
      {(entry.id === "codex" || entry.id === "codex_cli") && !alone && (
        <p className="muted">Codex App 与 CLI 分别检测安装状态，共用同一份接入配置。</p>
      )}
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

const APP_MISSING = { word: "此系统不可用", tone: "muted" as const };

export default function ToolsPage({ snap, reload, route, go }: { snap: Snapshot; reload: () => Promise<void>; route: string; go: (route: string) => void }) {
  const agents = useAgentsView();
  const workflow = useSetupWorkflow();
  const view = (agents.view as AgentsView | null) ?? null;
  // Opened on a tool this system can have: Codex is its CLI where the App cannot run.
  const selected = selectedTool(routeQuery(route), codexIsCli(view) ? "codex_cli" : "codex");
  const entry = toolEntry(selected, codexIsCli(view));
  const mainTool = isMainTool(selected);

  const [data, setData] = useState<PageData>(EMPTY_DATA);
  // Any part of the page data still loading, and the further clients' records in particular.
  const [loading, setLoading] = useState(false);
  const [recordsLoading, setRecordsLoading] = useState(false);
  // The page error of an action (install, restore), and the first failure of the latest load.
  const [pageError, setPageError] = useState<ErrorValue | null>(null);
  const [loadError, setLoadError] = useState<ErrorValue | null>(null);
  const [rechecking, setRechecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<ErrorValue | null>(null);
  const [dialog, setDialog] = useState<FurtherToolId | null>(null);
  const [confirmRestore, setConfirmRestore] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [restoreError, setRestoreError] = useState<ErrorValue | null>(null);
  const loads = useRef(0);
  const extra = workflow.additionalInstall;
  const installNote = extra
    ? {
        tool: extra.tool as ToolId,
        state: extra.busy ? ("busy" as const) : extra.complete ? ("complete" as const) : ("failed" as const),
        error: extra.error ?? undefined,
      }
    : null;

  // The four calls settle independently: each part shows as soon as it
  // arrives, a failed part leaves its list empty, and the first failure of
  // the load becomes its error (cleared once a load has no failure).
  const load = useCallback(async (force: boolean) => {
    const id = ++loads.current;
    setLoading(true);
    setRecordsLoading(true);
    const { part, failed } = partLoader(
      () => id === loads.current,
      (e) => setLoadError(toErrorValue(e)),
    );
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
    if (!failed()) setLoadError(null);
    setLoading(false);
  }, []);

  const agentsKey = JSON.stringify(snap.settings?.agents ?? null);
  useEffect(() => {
    void load(false);
  }, [load, agentsKey, snap.settings?.issuer, snap.account_subject, installNote?.state]);

  const busy = installing || rechecking || restoring || workflow.busy || extra?.busy === true;

  const refreshAll = () => Promise.all([agents.refresh(true).catch(() => undefined), load(true), reload()]);
  const recheck = async () => {
    if (busy || loading) return;
    setRechecking(true);
    setPageError(null);
    setLoadError(null);
    setInstallError(null);
    try {
      await refreshAll();
    } finally {
      setRechecking(false);
    }
  };

  // A main tool is detected with the agents view, the others with the page's records.
  const detectingOf = (id: ToolId) => (isMainTool(id) ? agents.loading : recordsLoading);
  const wordOf = (id: ToolId, d: ReturnType<typeof detectionOf>) =>
    detectionWord(d, detectingOf(id), !isMainTool(id) && data.recordsFailed);
  const detection = detectionOf(selected, view, data.records);
  const detecting = detectingOf(selected);
  // The Codex App on a system that cannot have it: Codex is its CLI here.
  const appMissing = (id: ToolId) => id === "codex" && codexIsCli(view);
  const word = appMissing(selected) ? APP_MISSING : wordOf(selected, detection);
  const record = data.records?.find((r) => r.tool === selected);
  const configured = mainTool
    ? agentStateOf(snap.settings, selected === "claude" ? "claude_code" : "codex")?.connected === true
    : record?.configured === true;
  const changed =
    mainTool || selected === "codex_cli"
      ? (entry.client === "codex" ? (view?.configuration_drift.codex ?? view?.drifted) : view?.configuration_drift.claude) === true ||
        data.modes[entry.client as "codex" | "claude"]?.status === "changed" ||
        (selected === "codex_cli" && record?.changed === true)
      : record?.changed === true;

  const install = async (tool: ToolId) => {
    if (busy || !view) return;
    setPageError(null);
    setInstallError(null);
    if (tool === "workbuddy" || tool === "antigravity") {
      await recheck();
      return;
    }
    setInstalling(true);
    try {
      if (isMainTool(tool)) {
        // An install-only task of the workflow, so that the frame, the
        // overview and the setup view follow it.
        workflow.reset();
        workflow.begin(tool, snap, view);
        workflow.updateDraft({ mode: "install-only" });
        await workflow.install(reload);
        const after = workflow.read();
        const failure = after.draft?.tool === tool && after.phase !== "installed" ? after.error : null;
        await refreshAll();
        if (failure) setInstallError(failure);
      } else {
        await workflow.installAdditional(tool, reload);
        await refreshAll();
      }
    } finally {
      setInstalling(false);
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

  // The record of this tool's finished install, until the agents view shows it.
  const installRecord =
    mainTool && workflow.state.draft?.tool === selected && workflow.state.installed ? workflow.state.installed : null;
  const installedVersion = detection?.installed ? (detection.version ?? installRecord?.version ?? null) : (installRecord?.version ?? null);
  const installLabel =
    selected === "workbuddy" || selected === "antigravity"
      ? "重新检测安装"
      : workflow.busy || (extra?.busy && extra.tool === selected)
        ? "正在安装…"
        : detection?.installed
          ? "更新工具"
          : "安装工具";
  const installedNow = detection?.installed === true || (mainTool && recordShowsInstalled(selected, installRecord, view));
  const shownError = pageError ?? installError ?? loadError ?? (agents.error as ErrorValue | null);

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
      <ErrorBanner error={shownError} />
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
        <ToolList
          label="工具列表"
          selected={selected}
          stateOf={(id) => {
            const d = detectionOf(id, view, data.records);
            return d?.installed ? (d.version ?? "已安装") : (appMissing(id) ? APP_MISSING : wordOf(id, d)).word;
          }}
          open={(id) => go(`/tools?tool=${id}`)}
        />
        <Card
          title={<ToolTitle entry={entry} />}
          right={<Pill tone={word.tone}>{word.word}</Pill>}
        >
          <div className="tool-detail" role="region" aria-label={`${entry.name} 详情`}>
            <p className="muted">{entry.purpose}</p>
            {mainTool && !view ? (
              <LoadingPlaceholder rows={3} />
            ) : appMissing(selected) ? (
              <Note>
                Codex App 没有适用于此系统的版本，无法在这里安装。Codex 以 Codex CLI 使用，两者共用同一份接入配置。{" "}
                <button type="button" className="link-button" onClick={() => go("/tools?tool=codex_cli")}>
                  查看 Codex CLI
                </button>
              </Note>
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
                  alone={codexIsCli(view)}
                  onConfigure={() => setDialog("antigravity")}
                  onRestore={() => {
                    setRestoreError(null);
                    setConfirmRestore(true);
                  }}
                  go={go}
                />
                {(mainTool || selected === "codex_cli") && (
                  <WorkflowInstall tool={selected === "claude" ? "claude" : "codex"} shownError={shownError} reload={reload} />
                )}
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

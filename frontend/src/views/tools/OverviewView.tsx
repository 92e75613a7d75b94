// The home of the front end: the connection state of Codex App and Claude
// Code and of the further clients, with one main action per row (launch,
// connect, install and connect, configure), the Codex utilities, and the
// account's balance with its sync status.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ReactNode } from "react";
import { additionalClients, core } from "../../api/commands";
import type { AgentsView, ClientDetection } from "../../api/generated/commands";
import { Card, Note, PageHeader, Pill, Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { ToolLogo } from "../../components/Logos";
import { usageLabels } from "../../core/account";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatMoney } from "../../core/format";
import { codexIsCli, productOf, resultSummary } from "../../core/setupModel";
import { currentLine, siteName } from "../../core/site";
import type { Snapshot } from "../../core/types";
import { useAccountSync } from "../../state/AccountSync";
import { useAgentsCache, useAgentsView } from "../../state/AgentsProvider";
import { useSetupWorkflow } from "../../state/SetupWorkflow";
import { AccountSyncStatus } from "../account/AccountSyncStatus";
import { AdditionalClientDialog } from "./AdditionalClientDialog";
import { OfficialSwitchDialog } from "../wayback/OfficialSwitchDialog";
import { officialSwitchApplies } from "../wayback/wayBackModel";
import { CodexUtilities } from "./NotBuilt";
import { WorkflowStrip } from "./WorkflowStrip";
import {
  OVERVIEW_CLIENTS,
  agentStateOf,
  furtherRowAction,
  furtherRowPill,
  lineLabel,
  mainRowAction,
  mainRowDetection,
  mainRowPill,
  mainRowState,
  mainRowVersion,
  type FurtherToolId,
} from "./toolsModel";
import "./ToolsPage.css";

// The tool, state and access cells every row of the panel starts with.
function RowCells({
  tool,
  name,
  sub,
  pill,
  model,
  line,
  extra,
}: {
  tool: string;
  name: string;
  sub: string;
  pill: { word: string; tone: "ok" | "warn" | "muted" };
  model: string;
  line: string;
  extra?: ReactNode;
}) {
  return (
    <>
      <div role="cell" className="overview-tool">
        <ToolLogo tool={tool} />
        <div>
          <strong>{name}</strong>
          <span className="muted">{sub}</span>
          {extra}
        </div>
      </div>
      <div role="cell">
        <Pill tone={pill.tone}>{pill.word}</Pill>
      </div>
      <div role="cell" className="overview-access">
        <span>{model}</span>
        <span className="muted">{line}</span>
      </div>
    </>
  );
}

// The Codex App's row on a system where the app does not exist.
function DesktopAppMissingRow() {
  return (
    <div className="overview-row" role="row" aria-label="Codex App">
      <RowCells
        tool="codex"
        name="Codex App"
        sub="桌面应用"
        pill={{ word: "此系统不可用", tone: "muted" }}
        model="Codex App 没有适用于此系统的版本"
        line="请使用上方的 Codex CLI，两者共用配置"
      />
      <div role="cell" className="overview-actions" />
    </div>
  );
}

const CLIENT_FALLBACK: ErrorValue = { code: "INTERNAL", message: "客户端操作未完成，请重试。" } as ErrorValue;

function MainRow({
  tool,
  view,
  snap,
  disabled,
  launching,
  installing,
  onLaunch,
  onSetup,
  onOfficial,
  go,
}: {
  tool: "codex" | "claude";
  view: AgentsView | null;
  snap: Snapshot;
  disabled: boolean;
  launching: boolean;
  // The setup workflow installs this tool now.
  installing: boolean;
  onLaunch: () => void;
  onSetup: () => void;
  onOfficial: () => void;
  go: (route: string) => void;
}) {
  const name = productOf(tool, view);
  const row = mainRowState(tool, view, snap.settings);
  const pill = mainRowPill(row, view !== null);
  const state = agentStateOf(snap.settings, tool === "codex" ? "codex" : "claude_code");
  const binding = row.official ? undefined : state?.applied_binding ?? undefined;
  const detection = mainRowDetection(tool, view);
  const model = row.official
    ? "官方默认模型"
    : binding
      ? binding.model
      : row.connected
        ? "待确认"
        : "自动选择模型";
  const line = row.official
    ? "ChatGPT 会员登录"
    : binding
      ? lineLabel(snap, binding.relay_base_url, binding.relay_base_url)
      : (currentLine(snap)?.display_name ?? "默认线路");
  const { label, accessible } = installing ? { label: "正在安装…", accessible: `正在安装 ${name}` } : mainRowAction(tool, row, view);
  return (
    <div className="overview-row" role="row" aria-label={name}>
      <RowCells
        tool={tool}
        name={name}
        sub={mainRowVersion(detection, view !== null)}
        pill={pill}
        model={model}
        line={line}
        extra={
          tool === "codex" &&
          view &&
          officialSwitchApplies(
            view.codex_config.model_provider,
            !!snap.settings?.connection_modes?.codex,
            state?.connected === true,
          ) && (
            <button type="button" className="link-button overview-official" disabled={disabled} onClick={onOfficial}>
              切回官方会员
            </button>
          )
        }
      />
      <div role="cell" className="overview-actions">
        <button
          type="button"
          className="button primary"
          aria-label={accessible}
          disabled={disabled}
          onClick={() => (row.ready && view ? onLaunch() : onSetup())}
        >
          {launching || installing ? <Spinner /> : null}
          {label}
        </button>
        {row.ready && (
          <button type="button" className="button" disabled={disabled} onClick={onSetup}>
            配置
          </button>
        )}
        {row.changed && (
          <button type="button" className="button" onClick={() => go("/diagnostics")}>
            检查
          </button>
        )}
      </div>
    </div>
  );
}

export default function OverviewView({ snap, reload, go }: { snap: Snapshot; reload: () => Promise<void>; go: (route: string) => void }) {
  const agents = useAgentsView();
  const cache = useAgentsCache();
  const workflow = useSetupWorkflow();
  const sync = useAccountSync();
  const view = (agents.view as AgentsView | null) ?? null;
  const [refreshCount, setRefreshCount] = useState(0);
  const [records, setRecords] = useState<ClientDetection[] | null>(null);
  const [recordsError, setRecordsError] = useState<ErrorValue | null>(null);
  const [launching, setLaunching] = useState<string | null>(null);
  const [launchError, setLaunchError] = useState<ErrorValue | null>(null);
  const [launched, setLaunched] = useState<string | null>(null);
  const [dialog, setDialog] = useState<FurtherToolId | null>(null);
  const [officialOpen, setOfficialOpen] = useState(false);
  const loads = useRef(0);

  const agentsKey = JSON.stringify(
    ["codex", "gemini", "claude_desktop", "workbuddy", "antigravity"].map((k) => snap.settings?.agents?.[k] ?? null),
  );
  const loadRecords = useCallback(async (force: boolean) => {
    const id = ++loads.current;
    try {
      const got = await additionalClients.view(force);
      if (id === loads.current) {
        setRecords(got);
        setRecordsError(null);
      }
    } catch (e) {
      if (id === loads.current) {
        const value = toErrorValue(e);
        setRecordsError(value.code ? value : CLIENT_FALLBACK);
      }
    }
  }, []);
  // The rows belong to one site and account: another one starts them afresh.
  const identity = [snap.site?.site_id, snap.settings?.issuer, snap.account_subject].join("|");
  useEffect(() => {
    setRecords(null);
    setRecordsError(null);
    setDialog(null);
    setOfficialOpen(false);
  }, [identity]);
  useEffect(() => {
    void loadRecords(refreshCount > 0);
  }, [loadRecords, refreshCount, agentsKey, identity]);

  const busy = workflow.busy || launching !== null;
  const openSetup = (tool: "codex" | "claude") => {
    if (workflow.busy) return;
    if (workflow.state.draft) workflow.reset();
    go(tool === "codex" ? "/tools/codex/setup" : "/tools/claude/setup");
  };
  const launchMain = async (tool: "codex" | "claude") => {
    if (busy) return;
    setLaunching(tool);
    setLaunchError(null);
    setLaunched(null);
    try {
      await core.launchAgent(tool);
      const name = productOf(tool, view);
      setLaunched(name === "Codex App" ? "Codex App 已打开。" : `${name} 终端已打开。`);
    } catch (e) {
      setLaunchError(toErrorValue(e));
    } finally {
      setLaunching(null);
    }
  };
  // The rows' own error banner is for their loading; a launch's failure is
  // the page's one launch error, as for the main rows.
  const launchFurther = async (tool: FurtherToolId) => {
    if (busy) return;
    setLaunching(tool);
    setLaunchError(null);
    setLaunched(null);
    try {
      await additionalClients.launch(tool);
    } catch (e) {
      const value = toErrorValue(e);
      setLaunchError(value.code ? value : CLIENT_FALLBACK);
    } finally {
      setLaunching(null);
    }
  };
  const refresh = () => {
    setRefreshCount((n) => n + 1);
    agents.refresh(true).catch(() => undefined);
    void sync.refresh();
  };
  const afterDialogChange = () => {
    cache.invalidate();
    void loadRecords(true);
    agents.refresh(true).catch(() => undefined);
    void reload();
  };

  const account = sync.account;
  const unit = account?.quota_per_unit ?? 0;
  const usage = account?.usage && unit > 0 ? formatMoney(account.usage.total_quota_used / unit) : "—";
  const labels = usageLabels(account?.usage ?? null);
  const result = !workflow.busy ? workflow.state.result : null;

  return (
    <div className="page overview-page">
      <PageHeader
        title="工具"
        actions={
          <button type="button" className="button" disabled={agents.loading} onClick={refresh}>
            <span className={agents.loading ? "spin" : undefined} aria-hidden="true">
              ↻
            </span>{" "}
            刷新状态
          </button>
        }
      />
      <ErrorBanner error={(agents.error as ErrorValue | null) ?? launchError} />
      {launched && <Note tone="ok">{launched}</Note>}
      <WorkflowStrip go={go} link="查看进度" />
      {result && (
        <div className="workflow-strip" role="status" aria-label="配置结果">
          {resultSummary(result).label}
          <button type="button" className="link-button" onClick={() => go(workflow.href)}>
            查看结果
          </button>
        </div>
      )}
      <Card title="编程工具">
        <div className="overview-table" role="table" aria-label="编程工具">
          <div className="overview-row overview-head" role="row">
            <span role="columnheader">工具 / 版本</span>
            <span role="columnheader">状态</span>
            <span role="columnheader">接入配置</span>
            <span role="columnheader">操作</span>
          </div>
          {(["codex", "claude"] as const).map((tool) => (
            <MainRow
              key={tool}
              tool={tool}
              view={view}
              snap={snap}
              disabled={busy}
              launching={launching === tool}
              installing={workflow.busy && workflow.state.phase === "installing" && workflow.state.draft?.tool === tool}
              onLaunch={() => void launchMain(tool)}
              onSetup={() => openSetup(tool)}
              onOfficial={() => setOfficialOpen(true)}
              go={go}
            />
          ))}
          {OVERVIEW_CLIENTS.map(({ id, name, hint }) => {
            // Where Codex is its CLI (the row above), this row is the app's, which this system does not have.
            if (id === "codex_cli" && codexIsCli(view)) return <DesktopAppMissingRow key={id} />;
            const record = records?.find((r) => r.tool === id);
            const pill = furtherRowPill(id, record);
            const action = furtherRowAction(id, record, pill.connected);
            const launchable = pill.connected && id !== "antigravity";
            return (
              <div key={id} className="overview-row" role="row" aria-label={name}>
                <RowCells
                  tool={id}
                  name={name}
                  sub={record?.detection.installed ? (record.detection.version ?? hint) : hint}
                  pill={pill}
                  model={record?.model || "自动选择模型"}
                  line={lineLabel(snap, record?.relay_base_url, "默认线路")}
                />
                <div role="cell" className="overview-actions">
                  <button
                    type="button"
                    className="button primary"
                    aria-label={`${action} ${name}`}
                    disabled={busy}
                    onClick={() => (launchable ? void launchFurther(id) : setDialog(id))}
                  >
                    {launching === id ? <Spinner /> : null}
                    {action}
                  </button>
                  {launchable && (
                    <button type="button" className="button" disabled={busy} onClick={() => setDialog(id)}>
                      配置
                    </button>
                  )}
                </div>
              </div>
            );
          })}
        </div>
        {recordsError && (
          <>
            <ErrorBanner error={recordsError} />
            <button
              type="button"
              className="button"
              onClick={() => {
                setRecordsError(null);
                void loadRecords(true);
              }}
            >
              重新检测客户端
            </button>
          </>
        )}
        <p className="muted overview-footnote">桌面端和命令端分别管理；Codex App 与 Codex CLI 共用配置，默认中文。</p>
      </Card>
      <CodexUtilities
        disabled={busy}
        site={siteName(snap.site)}
        onChanged={afterDialogChange}
        openMigration={() => go("/migration")}
      />
      <Card title="资源库">
        <ul className="utility-list" aria-label="资源库">
          <li className="utility-entry">
            <div>
              <strong>MCP 服务器、提示词、技能与项目</strong>
              <p className="muted">统一保存，按客户端启用或停用；停用时恢复客户端原有内容。</p>
            </div>
            <div className="utility-actions">
              <button type="button" className="button" onClick={() => go("/tools/resources")}>
                打开资源库
              </button>
            </div>
          </li>
        </ul>
      </Card>
      {officialOpen && <OfficialSwitchDialog onClose={() => setOfficialOpen(false)} onChanged={afterDialogChange} />}
      <Card title="账户概况">
        {snap.signed_in ? (
          <div className="overview-account">
            <span>
              余额 <strong>{account ? formatMoney(account.usd) : sync.busy ? "同步中" : "—"}</strong>
            </span>
            <span>
              {labels.amount} <strong>{usage}</strong>
            </span>
            <button type="button" className="button" onClick={() => go("/account")}>
              充值
            </button>
          </div>
        ) : (
          <div className="overview-account">
            <span>尚未登录 {siteName(snap.site)} 账户</span>
            <button type="button" className="button primary" onClick={() => go("/account")}>
              登录
            </button>
          </div>
        )}
        {snap.signed_in && <AccountSyncStatus sync={sync} />}
        {snap.signed_in && account?.usage?.scope === "api_keys" && <p className="muted">{labels.note}</p>}
      </Card>
      {dialog && (
        <AdditionalClientDialog
          tool={dialog}
          snap={snap}
          record={records?.find((r) => r.tool === dialog)}
          onClose={() => setDialog(null)}
          onChanged={afterDialogChange}
        />
      )}
    </div>
  );
}

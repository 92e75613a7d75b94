// The home of the front end: the connection state of Codex App and Claude
// Code and of the further clients, with one main action per row (launch,
// connect, install and connect, configure), and the account's balance.
import { useCallback, useEffect, useRef, useState } from "react";
import { additionalClients, core } from "../../api/commands";
import type { AgentsView, ClientDetection } from "../../api/generated/commands";
import { Card, Note, PageHeader, Pill, Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { ToolLogo } from "../../components/Logos";
import { usageLabels } from "../../core/account";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { formatMoney } from "../../core/format";
import { currentLine, siteName } from "../../core/site";
import type { Snapshot } from "../../core/types";
import { useAccountSync } from "../../state/AccountSync";
import { useAgentsCache, useAgentsView } from "../../state/AgentsProvider";
import { useSetupWorkflow } from "../../state/SetupWorkflow";
import { AdditionalClientDialog } from "./AdditionalClientDialog";
import { WorkflowStrip } from "./WorkflowStrip";
import {
  OVERVIEW_CLIENTS,
  agentStateOf,
  furtherRowAction,
  furtherRowPill,
  lineLabel,
  mainRowPill,
  mainRowState,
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
}: {
  tool: string;
  name: string;
  sub: string;
  pill: { word: string; tone: "ok" | "warn" | "muted" };
  model: string;
  line: string;
}) {
  return (
    <>
      <div role="cell" className="overview-tool">
        <ToolLogo tool={tool} />
        <div>
          <strong>{name}</strong>
          <span className="muted">{sub}</span>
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

const CLIENT_FALLBACK: ErrorValue = { code: "INTERNAL", message: "客户端操作未完成，请重试。" } as ErrorValue;

function MainRow({
  tool,
  view,
  snap,
  disabled,
  launching,
  onLaunch,
  onSetup,
  go,
}: {
  tool: "codex" | "claude";
  view: AgentsView | null;
  snap: Snapshot;
  disabled: boolean;
  launching: boolean;
  onLaunch: () => void;
  onSetup: () => void;
  go: (route: string) => void;
}) {
  const name = tool === "codex" ? "Codex App" : "Claude Code";
  const row = mainRowState(tool, view, snap.settings);
  const pill = mainRowPill(row, view !== null);
  const state = agentStateOf(snap.settings, tool === "codex" ? "codex" : "claude_code");
  const binding = row.official ? undefined : state?.applied_binding ?? undefined;
  const detection = tool === "codex" ? view?.codex_desktop : view?.claude;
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
  let label: string;
  let accessible: string;
  if (!view) [label, accessible] = ["设置", `设置 ${name}`];
  else if (row.official) [label, accessible] = ["连接本站", "连接本站"];
  else if (row.ready) [label, accessible] = tool === "codex" ? ["打开", "打开 Codex App"] : ["启动", "启动 Claude Code"];
  else if (row.installed) [label, accessible] = ["连接", `连接 ${name}`];
  else [label, accessible] = ["安装并连接", "安装并连接"];
  return (
    <div className="overview-row" role="row" aria-label={name}>
      <RowCells
        tool={tool}
        name={name}
        sub={view ? (detection?.installed ? (detection.version ?? "") : "尚未安装") : "正在检测安装状态…"}
        pill={pill}
        model={model}
        line={line}
      />
      <div role="cell" className="overview-actions">
        <button
          type="button"
          className="button primary"
          aria-label={accessible}
          disabled={disabled}
          onClick={() => (row.ready && view ? onLaunch() : onSetup())}
        >
          {launching ? <Spinner /> : null}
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
      setLaunched(tool === "codex" ? "Codex App 已打开。" : "Claude Code 终端已打开。");
    } catch (e) {
      setLaunchError(toErrorValue(e));
    } finally {
      setLaunching(null);
    }
  };
  const launchFurther = async (tool: FurtherToolId) => {
    if (busy) return;
    setLaunching(tool);
    setRecordsError(null);
    try {
      await additionalClients.launch(tool);
    } catch (e) {
      const value = toErrorValue(e);
      setRecordsError(value.code ? value : CLIENT_FALLBACK);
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
              onLaunch={() => void launchMain(tool)}
              onSetup={() => openSetup(tool)}
              go={go}
            />
          ))}
          {OVERVIEW_CLIENTS.map(({ id, name, hint }) => {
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

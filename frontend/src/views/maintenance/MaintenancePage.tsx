// 诊断与维护 (/maintenance): the managed tools with their detection details
// and environment conflicts, the disconnect, restore and official switch of
// Codex and Claude Code, and the Codex utilities (conversation migration).
// One action runs at a time; a newer load drops the answers of an older one.
import { useCallback, useEffect, useRef, useState } from "react";
import { additionalClients, connectionModes, migrationRecovery } from "../../api/commands";
import type {
  AgentsView,
  ClientDetection,
  ConnectionModeStatus,
  Detection,
  MoveBackStatus,
} from "../../api/generated/commands";
import { Card, LoadingPlaceholder, Note, PageHeader, Pill, ReportNote, type Report } from "../../components/Basics";
import { ConfirmDialog, Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { partLoader } from "../../core/partLoader";
import { routeQuery } from "../../core/routes";
import { codexIsCli } from "../../core/setupModel";
import { siteName } from "../../core/site";
import type { PageContext } from "../../frame/pageContext";
import { useAgentsCache, useAgentsView } from "../../state/AgentsProvider";
import { CodexUtilities } from "../tools/NotBuilt";
import { ToolList, ToolTitle } from "../tools/ToolList";
import { agentStateOf, isMainTool, selectedTool, toolEntry, type ToolId } from "../tools/toolsModel";
import {
  CONFIRMATIONS,
  detectionWarningText,
  evidenceLines,
  maintenanceCall,
  maintenanceStatus,
  type MaintenanceAction,
} from "./maintenanceModel";
import { MoveBackChoice, runWayBack, useMoveBackOffer } from "../wayback/MoveBackChoice";
import { OfficialSwitchDialog } from "../wayback/OfficialSwitchDialog";
import { moveBackResult, moveBackView, nothingToRestore, officialSwitchApplies, originalsLines } from "../wayback/wayBackModel";
import "../tools/ToolsPage.css";

type ModeClient = "codex" | "claude";

interface Loaded {
  records: ClientDetection[] | null;
  recordsFailed: boolean;
  modes: Partial<Record<ModeClient, ConnectionModeStatus>>;
  // Conversations a move to the site changed that are still there.
  moved: MoveBackStatus | null;
}

const NOT_FOUND: Detection = { installed: false, path: null, version: null, evidence: [], warnings: [] };

const APP_MISSING = "此系统不可用";

function detectionFor(id: ToolId, view: AgentsView | null, records: ClientDetection[] | null): Detection | null {
  // An agents view without the desktop app (a system that cannot have it) found none.
  if (id === "codex") return view ? (view.codex_desktop ?? NOT_FOUND) : null;
  if (id === "claude") return view?.claude ?? null;
  return records?.find((r) => r.tool === id)?.detection ?? null;
}

export default function MaintenancePage({ snap, reload, route, go }: PageContext) {
  const agents = useAgentsView();
  const cache = useAgentsCache();
  const view = (agents.view as AgentsView | null) ?? null;
  // Where the Codex App cannot exist, Codex is its CLI: that is what opens first.
  const appMissing = codexIsCli(view);
  const selected = selectedTool(routeQuery(route), appMissing ? "codex_cli" : "codex");
  const entry = toolEntry(selected, appMissing);
  const client: ModeClient | null = entry.client === "codex" || entry.client === "claude" ? entry.client : null;

  const [data, setData] = useState<Loaded>({ records: null, recordsFailed: false, modes: {}, moved: null });
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [rechecking, setRechecking] = useState(false);
  const [acting, setActing] = useState(false);
  const [confirm, setConfirm] = useState<MaintenanceAction | null>(null);
  const [confirmError, setConfirmError] = useState<ErrorValue | null>(null);
  const [officialOpen, setOfficialOpen] = useState(false);
  const [moveBackOpen, setMoveBackOpen] = useState(false);
  const [note, setNote] = useState<Report | null>(null);
  const loads = useRef(0);
  const recheckRunning = useRef(false);

  const load = useCallback(async (force: boolean) => {
    const id = ++loads.current;
    setLoading(true);
    const { part } = partLoader(
      () => id === loads.current,
      (e) => setError(toErrorValue(e)),
    );
    await Promise.all([
      part(additionalClients.view(force), (records) => setData((d) => ({ ...d, records, recordsFailed: records === null }))),
      ...(["codex", "claude"] as const).map((c) =>
        part(connectionModes.view(c), (mode) =>
          setData((d) => (mode ? { ...d, modes: { ...d.modes, [c]: mode } } : d)),
        ),
      ),
      part(migrationRecovery.moveBackStatus(), (moved) => setData((d) => ({ ...d, moved }))),
    ]);
    if (id === loads.current) setLoading(false);
  }, []);

  const agentsKey = JSON.stringify(snap.settings?.agents ?? null);
  useEffect(() => {
    void load(false);
  }, [load, agentsKey, snap.settings?.issuer, snap.account_subject]);

  const recheck = async () => {
    if (recheckRunning.current) return;
    recheckRunning.current = true;
    setRechecking(true);
    setError(null);
    try {
      await Promise.all([agents.refresh(true).catch(() => undefined), load(true), reload()]);
    } finally {
      recheckRunning.current = false;
      setRechecking(false);
    }
  };

  const busy = rechecking || acting || agents.loading || loading;

  // Every way back of Codex (a connection mode's among them) may take it off the provider its moved conversations are on.
  const offer = useMoveBackOffer(client === "codex" && confirm !== null);

  const act = async (action: MaintenanceAction) => {
    if (!client || acting) return;
    setActing(true);
    setConfirmError(null);
    setNote(null);
    try {
      const call = maintenanceCall(client, action);
      // What was done, then what the move back did (or could not do).
      const { title, done } = CONFIRMATIONS[action];
      setNote(await runWayBack(offer, call.action, call.agent, { name: title, done }));
      cache.invalidate();
      setConfirm(null);
      setActing(false);
      await recheck();
    } catch (e) {
      const failure = toErrorValue(e);
      setError(failure);
      setConfirmError(failure);
    } finally {
      setActing(false);
    }
  };

  const moveBack = async () => {
    if (acting) return;
    setActing(true);
    setConfirmError(null);
    setNote(null);
    try {
      setNote(moveBackResult(await migrationRecovery.moveBack()));
      setMoveBackOpen(false);
      setActing(false);
      await recheck();
    } catch (e) {
      setConfirmError(toErrorValue(e));
    } finally {
      setActing(false);
    }
  };

  const ask = (action: MaintenanceAction) => {
    setConfirmError(null);
    setConfirm(action);
  };

  const failedOf = (id: ToolId) => (isMainTool(id) ? agents.error !== null && !agents.loading : data.recordsFailed);
  const statusOf = (id: ToolId) =>
    id === "codex" && appMissing ? APP_MISSING : maintenanceStatus(detectionFor(id, view, data.records), failedOf(id));
  const detection = detectionFor(selected, view, data.records);
  const record = data.records?.find((r) => r.tool === selected);
  const configured = isMainTool(selected)
    ? agentStateOf(snap.settings, selected === "claude" ? "claude_code" : "codex")?.connected === true
    : record?.configured === true;
  const changed = client !== null && data.modes[client]?.status === "changed";
  const codexState = agentStateOf(snap.settings, "codex");
  const officialOffered = officialSwitchApplies(
    view?.codex_config.model_provider,
    !!snap.settings?.connection_modes?.codex,
    codexState?.connected === true,
  );
  // What "恢复原始配置" gives back; while a connection mode lists members it is the mode's own backup.
  const modeRestores = (data.modes.codex?.members.length ?? 0) > 0;
  const originals = view ? originalsLines(view.codex_originals) : [];
  const canRestore = modeRestores || originals.length > 0;
  const noOriginals = nothingToRestore(view?.codex_restore_note);
  const strayMoved = !configured && data.moved ? moveBackView(data.moved) : null;
  const shownError = error ?? (agents.error as ErrorValue | null);
  const afterUtility = () => {
    cache.invalidate();
    void recheck();
  };

  return (
    <div className="page maintenance-page">
      <PageHeader
        title="诊断与维护"
        subtitle="集中查看工具检测、配置冲突、旧对话修复、迁移和恢复操作。"
        actions={
          <button type="button" className="button" disabled={busy} onClick={() => void recheck()}>
            {rechecking ? "正在检测…" : "重新检测"}
          </button>
        }
      />
      <ErrorBanner error={shownError} />
      {note && <ReportNote report={note} />}
      <div className="tools-layout">
        <ToolList label="维护工具列表" selected={selected} stateOf={statusOf} open={(id) => go(`/maintenance?tool=${id}`)} />
        <Card
          title={<ToolTitle entry={entry} />}
          right={<Pill tone={detection?.installed ? "ok" : "muted"}>{statusOf(selected)}</Pill>}
        >
          <div className="tool-detail" role="region" aria-label={`${entry.name} 维护详情`}>
            {isMainTool(selected) && !view ? (
              <LoadingPlaceholder rows={4} />
            ) : (
              <>
                {selected === "codex" && appMissing ? (
                  <Note>
                    Codex App 没有适用于此系统的版本。Codex 以 Codex CLI 使用，两者共用同一份接入配置。{" "}
                    <button type="button" className="link-button" onClick={() => go("/maintenance?tool=codex_cli")}>
                      查看 Codex CLI
                    </button>
                  </Note>
                ) : (
                  <section className="tool-section" aria-label={`${entry.name} 检测详情`}>
                    <h3>{entry.name} 检测详情</h3>
                    <dl className="install-outcome">
                      <dt>程序位置</dt>
                      <dd className="selectable">{detection?.path ?? "未找到程序位置"}</dd>
                      {record?.configuration_path && (
                        <>
                          <dt>配置文件位置</dt>
                          <dd className="selectable">{record.configuration_path}</dd>
                        </>
                      )}
                      {isMainTool(selected) && (
                        <>
                          <dt>Node.js</dt>
                          <dd className="selectable">{view?.node.executable ?? "未检测到"}</dd>
                          <dt>npm</dt>
                          <dd className="selectable">{view?.npm.executable ?? "未检测到"}</dd>
                        </>
                      )}
                    </dl>
                    {detection &&
                      evidenceLines(detection).map((line) => (
                        <p key={line} className="form-hint selectable">
                          {line}
                        </p>
                      ))}
                    {detection?.warnings.map((w) => (
                      <Note key={w} tone="warn">
                        {detectionWarningText(w)}
                      </Note>
                    ))}
                    {isMainTool(selected) &&
                      view?.env_conflicts.map((c) => (
                        <Note key={`${c.name}-${c.source}`} tone="warn">
                          {`${c.name}=${c.masked_value}（${c.source}）`}
                        </Note>
                      ))}
                    <div className="card-actions">
                      <button type="button" className="button" disabled={busy} onClick={() => void recheck()}>
                        重新检测本工具
                      </button>
                    </div>
                  </section>
                )}
                <section className="tool-section" aria-label="配置维护">
                  <h3>配置维护</h3>
                  <p>
                    {configured ? "当前接入：已配置" : "当前接入：尚未配置"}
                    {changed ? " · 外部配置有变更" : ""}
                  </p>
                  {client ? (
                    <div className="card-actions">
                      {configured && (
                        <button type="button" className="button" disabled={busy} onClick={() => ask("disconnect")}>
                          断开接入
                        </button>
                      )}
                      {client === "codex" && (
                        <>
                          <button
                            type="button"
                            className="button"
                            disabled={busy || !canRestore}
                            title={canRestore ? undefined : noOriginals}
                            onClick={() => ask("restore")}
                          >
                            恢复原始配置
                          </button>
                          {officialOffered && (
                            <button type="button" className="button" disabled={busy} onClick={() => setOfficialOpen(true)}>
                              切回官方会员
                            </button>
                          )}
                        </>
                      )}
                      <button type="button" className="button ghost" onClick={() => go("/diagnostics")}>
                        查看详细诊断
                      </button>
                    </div>
                  ) : (
                    <p className="muted">此工具的连接配置保持原有入口；这里仅展示检测、冲突和恢复操作。</p>
                  )}
                  {client === "codex" && view && !modeRestores && (
                    <section className="form-hint" aria-label="可恢复的原始配置">
                      {originals.length > 0 ? (
                        <>
                          <p>“恢复原始配置”将恢复：</p>
                          <ul className="original-copies">
                            {originals.map((line) => (
                              <li key={line}>{line}</li>
                            ))}
                          </ul>
                        </>
                      ) : (
                        <p>{noOriginals}</p>
                      )}
                    </section>
                  )}
                  {client === "codex" && strayMoved && (
                    <Note tone="warn">
                      <p>{strayMoved.left}</p>
                      <div className="card-actions">
                        <button type="button" className="button" disabled={busy} onClick={() => setMoveBackOpen(true)}>
                          移回原服务商
                        </button>
                      </div>
                    </Note>
                  )}
                </section>
              </>
            )}
          </div>
        </Card>
      </div>
      <CodexUtilities
        key={[snap.site?.site_id, snap.settings?.issuer, snap.settings?.agents?.codex?.applied_binding?.configuration_fingerprint].join("|")}
        disabled={busy}
        site={siteName(snap.site)}
        onChanged={afterUtility}
        openMigration={() => go("/migration")}
      />
      {confirm && (
        <Dialog
          title={CONFIRMATIONS[confirm].title}
          variant="compact"
          busy={acting}
          onClose={() => setConfirm(null)}
          footer={
            <>
              <button type="button" className="button" disabled={acting} onClick={() => setConfirm(null)}>
                取消
              </button>
              <button type="button" className="button primary" disabled={acting} onClick={() => void act(confirm)}>
                确认
              </button>
            </>
          }
        >
          <p>{CONFIRMATIONS[confirm].text}</p>
          {confirm === "restore" && client === "codex" && !modeRestores && originals.length > 0 && (
            <ul className="original-copies">
              {originals.map((line) => (
                <li key={line}>{line}</li>
              ))}
            </ul>
          )}
          <MoveBackChoice offer={offer} disabled={acting} />
          <ErrorBanner error={confirmError} />
        </Dialog>
      )}
      {moveBackOpen && strayMoved && (
        <ConfirmDialog
          title="移回对话"
          variant="compact"
          confirmLabel="移回"
          busy={acting}
          onClose={() => setMoveBackOpen(false)}
          onConfirm={() => void moveBack()}
        >
          <p>{strayMoved.move}</p>
          <p className="form-hint">{strayMoved.hint}</p>
          {strayMoved.running && <Note tone="warn">{strayMoved.running}</Note>}
          {strayMoved.staying && <p className="form-hint">{strayMoved.staying}</p>}
          <ErrorBanner error={confirmError} />
        </ConfirmDialog>
      )}
      {officialOpen && (
        <OfficialSwitchDialog
          onClose={() => setOfficialOpen(false)}
          onChanged={() => {
            cache.invalidate();
            void recheck();
          }}
        />
      )}
    </div>
  );
}

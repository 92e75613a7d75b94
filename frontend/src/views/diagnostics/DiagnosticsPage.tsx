// 诊断与恢复 (/diagnostics): the local environment and Codex's configuration
// read from the agents view (a copy of its own), the Codex connection as Codex
// itself would make it with the strict TLS and WebSocket verdicts, the applied
// binding's facts, the final diagnostics of the applied line with the switch
// to a recommended line, the Codex repair dialog, and the redacted support
// report (generate, copy, export).
// Each section keeps its own error; a failure never clears another section.
import { useCallback, useEffect, useRef, useState } from "react";
import { core, diagnostics, finalDiagnostics } from "../../api/commands";
import type { AgentsView, CodexConnectionReport, FinalDiagnostics } from "../../api/generated/commands";
import { Card, LoadingPlaceholder, Note, PageHeader, Pill, Spinner } from "../../components/Basics";
import { ConfirmDialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { productOf } from "../../core/setupModel";
import { accountIdentity, siteName } from "../../core/site";
import { useAgentsCache } from "../../state/AgentsProvider";
import CodexRepairDialog from "../repair/CodexRepairDialog";
import { MigrationDialog } from "../wayback/MigrationDialog";
import {
  addressesMatch,
  checkedAt,
  codexInstalled,
  configRows,
  confirmedCodexBinding,
  connectionRows,
  drifted,
  environmentRows,
  lineCategory,
  resultMatchesBinding,
  retryOffered,
  summaryText,
  type CheckRow,
} from "./diagnosticsModel";
import "./DiagnosticsPage.css";

const CLIPBOARD_FAILED: ErrorValue = {
  code: "IO",
  message: "无法写入剪贴板。请导出脱敏报告，或在下方报告中手动选择并复制。",
};
const EXPORT_FAILED: ErrorValue = { code: "IO", message: "未能导出脱敏报告。请复制报告，或在下方手动选择报告内容。" };

function Rows({ rows, go, label }: { rows: CheckRow[]; go: (route: string) => void; label: string }) {
  return (
    <ul className="check-rows" aria-label={label}>
      {rows.map((row) => (
        <li key={row.label} className="check-row">
          <span className={`check-dot check-${row.tone}`} aria-hidden="true" />
          <div className="check-main">
            <div className="check-head">
              <strong>{row.label}</strong>
              <span className={`check-value check-text-${row.tone}`}>{row.value}</span>
            </div>
            {row.detail?.map((d) => (
              <span key={d} className="check-detail selectable">
                {d}
              </span>
            ))}
          </div>
          {row.next && (
            <button type="button" className="button link" onClick={() => go(row.next!.route)}>
              {row.next.text} →
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

function keyText(source: string, id: number | null | undefined): string {
  if (source === "user") return `个人密钥 #${id ?? "?"}`;
  if (source === "cli") return "应用托管密钥";
  return "外部密钥";
}

function vaultText(backend: string): string {
  if (backend === "keychain") return "系统密钥库";
  if (backend === "file") return "受限权限文件";
  return "存储类型待确认";
}

export default function DiagnosticsPage({
  snap,
  reload,
  go,
}: {
  snap: Snapshot;
  reload: () => Promise<void>;
  go: (route: string) => void;
}) {
  const binding = confirmedCodexBinding(snap);
  const cache = useAgentsCache();
  const [view, setView] = useState<AgentsView | null>(null);
  const [viewAt, setViewAt] = useState<Date | null>(null);
  const [viewError, setViewError] = useState<ErrorValue | null>(null);
  const [loading, setLoading] = useState(false);
  const [connection, setConnection] = useState<CodexConnectionReport | null>(null);
  const [connectionAt, setConnectionAt] = useState<Date | null>(null);
  const [connectionError, setConnectionError] = useState<ErrorValue | null>(null);
  const [checking, setChecking] = useState(false);
  const [report, setReport] = useState<{ text: string; at: Date } | null>(null);
  const [reportBusy, setReportBusy] = useState<"generate" | "export" | null>(null);
  const [reportError, setReportError] = useState<ErrorValue | null>(null);
  const [reportMessage, setReportMessage] = useState<string | null>(null);
  const [dialog, setDialog] = useState<"repair" | "migration" | null>(null);
  const [verification, setVerification] = useState<{ result: FinalDiagnostics; at: Date } | null>(null);
  const [verifying, setVerifying] = useState<"check" | "retry" | null>(null);
  const [verifyError, setVerifyError] = useState<ErrorValue | null>(null);
  const [confirmRetry, setConfirmRetry] = useState(false);
  // The retry's own result outlives the new view its line switch makes:
  // without it the user would never see what the retry did.
  const carried = useRef<{ result: FinalDiagnostics; at: Date } | null>(null);
  // Results are taken only while the view is shown and for the identity they were asked for.
  const live = useRef(0);
  const identity = JSON.stringify([
    accountIdentity(snap),
    snap.settings.agents?.codex?.connected ?? false,
    binding?.credential_ref ?? null,
    binding?.model ?? null,
    binding?.relay_base_url ?? null,
    binding?.configuration_fingerprint ?? null,
  ]);

  const load = useCallback(async () => {
    const ticket = live.current;
    setLoading(true);
    setViewError(null);
    try {
      const v = await core.agents(false);
      if (ticket !== live.current) return;
      setView(v);
      setViewAt(new Date());
    } catch (e) {
      if (ticket === live.current) setViewError(toErrorValue(e));
    } finally {
      if (ticket === live.current) setLoading(false);
    }
  }, []);

  // A new binding identity makes a new view: nothing of the old one stays.
  useEffect(() => {
    live.current += 1;
    setView(null);
    setConnection(null);
    setConnectionError(null);
    setReport(null);
    setReportError(null);
    setReportMessage(null);
    setVerification(carried.current);
    carried.current = null;
    setVerifyError(null);
    setConfirmRetry(false);
    void load();
    return () => {
      live.current += 1;
    };
  }, [identity, load]);

  const checkConnection = async () => {
    const ticket = live.current;
    setChecking(true);
    setConnectionError(null);
    try {
      const r = await diagnostics.connectionCheck();
      if (ticket !== live.current) return;
      setConnection(r);
      setConnectionAt(new Date());
    } catch (e) {
      if (ticket === live.current) setConnectionError(toErrorValue(e));
    } finally {
      if (ticket === live.current) setChecking(false);
    }
  };

  const verify = async () => {
    const ticket = live.current;
    setVerifying("check");
    setVerifyError(null);
    setConfirmRetry(false);
    setVerification(null);
    try {
      const result = await core.codexFinalDiagnostics();
      if (ticket === live.current) setVerification({ result, at: new Date() });
    } catch (e) {
      if (ticket === live.current) setVerifyError(toErrorValue(e));
    } finally {
      if (ticket === live.current) setVerifying(null);
    }
  };

  const retry = async () => {
    const shown = verification?.result;
    if (!binding || !shown?.recommendation) return;
    const ticket = live.current;
    setVerifying("retry");
    setVerifyError(null);
    try {
      const result = await finalDiagnostics.retryRecommendedLine(shown.recommendation.line_id, binding);
      if (ticket !== live.current) return;
      const done = { result, at: new Date() };
      setVerification(done);
      setConfirmRetry(false);
      setVerifying(null);
      carried.current = done;
      await reload();
      await load();
      carried.current = null;
    } catch (e) {
      if (ticket === live.current) {
        setVerifyError(toErrorValue(e));
        setConfirmRetry(false);
      }
    } finally {
      if (ticket === live.current) setVerifying(null);
    }
  };

  // A repair or restore of the dialog changed Codex's files: read them again.
  const afterDialogChange = async () => {
    cache.invalidate();
    await load();
    await reload();
  };

  const generate = async () => {
    const ticket = live.current;
    setReportBusy("generate");
    setReportError(null);
    setReportMessage(null);
    try {
      const text = await core.supportReport();
      if (ticket === live.current) setReport({ text, at: new Date() });
    } catch (e) {
      if (ticket === live.current) setReportError(toErrorValue(e));
    } finally {
      if (ticket === live.current) setReportBusy(null);
    }
  };

  const copy = async () => {
    if (!report) return;
    setReportError(null);
    try {
      await navigator.clipboard.writeText(report.text);
      setReportMessage("脱敏报告已复制");
    } catch {
      setReportError(CLIPBOARD_FAILED);
    }
  };

  const exportReport = async () => {
    if (!report || reportBusy) return;
    const ticket = live.current;
    setReportBusy("export");
    setReportError(null);
    setReportMessage(null);
    try {
      const path = await diagnostics.exportSupportReport();
      if (ticket === live.current) setReportMessage(path === null ? "已取消导出" : `最新脱敏报告已保存至：${path}`);
    } catch {
      if (ticket === live.current) setReportError(EXPORT_FAILED);
    } finally {
      if (ticket === live.current) setReportBusy(null);
    }
  };

  const envRows = view ? environmentRows(view) : [];
  const cfgRows = view ? configRows(view, snap, binding) : [];
  const claudeDrifted = view ? drifted(view, "claude") : false;
  const codexDrifted = view ? drifted(view, "codex") : false;
  const driftedClients = [codexDrifted ? "Codex App" : null, claudeDrifted ? "Claude Code" : null].filter(Boolean);
  const appInstalled = view ? codexInstalled(view) : false;
  const result = verification?.result ?? null;
  const matches = !!result && !!binding && resultMatchesBinding(result, binding);
  const offer = !!result && !!binding && retryOffered(result, binding, appInstalled);
  const verifyAllowed = !!binding && appInstalled;
  // What Codex is here: the desktop app, or its CLI where the app cannot exist.
  const product = productOf("codex", view);

  return (
    <div className="page diagnostics-page">
      <PageHeader
        title="诊断与恢复"
        subtitle="逐项查看证据，定位修复操作。所有报告先脱敏。"
        actions={
          <button type="button" className="button" disabled={loading} onClick={() => void load()}>
            {loading ? <Spinner /> : null} 重新检测
          </button>
        }
      />

      <Card title="工具检测与配置维护">
        <p className="muted">工具安装与启动在「工具」页面，检测详情、冲突、旧对话修复和恢复操作集中在独立维护页。</p>
        <button type="button" className="button" onClick={() => go("/maintenance")}>
          打开诊断与维护
        </button>
      </Card>

      {view && <p className="diagnostics-summary">{summaryText([...envRows, ...cfgRows], claudeDrifted)}</p>}
      <ErrorBanner error={viewError} />

      <Card title="运行环境">
        {loading && !view ? (
          <LoadingPlaceholder rows={6} />
        ) : view ? (
          <>
            <Rows rows={envRows} go={go} label="运行环境" />
            <details className="diagnostics-evidence">
              <summary>查看原始证据（已脱敏）</summary>
              <p className="muted">Codex CLI、Node.js 与 npm 用于 CLI 安装与更新；Codex App 的安装状态单独检测。</p>
              <pre className="selectable">
                {JSON.stringify(
                  {
                    codex_app: view.codex_desktop ?? null,
                    codex_cli: view.codex,
                    claude: view.claude,
                    node: view.node,
                    npm: view.npm,
                    env_conflicts: view.env_conflicts,
                  },
                  null,
                  2,
                )}
              </pre>
            </details>
            <p className="muted">检测于 {checkedAt(viewAt)}</p>
          </>
        ) : (
          <Note tone="warn">
            <strong>运行环境检测未完成</strong>
            <br />
            重新检测以读取本机工具、目录及环境变量信息。
          </Note>
        )}
      </Card>

      <Card
        title="Codex 连接与证书"
        right={
          <button type="button" className="button" disabled={checking} onClick={() => void checkConnection()}>
            {checking ? (
              <>
                <Spinner /> 正在检测连接…
              </>
            ) : connection ? (
              "重新检测连接"
            ) : (
              "检测连接"
            )}
          </button>
        }
      >
        <p className="muted">
          按 Codex 自己的方式读取 config.toml、auth.json、环境变量与 CA 文件，对服务商做严格 TLS 与 WSS
          升级握手检测。只握手，不发送生成请求，也不修改任何文件。
        </p>
        <ErrorBanner error={connection?.error && !connection.skipped ? connection.error : connectionError} />
        {connection ? (
          <>
            {connection.skipped && (
              <Note>
                {connection.error?.params?.reason === "local_http_endpoint"
                  ? connection.error.message
                  : "未配置明确的服务商地址，连接检查未执行。官方会员配置不猜测私有连接地址。"}
              </Note>
            )}
            <Rows rows={connectionRows(connection)} go={go} label="Codex 连接" />
            {connection.connection?.restart_required && (
              <Note tone="warn">CA 配置已保存，Codex 重新打开后才会使用；请保存工作后退出并重开 Codex。</Note>
            )}
            {connection.connection?.repair_available && (
              <Note tone="warn">
                发现缺失的中间证书链，已验证到系统可信根。可在「Codex 一键修复」中保存公共 CA 包；修复可随时还原。
              </Note>
            )}
            {!!connection.connection?.ca_backups.length && (
              <div className="diagnostics-backups">
                <strong>CA 修复备份</strong>
                <ul aria-label="CA 修复备份">
                  {connection.connection.ca_backups.map((b) => (
                    <li key={b.id}>
                      <code>{b.id}</code> · {b.created_at} · <Pill tone={b.status === "restored" ? "muted" : "info"}>{b.status}</Pill>
                    </li>
                  ))}
                </ul>
              </div>
            )}
            <p className="muted">检测于 {checkedAt(connectionAt)}</p>
          </>
        ) : (
          !checking && <p className="muted">尚未检测连接。</p>
        )}
      </Card>

      <Card title="Codex 一键修复">
        <p className="muted">检查连接证书、压缩中断和有效聊天历史，先诊断再修复。本机历史检查无需登录平台。</p>
        <button type="button" className="button" disabled={verifying !== null} onClick={() => setDialog("repair")}>
          检查并修复
        </button>
      </Card>

      <Card title="Codex 对话迁移">
        <p className="muted">
          切换 API 或官方会员时，同步旧对话和历史回放中的路由。已切回官方但旧对话仍超时，也可选择官方会员再次迁移，保留聊天内容和项目关联。
        </p>
        <button type="button" className="button" disabled={verifying !== null} onClick={() => setDialog("migration")}>
          迁移对话
        </button>
      </Card>

      <Card title="连接配置检查">
        {!view ? (
          <p className="muted">等待运行环境检测。</p>
        ) : !view.managed.length ? (
          <>
            <strong>尚无受管文件记录</strong>
            <p className="muted">完成一次工具配置后，这里会比对受管文件与上次应用记录。</p>
          </>
        ) : driftedClients.length ? (
          <>
            <strong>{driftedClients.join("、")} 的连接设置被修改</strong>
            <p className="muted">线路或认证与已应用设置不一致，请检查对应工具的连接配置。</p>
            <button type="button" className="button link" onClick={() => go("/tools")}>
              查看配置与备份 →
            </button>
          </>
        ) : (
          <>
            <strong>连接设置与上次应用一致</strong>
            <p className="muted">已检查受管连接设置。模型、推理、权限和界面设置的正常调整不会触发提醒。</p>
          </>
        )}
      </Card>

      <Card title="接口验证">
        <button
          type="button"
          className="button"
          disabled={!verifyAllowed || verifying !== null || dialog !== null}
          onClick={() => void verify()}
        >
          {verifying === "check" ? (
            <>
              <Spinner /> 正在检测模型请求…
            </>
          ) : result ? (
            "重新检测模型请求"
          ) : (
            "开始检测模型请求"
          )}
        </button>
        <p className="muted">
          对受信任线路分别请求模型目录与 Responses 接口，可能消耗少量额度。结果仅代表本次请求，不会更改工具配置。
        </p>
        {!verifyAllowed && (
          <Note tone="warn">
            {!binding
              ? `请先确认 ${product} 的已应用密钥与模型。`
              : !view
                ? "请先完成运行环境检测。"
                : `尚未检测到 ${product}，请先安装并完成配置。`}{" "}
            <button type="button" className="button link" onClick={() => go("/tools/codex/setup")}>
              前往配置
            </button>
          </Note>
        )}
        <ErrorBanner error={verifyError} />
        {!result ? (
          <>
            <strong>模型接口尚未验证</strong>
            <p className="muted">运行环境正常、线路可达与模型请求成功是不同的检测结果。开始检测后可查看逐条线路的认证、模型及请求证据。</p>
          </>
        ) : (
          <div className="diagnostics-verification">
            <Pill tone={matches && result.ok ? "ok" : "warn"}>
              {matches && result.ok ? "当前 Codex 配置与模型请求通过" : "当前 Codex 配置或请求需要处理"}
            </Pill>
            <p className="muted">
              本次请求模型：{result.model} · 完成于 {checkedAt(verification?.at)}
            </p>
            {!matches && (
              <Note tone="warn">
                本次检测的模型或线路与已应用配置不一致，不能据此确认当前配置可用。请查看配置并重新检测。{" "}
                <button type="button" className="button link" onClick={() => go("/tools/codex/setup")}>
                  查看配置
                </button>
              </Note>
            )}
            {result.lines.length ? (
              <div className="diagnostics-table-wrap">
                <table className="diagnostics-lines" aria-label="线路检测结果">
                  <thead>
                    <tr>
                      <th>线路</th>
                      <th>模型目录</th>
                      <th>模型请求</th>
                      <th>结论</th>
                      <th />
                    </tr>
                  </thead>
                  <tbody>
                    {result.lines.map((line) => {
                      const category = lineCategory(line.category);
                      return (
                        <tr key={line.line_id}>
                          <td>
                            <strong>{line.display_name}</strong>{" "}
                            {addressesMatch(line.base_url, result.current_base_url) && <Pill tone="info">当前</Pill>}
                            <div className="selectable muted migration-path">{line.base_url}</div>
                          </td>
                          <td>{line.models_ok ? "通过" : "失败"}</td>
                          <td>{line.responses_ok ? "通过" : "请求未通过"}</td>
                          <td>
                            <span className={`check-text-${category.tone}`}>{category.label}</span>
                            <details className="diagnostics-evidence">
                              <summary>查看原始证据（已脱敏）</summary>
                              <pre className="selectable">
                                {`类别：${line.category}\n模型目录：${line.models_detail}\n模型请求：${line.responses_detail}`}
                              </pre>
                            </details>
                          </td>
                          <td>
                            <button type="button" className="button link" onClick={() => go(category.route)}>
                              {category.next} →
                            </button>
                          </td>
                        </tr>
                      );
                    })}
                  </tbody>
                </table>
              </div>
            ) : (
              <p className="muted">当前未返回可检测的受信任线路。请检查中转线路配置。</p>
            )}
            {offer && result.recommendation && (
              <Note tone="info">
                建议：切换到「{result.recommendation.display_name}」并重试，它通过了双接口检测。
                <br />
                <span className="selectable">{result.recommendation.base_url}</span>
                <br />
                <button
                  type="button"
                  className="button"
                  disabled={verifying !== null}
                  onClick={() => setConfirmRetry(true)}
                >
                  查看建议线路切换
                </button>
              </Note>
            )}
            {result.recommended_retry_applied && (
              <Note tone={result.ok ? "ok" : "warn"}>
                {result.ok
                  ? "已按确认操作重新应用 Codex 配置并通过再次检测。"
                  : "已重新应用 Codex 配置，请核对最新配置与上方检测结果。"}{" "}
                请新建 Codex 进程或会话，使新配置生效。
              </Note>
            )}
          </div>
        )}
      </Card>

      <Card title="本地配置与凭据">
        {binding ? (
          <dl className="diagnostics-facts">
            <dt>已应用密钥</dt>
            <dd>{keyText(binding.credential_ref.source, binding.credential_ref.id)}</dd>
            <dt>已应用模型</dt>
            <dd>{binding.model}</dd>
            <dt>已应用线路</dt>
            <dd className="selectable">{binding.relay_base_url}</dd>
            <dt>上次应用验证</dt>
            <dd>{binding.verified_at ?? "尚无验证时间"}</dd>
            <dt>凭据存储</dt>
            <dd>{vaultText(snap.vault_backend)}</dd>
          </dl>
        ) : (
          <>
            <strong>尚未确认 Codex 的已应用密钥</strong>
            <p className="muted">先在工具配置中选择密钥、模型和线路，再验证实际应用的配置。默认密钥不能代表工具正在使用的密钥。</p>
            <button type="button" className="button" onClick={() => go("/tools/codex/setup")}>
              配置 Codex
            </button>
          </>
        )}
        {binding && view && <Rows rows={cfgRows} go={go} label="Codex 配置" />}
        {binding && (
          <div className="button-row">
            <button type="button" className="button link" onClick={() => go("/keys")}>
              编辑分组与模型限制 →
            </button>
            <button type="button" className="button link" onClick={() => go("/tools/codex/setup")}>
              更换密钥 →
            </button>
            <button type="button" className="button link" onClick={() => go("/tools")}>
              恢复原始配置 →
            </button>
          </div>
        )}
      </Card>

      <Card title="支持报告">
        <p className="muted">
          报告由本机服务生成并脱敏，包含应用版本、运行环境与配置证据，不含密钥原文。分享前可展开检查；报告不会自动发送。导出时通过系统保存窗口写入最新脱敏报告。
        </p>
        <ErrorBanner error={reportError} />
        <div className="button-row">
          <button type="button" className="button" disabled={reportBusy !== null} onClick={() => void generate()}>
            {reportBusy === "generate" ? "正在生成…" : report ? "重新生成脱敏报告" : "生成脱敏报告"}
          </button>
          {report && (
            <>
              <button type="button" className="button" onClick={() => void copy()}>
                复制脱敏报告
              </button>
              <button type="button" className="button" disabled={reportBusy !== null} onClick={() => void exportReport()}>
                {reportBusy === "export" ? "正在导出…" : "导出脱敏报告"}
              </button>
            </>
          )}
        </div>
        {report && (
          <>
            <p className="muted">生成于 {checkedAt(report.at)}</p>
            <pre className="diagnostics-report selectable" aria-label="脱敏报告">
              {report.text}
            </pre>
          </>
        )}
        {reportMessage && <Note tone="ok">{reportMessage}</Note>}
      </Card>

      {dialog === "repair" && <CodexRepairDialog onClose={() => setDialog(null)} onChanged={afterDialogChange} />}
      {dialog === "migration" && (
        <MigrationDialog site={siteName(snap.site)} onClose={() => setDialog(null)} onChanged={() => void afterDialogChange()} />
      )}
      {confirmRetry && binding && result?.recommendation && (
        <ConfirmDialog
          title="确认重新配置 Codex"
          confirmLabel="备份并应用建议线路"
          busy={verifying === "retry"}
          onClose={() => setConfirmRetry(false)}
          onConfirm={() => void retry()}
        >
          <p>这会修改本地文件。将继续使用 Codex 已应用的密钥与模型，并切换到以下建议线路：</p>
          <dl className="diagnostics-facts">
            <dt>目标工具</dt>
            <dd>Codex App</dd>
            <dt>建议线路</dt>
            <dd>{result.recommendation.display_name}</dd>
            <dt>目标地址</dt>
            <dd className="selectable">{result.recommendation.base_url}</dd>
            <dt>模型</dt>
            <dd>{binding.model}</dd>
          </dl>
          <Note tone="warn">
            应用会备份本次操作前的配置，重新写入 Codex 的 config.toml 与 auth.json，并进行配置及模型请求验证。失败时会尝试恢复并报告结果。请新建进程或会话使用新配置。
          </Note>
        </ConfirmDialog>
      )}
    </div>
  );
}

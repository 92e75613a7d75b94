// The lines page (/lines): the site's relay lines measured on demand (no key
// needed) with the fastest marked, a probe run with a key that times the
// first text of each line and recommends one (a chart of the medians and the
// share of completed samples), and the switch of every connected tool to a
// line through a preview and a confirmed, backed-up switch.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { lines as linesApi } from "../../api/commands";
import { Card, EmptyState, Note, PageHeader, Pill, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import type { ErrorValue } from "../../core/errors";
import type { Snapshot } from "../../core/types";
import { CallNote } from "../../ipc/callNote";
import { useAgentsCache } from "../../state/AgentsProvider";
import { KeyPicker } from "../keys/KeyPicker";
import type { CredentialSelection } from "../keys/keyModel";
import {
  chartBars,
  connectedTools,
  credentialText,
  fastestLine,
  measuredAt,
  measurementState,
  regionBadge,
  scopeSnapshot,
  setupRoute,
  switchReport,
  targetSucceeded,
  targetText,
  toolLabel,
  trimSlashes,
  type AgentStateLike,
  type Measurement,
  type ProbeSummaryLike,
  type TargetResult,
} from "./linesModel";
import "./LinesPage.css";

interface Preview {
  line_id: string;
  scope_fingerprint: string;
  relay_base_url: string;
  targets: { agent: string; credential_ref?: { source: string; id?: number | null } | null; model?: string | null; relay_base_url?: string | null }[];
}

interface ProbeSnapshot {
  run_id: string;
  running: boolean;
  remaining_ms: number;
  duration_seconds: number;
  terminal_reason: string | null;
  summaries: ProbeSummaryLike[];
}

const DURATIONS = [20, 30, 60, 120];
const MISMATCH = "测速结果与当前线路不一致，请重新测速。";

function failedMeasurement(lineId: string, baseUrl: string, message: string): Measurement {
  return { line_id: lineId, base_url: baseUrl, status: "failed", ok: false, tcp_ms: null, http_ms: null, samples: [], error: message, at: new Date().toISOString() };
}

const ms = (v: number | null | undefined) => (v === null || v === undefined ? "—" : `${Math.round(v)} ms`);

export default function LinesPage({ snap, reload, go }: { snap: Snapshot; reload: () => Promise<void>; go: (route: string) => void }) {
  const agentsCache = useAgentsCache();
  const siteLines = snap.site.lines;
  const lineKey = JSON.stringify(siteLines.map((l) => [l.id, l.base_url]));
  // The account alone: a switch changes the default line, and that must not
  // clear the switch's own outcome.
  const identity = JSON.stringify([snap.settings?.issuer ?? null, snap.account_subject ?? null, snap.signed_in]);
  const agents = snap.settings.agents as Record<string, AgentStateLike> | undefined;
  const tools = connectedTools(agents);
  const currentUrl = trimSlashes(String(snap.settings.relay_base_url ?? ""));

  const [results, setResults] = useState<Record<string, Measurement>>({});
  const [measuring, setMeasuring] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState<"preview" | "switch" | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [confirm, setConfirm] = useState<{ name: string; scope: string; preview: Preview } | null>(null);
  const [outcome, setOutcome] = useState<{ name: string; targets: TargetResult[] } | null>(null);
  const generation = useRef(0);
  const request = useRef(0);

  // New lines or another account: nothing measured or previewed stays.
  useEffect(() => {
    generation.current += 1;
    setResults({});
    setMeasuring(new Set());
  }, [lineKey]);
  useEffect(() => {
    request.current += 1;
    setBusy(null);
    setError(null);
    setConfirm(null);
    setOutcome(null);
  }, [identity]);
  useEffect(
    () => () => {
      generation.current += 1;
      request.current += 1;
    },
    [],
  );

  const measure = useCallback(
    async (line: { id: string; base_url: string }) => {
      const gen = generation.current;
      let added = false;
      setMeasuring((m) => {
        if (m.has(line.id)) return m;
        added = true;
        return new Set(m).add(line.id);
      });
      await Promise.resolve();
      if (!added) return;
      let result: Measurement;
      try {
        const r = (await linesApi.measureConnection(line.id)) as unknown as Measurement;
        result =
          r.line_id !== line.id || trimSlashes(r.base_url) !== trimSlashes(line.base_url)
            ? failedMeasurement(line.id, line.base_url, MISMATCH)
            : r;
      } catch (e) {
        result = failedMeasurement(line.id, line.base_url, (e as ErrorValue)?.message || "无法完成连接测速，请稍后重试。");
      }
      if (gen !== generation.current) return;
      setResults((all) => ({ ...all, [line.id]: result }));
      setMeasuring((m) => {
        const next = new Set(m);
        next.delete(line.id);
        return next;
      });
    },
    [],
  );

  const fastest = fastestLine(results, measuring);
  const names = Object.fromEntries(siteLines.map((l) => [l.id, l.display_name]));

  const openSwitch = async (line: { id: string; display_name: string }) => {
    if (busy) return;
    const id = ++request.current;
    setBusy("preview");
    setError(null);
    try {
      const preview = (await linesApi.previewSwitch(line.id)) as unknown as Preview;
      if (id !== request.current) return;
      if (preview.line_id !== line.id || !preview.scope_fingerprint)
        throw { code: "CONFIG_AMBIGUOUS", message: "无法确认线路预览的影响范围，请重新读取。" };
      setBusy(null);
      if (preview.targets.length > 0) setConfirm({ name: line.display_name, scope: scopeSnapshot(agents), preview });
      else await runSwitch(line.display_name, preview);
    } catch (e) {
      if (id !== request.current) return;
      setBusy(null);
      setError(e as ErrorValue);
    }
  };

  const runSwitch = async (name: string, preview: Preview) => {
    const id = ++request.current;
    setBusy("switch");
    setError(null);
    setOutcome(null);
    try {
      const result = (await linesApi.switch(preview.line_id, preview.scope_fingerprint, new CallNote({ line: name }))) as unknown as {
        targets: TargetResult[];
      };
      if (id !== request.current) return;
      setOutcome({ name, targets: result.targets });
      setConfirm(null);
      await reload().catch(() => undefined);
    } catch (e) {
      if (id !== request.current) return;
      setError(e as ErrorValue);
      setConfirm(null);
      await reload().catch(() => undefined);
    } finally {
      if (id === request.current) setBusy(null);
      agentsCache.invalidate();
    }
  };

  const anyMeasuring = measuring.size > 0;
  return (
    <div className="page lines-page">
      <PageHeader
        title="中转线路"
        subtitle="测试真实连接延迟，选择工具使用的线路。"
        actions={
          <button
            type="button"
            className="button primary"
            disabled={anyMeasuring || siteLines.length === 0}
            onClick={() => siteLines.forEach((l) => void measure(l))}
          >
            {anyMeasuring ? "正在测速…" : "一键测速"}
          </button>
        }
      />
      <ErrorBanner error={error} />
      {busy === "preview" && (
        <Note>
          <Spinner /> 正在读取当前工具配置…
        </Note>
      )}
      {outcome && <SwitchOutcome outcome={outcome} go={go} />}
      <Note>直接测量本机到线路的连接与 HTTPS 延迟，无需密钥，不消耗 API 余额。</Note>
      {siteLines.length === 0 ? (
        <EmptyState title="暂无可用线路" description="站点尚未提供可用线路配置。" />
      ) : (
        <div className="line-grid" role="table" aria-label="线路">
          <div className="line-grid-head" role="row">
            <span role="columnheader">线路 / 地址</span>
            <span role="columnheader">HTTPS 响应</span>
            <span role="columnheader">TCP 连接 / 测速记录</span>
            <span role="columnheader">操作</span>
          </div>
          {siteLines.map((line) => {
            const r = results[line.id];
            const busyLine = measuring.has(line.id);
            const isDefault = trimSlashes(line.base_url) === currentUrl;
            const allOnIt = tools.every((t) => t.binding && trimSlashes(t.binding.relay_base_url ?? "") === trimSlashes(line.base_url));
            const good = r && r.ok && r.status === "healthy";
            return (
              <div className="line-card" role="row" key={line.id} data-line={line.id}>
                <div className="line-identity" role="cell">
                  <span className="region-badge">{regionBadge(line)}</span>
                  <strong>{line.display_name}</strong>
                  {isDefault && <Pill tone="info">当前默认</Pill>}
                  <div className="line-url">{line.base_url}</div>
                  {line.description && <div className="line-description">{line.description}</div>}
                </div>
                <div className="line-https" role="cell">
                  <span className={`latency ${r ? (good ? "latency-ok" : "latency-bad") : ""}`}>
                    {busyLine ? <Spinner label="正在测速" /> : ms(r?.http_ms)}
                  </span>
                  <span className="line-state">{measurementState(r, busyLine)}</span>
                  {fastest === line.id && <Pill tone="ok">本次最快</Pill>}
                </div>
                <div className="line-secondary" role="cell">
                  <span>TCP {ms(r?.tcp_ms)}</span>
                  <span>成功请求 {r ? `${r.samples.filter((s) => s.ok).length}/${r.samples.length}` : "—"}</span>
                  <span>{busyLine ? "结果即将更新" : r ? measuredAt(r.at) : "点击测速获取实际延迟"}</span>
                </div>
                <div className="line-actions" role="cell">
                  <button
                    type="button"
                    className="button"
                    disabled={busyLine}
                    aria-label={`${line.display_name}测速`}
                    onClick={() => void measure(line)}
                  >
                    {busyLine ? "测速中" : "测速"}
                  </button>
                  <button
                    type="button"
                    className="button"
                    disabled={busy !== null || (isDefault && allOnIt)}
                    onClick={() => void openSwitch(line)}
                  >
                    {isDefault ? (allOnIt ? "正在使用" : "应用到全部工具") : "设为默认线路"}
                  </button>
                </div>
                {r?.error && <div className="line-error">{r.error}</div>}
              </div>
            );
          })}
        </div>
      )}
      <p className="footnote">
        每条线路实测 3 次，显示成功请求的中位数。HTTPS 延迟包含连接、TLS 与状态接口响应；实际模型出字速度还受模型负载影响。
      </p>
      <ProbeSection snap={snap} names={names} order={siteLines.map((l) => l.id)} />
      {tools.length > 0 && (
        <details className="tool-lines">
          <summary>已连接工具的线路 {tools.length} 个工具</summary>
          {tools.map((t) => (
            <div className="tool-line" key={t.agent}>
              <strong>{toolLabel(t.agent)}</strong>
              <span>
                {credentialText(t.binding?.credential_ref)} · {t.binding?.model || "未记录模型"}
              </span>
              <span className="line-url">{t.binding?.relay_base_url || "缺少已应用记录"}</span>
              {!t.binding && (
                <button type="button" className="button link" onClick={() => go(setupRoute(t.agent))}>
                  确认工具配置
                </button>
              )}
            </div>
          ))}
        </details>
      )}
      {confirm && (
        <ConfirmSwitch
          confirm={confirm}
          changed={scopeSnapshot(agents) !== confirm.scope}
          busy={busy}
          onClose={() => setConfirm(null)}
          onSwitch={() => void runSwitch(confirm.name, confirm.preview)}
          go={go}
        />
      )}
    </div>
  );
}

function ConfirmSwitch({
  confirm,
  changed,
  busy,
  onClose,
  onSwitch,
  go,
}: {
  confirm: { name: string; preview: Preview };
  changed: boolean;
  busy: string | null;
  onClose: () => void;
  onSwitch: () => void;
  go: (route: string) => void;
}) {
  const incomplete = (t: Preview["targets"][number]) => !t.credential_ref || !t.model || !t.relay_base_url;
  const anyIncomplete = confirm.preview.targets.some(incomplete);
  return (
    <Dialog
      title="切换线路"
      description="Codex App 重开后、Claude Code 新会话中使用此线路。"
      onClose={onClose}
      busy={busy === "switch"}
      footer={
        <>
          <button type="button" className="button" onClick={onClose} disabled={busy === "switch"}>
            取消
          </button>
          <button type="button" className="button primary" disabled={busy !== null || anyIncomplete || changed} onClick={onSwitch}>
            {busy === "switch" ? "正在切换…" : "备份并切换线路"}
          </button>
        </>
      }
    >
      <p>
        <strong>{confirm.name}</strong> <span className="line-url">{confirm.preview.relay_base_url}</span>
      </p>
      {changed && <Note tone="warn">工具配置已发生变化，请关闭此窗口后重新确认。</Note>}
      {anyIncomplete && <Note tone="warn">部分工具缺少已应用凭据记录，请先确认工具配置。</Note>}
      {confirm.preview.targets.map((t) => (
        <div className="tool-line" key={t.agent}>
          <strong>{toolLabel(t.agent)}</strong>
          <span>
            {credentialText(t.credential_ref)} · {t.model || "未记录模型"}
          </span>
          <span className="line-url">原线路：{t.relay_base_url || "缺少已应用记录"}</span>
          {incomplete(t) && (
            <button
              type="button"
              className="button link"
              onClick={() => {
                onClose();
                go(setupRoute(t.agent));
              }}
            >
              确认工具配置
            </button>
          )}
        </div>
      ))}
      <p className="form-hint">各工具的密钥和模型保持不变。系统自动备份，验证失败时恢复操作前配置。</p>
    </Dialog>
  );
}

function SwitchOutcome({ outcome, go }: { outcome: { name: string; targets: TargetResult[] }; go: (route: string) => void }) {
  const report = switchReport(outcome.name, outcome.targets);
  const all = report.tone === "ok";
  return (
    <Card title={report.lines[0]}>
      {all ? (
        <p>{report.lines[1]}</p>
      ) : (
        <>
          <p>{report.lines[1]}</p>
          {outcome.targets.map((t) => (
            <div className="tool-line" key={t.agent}>
              <strong>{toolLabel(t.agent)}</strong>
              <Pill tone={targetSucceeded(t) ? "ok" : "danger"}>{targetText(t)}</Pill>
              {targetSucceeded(t) ? (
                <button type="button" className="button link" onClick={() => go("/tools")}>
                  查看工具
                </button>
              ) : (
                <button type="button" className="button link" onClick={() => go("/diagnostics")}>
                  检查并恢复
                </button>
              )}
            </div>
          ))}
          {outcome.targets.some((t) => t.rollback === "failed") && (
            <Note tone="warn">部分配置恢复失败，请在诊断与维护中检查并恢复操作前配置。</Note>
          )}
        </>
      )}
    </Card>
  );
}

// A probe run with the chosen key: the first text of each line timed once a
// second for the chosen window, followed until it ends, then the chart.
function ProbeSection({ snap, names, order }: { snap: Snapshot; names: Record<string, string>; order: string[] }) {
  const [credential, setCredential] = useState<CredentialSelection | null>(null);
  const [picking, setPicking] = useState(false);
  const [duration, setDuration] = useState(20);
  const [run, setRun] = useState<ProbeSnapshot | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const runId = useRef<string | null>(null);

  const follow = useCallback(async (id: string) => {
    for (;;) {
      if (runId.current !== id) return;
      try {
        const s = (await linesApi.getProbe(id)) as unknown as ProbeSnapshot;
        if (runId.current !== id) return;
        setRun(s);
        if (!s.running) return;
      } catch (e) {
        if (runId.current === id) setError(e as ErrorValue);
        return;
      }
      await new Promise((r) => setTimeout(r, 1000));
    }
  }, []);
  useEffect(
    () => () => {
      runId.current = null;
    },
    [],
  );

  const start = async () => {
    if (!credential) return;
    setError(null);
    try {
      const started = (await linesApi.startProbe({
        duration_seconds: duration,
        credential_ref: credential.credentialRef,
      })) as unknown as { run_id: string; snapshot: ProbeSnapshot };
      runId.current = started.run_id;
      setRun(started.snapshot);
      void follow(started.run_id);
    } catch (e) {
      setError(e as ErrorValue);
    }
  };
  const cancel = async () => {
    if (!run) return;
    try {
      await linesApi.cancelProbe(run.run_id);
    } catch (e) {
      setError(e as ErrorValue);
    }
  };

  const bars = useMemo(() => (run ? chartBars(run.summaries, names, order) : []), [run, names, order]);
  const recommended = bars.find((b) => b.recommended);
  return (
    <Card title="出字速度实测" right={run?.running ? <Pill tone="info">剩余 {Math.ceil(run.remaining_ms / 1000)} 秒</Pill> : undefined}>
      <p className="form-hint">用所选密钥向每条线路每秒发送一次极小的测试请求，记录首字时间与成功率，推荐最稳最快的线路。</p>
      <ErrorBanner error={error} />
      <div className="probe-controls">
        <button type="button" className="button" onClick={() => setPicking(true)} disabled={!snap.signed_in || run?.running}>
          {credential ? `密钥：${credential.name}` : "选择密钥"}
        </button>
        <label>
          时长
          <select value={duration} onChange={(e) => setDuration(Number(e.target.value))} disabled={run?.running}>
            {DURATIONS.map((d) => (
              <option key={d} value={d}>
                {d} 秒
              </option>
            ))}
          </select>
        </label>
        {run?.running ? (
          <button type="button" className="button" onClick={() => void cancel()}>
            停止实测
          </button>
        ) : (
          <button type="button" className="button primary" disabled={!credential} onClick={() => void start()}>
            开始实测
          </button>
        )}
      </div>
      {run && !run.running && (
        <p className="probe-result">
          {recommended ? (
            <>
              推荐线路：<strong>{recommended.name}</strong>
            </>
          ) : run.terminal_reason === "cancelled" ? (
            "实测已停止。"
          ) : (
            "样本不足，暂无推荐线路。"
          )}
        </p>
      )}
      {bars.length > 0 && <ProbeChart bars={bars} />}
      {picking && (
        <KeyPicker snap={snap} current={credential} personalOnly onClose={() => setPicking(false)} onSelect={(s) => setCredential(s)} />
      )}
    </Card>
  );
}

// Horizontal bars: the median time to the first text (the p95 as a thin
// mark), and the share of completed samples beside each.
function ProbeChart({ bars }: { bars: ReturnType<typeof chartBars> }) {
  const rowHeight = 30;
  const labelWidth = 110;
  const barArea = 300;
  const height = bars.length * rowHeight + 8;
  const slowest = Math.max(1, ...bars.map((b) => b.p95 ?? b.median ?? 0));
  return (
    <svg className="probe-chart" role="img" aria-label="各线路首字时间与成功率" viewBox={`0 0 ${labelWidth + barArea + 150} ${height}`}>
      {bars.map((b, i) => {
        const y = i * rowHeight + 4;
        const w = Math.max(b.median === null ? 0 : 2, b.width * barArea);
        return (
          <g key={b.lineId} data-line={b.lineId}>
            <text x={0} y={y + 17} className="chart-label">
              {b.name}
            </text>
            <rect x={labelWidth} y={y + 4} width={barArea} height={18} className="chart-track" rx={3} />
            <rect x={labelWidth} y={y + 4} width={w} height={18} className={b.recommended ? "chart-bar chart-best" : "chart-bar"} rx={3} />
            {b.p95 !== null && <rect x={labelWidth + (b.p95 / slowest) * barArea - 1} y={y + 2} width={2} height={22} className="chart-p95" />}
            <text x={labelWidth + barArea + 8} y={y + 17} className="chart-value">
              {b.median === null ? "—" : `${b.median} ms`} · {b.successShare === null ? "—" : `${Math.round(b.successShare * 100)}%`}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

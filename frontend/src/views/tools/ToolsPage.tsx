// The tools page's install and launch controls: Codex (CLI and desktop app)
// and Claude Code, each installed with its progress shown as it comes, then
// opened. One install or launch runs at a time.
import { useEffect, useRef, useState } from "react";
import { core } from "../../api/commands";
import type { CodexInstallResult, CodexSetupResult } from "../../api/generated/commands";
import { Card, Note, PageHeader, Pill, Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { ToolLogo } from "../../components/Logos";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import {
  applyProgress,
  isInstallProgress,
  newTask,
  stageText,
  type InstallProduct,
  type InstallTask,
} from "../../core/installStages";
import { useSnapshot } from "../../state/SnapshotProvider";
import "./ToolsPage.css";

interface Outcome {
  product: InstallProduct;
  codex?: CodexSetupResult;
  claude?: CodexInstallResult;
}

const PRODUCTS: ReadonlyArray<{ product: InstallProduct; name: string; logo: string; blurb: string }> = [
  { product: "codex", name: "Codex", logo: "codex", blurb: "安装 Codex CLI 与 Codex App。" },
  { product: "claude", name: "Claude Code", logo: "claude", blurb: "安装 Claude Code 命令行工具。" },
];

function formatBytes(n: number): string {
  if (n >= 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(1)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(0)} KB`;
  return `${n} B`;
}

function ProgressBlock({ task }: { task: InstallTask }) {
  const text = task.last ? stageText(task.last, task.product, task.onNodeStep) : { message: "正在启动安装程序", hint: "几秒钟内开始，请稍候。" };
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
      <ol className="install-steps" aria-label="安装步骤">
        {task.stages.map((stage) => (
          <li key={stage} data-stage={stage}>
            {stageText(stage, task.product).message}
          </li>
        ))}
      </ol>
    </div>
  );
}

function OutcomeBlock({ outcome }: { outcome: Outcome }) {
  if (outcome.codex) {
    const cli = outcome.codex.cli;
    const desktop = outcome.codex.desktop;
    return (
      <dl className="install-outcome">
        <dt>Codex CLI</dt>
        <dd>
          {cli.version ? `版本 ${cli.version}` : "已安装"}
          {cli.update.status === "check_skipped" && <span className="muted"> · 最新版本检查未完成</span>}
        </dd>
        <dt>Codex App</dt>
        <dd>
          {desktop?.installed ? (
            <>已安装{outcome.codex.version ? ` · 版本 ${outcome.codex.version}` : ""}</>
          ) : desktop?.manual_handoff ? (
            "请在 Microsoft Store 中完成安装"
          ) : (
            "未安装"
          )}
        </dd>
      </dl>
    );
  }
  const claude = outcome.claude;
  return (
    <dl className="install-outcome">
      <dt>Claude Code</dt>
      <dd>{claude?.version ? `版本 ${claude.version}` : "已安装"}</dd>
      <dt>位置</dt>
      <dd className="selectable">{claude?.path}</dd>
    </dl>
  );
}

export default function ToolsPage() {
  const { subscribeEvents } = useSnapshot();
  const [task, setTask] = useState<InstallTask | null>(null);
  const [outcomes, setOutcomes] = useState<Partial<Record<InstallProduct, Outcome>>>({});
  const [errors, setErrors] = useState<Partial<Record<InstallProduct, ErrorValue>>>({});
  const [launching, setLaunching] = useState<InstallProduct | null>(null);
  const [launched, setLaunched] = useState<Partial<Record<InstallProduct, string>>>({});
  const taskRef = useRef<InstallTask | null>(null);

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

  const busy = task !== null || launching !== null;

  const install = async (product: InstallProduct) => {
    if (busy) return;
    const started = newTask(product);
    taskRef.current = started;
    setTask(started);
    setErrors((e) => ({ ...e, [product]: undefined }));
    setLaunched((l) => ({ ...l, [product]: undefined }));
    try {
      const outcome: Outcome =
        product === "codex" ? { product, codex: await core.installCodex() } : { product, claude: await core.installClaude() };
      setOutcomes((o) => ({ ...o, [product]: outcome }));
    } catch (e) {
      setErrors((errs) => ({ ...errs, [product]: toErrorValue(e) }));
    } finally {
      taskRef.current = null;
      setTask(null);
    }
  };

  const launch = async (product: InstallProduct) => {
    if (busy) return;
    setLaunching(product);
    setErrors((e) => ({ ...e, [product]: undefined }));
    try {
      await core.launchAgent(product);
      setLaunched((l) => ({
        ...l,
        [product]: product === "codex" ? "Codex App 已打开。" : "终端已打开，可在新窗口中使用。",
      }));
    } catch (e) {
      setErrors((errs) => ({ ...errs, [product]: toErrorValue(e) }));
    } finally {
      setLaunching(null);
    }
  };

  return (
    <div className="page tools-page">
      <PageHeader title="工具" subtitle="安装并打开 AI 编程工具。" />
      <div className="tools-grid">
        {PRODUCTS.map(({ product, name, logo, blurb }) => {
          const outcome = outcomes[product];
          const running = task?.product === product;
          const ready = product === "codex" ? outcome?.codex?.desktop?.installed === true : outcome?.claude !== undefined;
          const manual = product === "codex" && outcome?.codex?.desktop?.manual_handoff === true;
          return (
            <Card
              key={product}
              title={
                <span className="tool-title">
                  <ToolLogo tool={logo} />
                  {name}
                </span>
              }
              right={ready ? <Pill tone="ok">已安装</Pill> : running ? <Pill tone="info">安装中</Pill> : null}
            >
              <section className="tool-install" aria-label={`${name} 安装`}>
                <p className="muted">{blurb}</p>
                <ErrorBanner error={errors[product]} />
                {running && task && <ProgressBlock task={task} />}
                {outcome && !running && <OutcomeBlock outcome={outcome} />}
                {manual && <Note tone="warn">{stageText("desktop-manual", "codex").message}</Note>}
                {launched[product] && <Note tone="ok">{launched[product]}</Note>}
                <div className="card-actions">
                  <button
                    type="button"
                    className={ready ? "button" : "button primary"}
                    disabled={busy}
                    onClick={() => void install(product)}
                  >
                    {running ? "安装中…" : manual ? "重新检测并继续" : ready ? "重新安装" : `安装 ${name}`}
                  </button>
                  {ready && (
                    <button
                      type="button"
                      className="button primary"
                      disabled={busy}
                      onClick={() => void launch(product)}
                    >
                      {launching === product ? "正在打开…" : product === "codex" ? "打开 Codex App" : "启动 Claude Code"}
                    </button>
                  )}
                </div>
              </section>
            </Card>
          );
        })}
      </div>
    </div>
  );
}

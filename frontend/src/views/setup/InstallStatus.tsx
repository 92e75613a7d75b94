// How an install of the setup workflow is shown, on the setup views
// and the tools page: the status panel with the step timeline, the install
// log, and the note about the Codex CLI an install left.
import { Note, Spinner } from "../../components/Basics";
import { CloseIcon, HandIcon, OkIcon } from "../../components/Icons";
import { formatBytes, formatClock } from "../../core/format";
import type { ActivityEntry, InstallProduct } from "../../core/installStages";
import { cliVersionNote, logEntries, type CliRecord, type InstallView, type Timeline, type Tone } from "../../core/installTimeline";
import "./InstallStatus.css";

function ToneIcon({ tone }: { tone: Tone }) {
  switch (tone) {
    case "acc":
      return <Spinner />;
    case "warn":
      return <HandIcon />;
    case "ok":
      return <OkIcon />;
    case "err":
      return <CloseIcon />;
  }
}

const STATUS_WORDS: Readonly<Record<string, string>> = {
  pending: "待处理",
  ready: "已就绪",
  active: "进行中",
  attention: "需要操作",
  done: "已完成",
  failed: "未完成",
};

export function InstallStatusPanel({ timeline }: { timeline: Timeline }) {
  const headline = timeline.headline;
  return (
    <div className="install-status" aria-live="polite">
      {headline && (
        <div className={`install-headline tone-${headline.tone}`}>
          <span className="install-headline-icon" aria-hidden="true">
            <ToneIcon tone={headline.tone} />
          </span>
          <div>
            <strong className="install-headline-message">{headline.message}</strong>
            {headline.hint && <p className="install-hint">{headline.hint}</p>}
          </div>
          {headline.tone === "acc" && headline.elapsedMs !== null && (
            <span className="install-elapsed">已用时 {formatClock(headline.elapsedMs / 1000)}</span>
          )}
        </div>
      )}
      {headline?.download ? (
        <div
          className="install-bar"
          role="progressbar"
          aria-label="下载进度"
          aria-valuenow={headline.download.percent}
          aria-valuemin={0}
          aria-valuemax={100}
        >
          <span style={{ width: `${headline.download.percent}%` }} />
          <em>
            {formatBytes(headline.download.downloaded)} / {formatBytes(headline.download.total)} · {headline.download.percent}%
          </em>
        </div>
      ) : headline?.indeterminate ? (
        <div className="install-bar indeterminate" role="progressbar" aria-label="安装进行中" />
      ) : headline?.tone === "ok" ? (
        <div className="install-bar full" role="progressbar" aria-label="安装完成" aria-valuenow={100} aria-valuemin={0} aria-valuemax={100} />
      ) : null}
      <ol className="install-timeline" aria-label="安装步骤">
        {timeline.steps.map((step) => (
          <li key={step.id} className={`install-step step-${step.status}`} data-step={step.id}>
            <span className="install-step-mark" aria-label={STATUS_WORDS[step.status]} />
            <div className="install-step-text">
              <strong>{step.title}</strong>
              <span className="muted">{step.detail}</span>
            </div>
            {step.note && <span className="install-step-note">{step.note}</span>}
          </li>
        ))}
      </ol>
    </div>
  );
}

export function InstallLog({ activity, tool, view }: { activity: ActivityEntry[]; tool: InstallProduct; view?: InstallView | null }) {
  const entries = logEntries(activity, tool, view ?? null);
  return (
    <details className="install-log">
      <summary>查看详细记录 · {entries.length} 条</summary>
      <ol className="install-log-entries">
        {entries.map((e, i) => (
          <li key={`${i}:${e.stage}`} data-stage={e.stage}>
            <time dateTime={e.at}>{new Date(e.at).toLocaleTimeString("zh-CN", { hour12: false })}</time> {e.message}
            {tool === "claude" && <code className="muted"> {e.stage}</code>}
          </li>
        ))}
      </ol>
    </details>
  );
}

export function CliVersionNote({ cli }: { cli: CliRecord }) {
  const note = cliVersionNote(cli);
  return (
    <Note tone={note.tone}>
      {note.text}
      {note.extra && ` ${note.extra}`}
      {note.detail && (
        <details>
          <summary>版本检查详情</summary>
          <p className="selectable">{note.detail}</p>
        </details>
      )}
    </Note>
  );
}

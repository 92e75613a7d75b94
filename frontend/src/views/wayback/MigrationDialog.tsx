// The conversation migration dialog ("Codex 对话迁移"): choose a direction,
// check whether Codex may move there, move its conversations, show the report.
// One check or move runs at a time; an answer to an older request is dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { migrationRecovery } from "../../api/commands";
import type { MigrationRecoveryStatus, RecoverReport } from "../../api/generated/commands";
import { Note, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { afterChinese } from "../../core/format";
import { CallNote } from "../../ipc/callNote";
import "./MigrationDialog.css";
import { checkedFor, canStart, directionChoices, reportView, statusView, targetName, type Direction } from "./transitionModel";

export function MigrationDialog({ site, onClose, onChanged }: { site: string; onClose: () => void; onChanged: () => void }) {
  const [direction, setDirection] = useState<Direction>("site");
  const [status, setStatus] = useState<MigrationRecoveryStatus | null>(null);
  const [report, setReport] = useState<RecoverReport | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [busy, setBusy] = useState<"check" | "migrate" | null>(null);
  const sequence = useRef(0);
  const running = useRef(false);
  const changedRef = useRef(onChanged);
  changedRef.current = onChanged;

  const check = useCallback(async (target: Direction, keepError = false) => {
    const seq = ++sequence.current;
    setBusy("check");
    if (!keepError) setError(null);
    try {
      const answer = checkedFor(target, await migrationRecovery.status(target));
      if (seq !== sequence.current) return;
      if ("can_migrate" in answer) setStatus(answer);
      else {
        setStatus(null);
        setError(answer);
      }
    } catch (e) {
      if (seq !== sequence.current) return;
      setStatus(null);
      if (!keepError) setError(toErrorValue(e));
    } finally {
      if (seq === sequence.current) setBusy(null);
    }
  }, []);

  useEffect(() => {
    void check("site");
    return () => {
      sequence.current += 1;
    };
  }, [check]);

  const choose = (next: Direction) => {
    if (busy === "migrate" || next === direction) return;
    setDirection(next);
    setStatus(null);
    setReport(null);
    setError(null);
    void check(next);
  };

  const migrate = async () => {
    if (running.current || busy !== null || !canStart(direction, status)) return;
    running.current = true;
    const seq = ++sequence.current;
    setBusy("migrate");
    setError(null);
    try {
      const result = await migrationRecovery.recover(direction, new CallNote({ target: targetName(direction, site) }));
      if (seq !== sequence.current) return;
      setReport(result);
      changedRef.current();
      running.current = false;
      // A failed check after a move keeps the report and says nothing more.
      await check(direction, true);
    } catch (e) {
      if (seq !== sequence.current) return;
      setStatus(null);
      setError(toErrorValue(e));
      running.current = false;
      await check(direction, true);
    } finally {
      running.current = false;
      if (seq === sequence.current) setBusy(null);
    }
  };

  const target = targetName(direction, site);
  const shown = status ? statusView(status, target, report !== null) : null;
  const summary = report ? reportView(report, target) : null;
  return (
    <Dialog
      title="Codex 对话迁移"
      variant="compact"
      description="选择迁移方向，切换 Codex 服务商并同步旧会话和历史回放中的路由，保留聊天内容和项目关联。"
      busy={busy !== null}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" disabled={busy !== null} onClick={onClose}>
            关闭
          </button>
          <button type="button" className="button" disabled={busy !== null} onClick={() => void check(direction)}>
            重试检查
          </button>
          <button
            type="button"
            className="button primary"
            disabled={busy !== null || !canStart(direction, status)}
            onClick={() => void migrate()}
          >
            {busy === "migrate" ? "正在迁移…" : "开始迁移"}
          </button>
        </>
      }
    >
      <fieldset className="transition-directions" disabled={busy === "migrate"}>
        <legend>迁移方向</legend>
        {directionChoices(site).map((choice) => (
          <label key={choice.id} className={choice.id === direction ? "transition-direction selected" : "transition-direction"}>
            <input
              type="radio"
              name="migration-direction"
              checked={choice.id === direction}
              onChange={() => choose(choice.id)}
            />
            <span>
              <strong>{choice.label}</strong>
              <span className="muted">{choice.hint}</span>
            </span>
          </label>
        ))}
      </fieldset>
      <ErrorBanner error={error} />
      {busy === "check" && (
        <p className="muted">
          <Spinner /> 正在检查 Codex 状态…
        </p>
      )}
      {busy === "migrate" && (
        <p role="status">
          <Spinner /> 正在迁移到{afterChinese(target)}，请保持 Codex 关闭…
        </p>
      )}
      {summary && (
        <section className={`transition-report note note-${summary.tone}`} aria-label="迁移结果">
          <div>
            <strong>{summary.headline}</strong>
            <p>{summary.counts}</p>
            <p>{summary.next}</p>
            {summary.issues && (
              <>
                <p>{summary.issues.title}</p>
                <ul>
                  {summary.issues.messages.map((m) => (
                    <li key={m}>{m}</li>
                  ))}
                </ul>
                <details open>
                  <summary>原因统计</summary>
                  <ul>
                    {summary.issues.counts.map((c) => (
                      <li key={c.code} title={c.code}>
                        {c.text}
                      </li>
                    ))}
                  </ul>
                </details>
                {summary.issues.partial && <p className="muted">以上展示部分原因，统计数量包含全部未处理项。</p>}
              </>
            )}
          </div>
        </section>
      )}
      {shown && (
        <>
          <dl className="transition-status" aria-label="迁移检查">
            {shown.rows.map((row) => (
              <div key={row.label}>
                <dt>{row.label}</dt>
                <dd className="selectable">{row.value}</dd>
              </div>
            ))}
          </dl>
          {shown.verdict && <Note tone={shown.verdict.tone}>{shown.verdict.text}</Note>}
        </>
      )}
      {direction === "official" && !report && (
        <Note>
          迁移不会代替会员登录；请先在 Codex 中登录 ChatGPT 会员。已切回官方但旧对话仍超时，也可再次迁移同步旧路由，无需登录助手中的平台账户。
        </Note>
      )}
      {direction === "official" && (
        <p className="muted">
          切回官方时会开启 Codex 的系统代理支持，使用本机现有的代理设置。完成后请重新打开 Codex；若仍提示 request timed out，请检查代理设置和网络连接。
        </p>
      )}
      {!status && busy === null && <p className="muted">检查未完成。点击“重试检查”确认当前 Codex 配置和运行状态。</p>}
    </Dialog>
  );
}

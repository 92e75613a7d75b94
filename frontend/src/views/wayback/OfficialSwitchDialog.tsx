// The switch of Codex back to the official account ("切回官方账户"). It asks
// first: on opening it only reads what the switch would change (which file,
// which settings, which of the user's own lines stay, how to undo it), and
// the switch runs when the user confirms. Once switched, the dialog offers
// the undo itself: the restore of the originals, which gives back the copy
// kept before the change, and, as every way back does, the move back of the
// conversations a move to the site took there (chosen unless declined).
import { useEffect, useRef, useState } from "react";
import { migrationRecovery } from "../../api/commands";
import type { OfficialSwitchPreview, OfficialSwitchResult } from "../../api/generated/commands";
import { Note, ReportNote, Spinner, type Report } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { MoveBackChoice, runWayBack, useMoveBackOffer } from "./MoveBackChoice";
import { officialSwitchLines } from "./transitionModel";
import { switchPreviewView, undoMovesBack } from "./wayBackModel";
import "./MigrationDialog.css";

type Step = "checking" | "asking" | "switching" | "switched" | "restoring" | "restored";

export function OfficialSwitchDialog({ onClose, onChanged }: { onClose: () => void; onChanged: () => void }) {
  const [step, setStep] = useState<Step>("checking");
  const [preview, setPreview] = useState<OfficialSwitchPreview | null>(null);
  const [result, setResult] = useState<OfficialSwitchResult | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [restored, setRestored] = useState<Report | null>(null);
  const offer = useMoveBackOffer(step === "switched" && !!preview?.applies);
  const offered = !offer.status || (!!preview && undoMovesBack(preview, offer.status));
  const live = useRef(true);
  const changedRef = useRef(onChanged);
  changedRef.current = onChanged;

  const check = async () => {
    setStep("checking");
    setError(null);
    try {
      const p = await migrationRecovery.switchOfficialPreview();
      if (!live.current) return;
      setPreview(p);
    } catch (e) {
      if (live.current) setError(toErrorValue(e));
    } finally {
      if (live.current) setStep("asking");
    }
  };

  const run = async (next: Step, done: Step, action: () => Promise<void>) => {
    setStep(next);
    setError(null);
    try {
      await action();
      if (!live.current) return;
      setStep(done);
      changedRef.current();
    } catch (e) {
      if (!live.current) return;
      setError(toErrorValue(e));
      setStep(next === "switching" ? "asking" : "switched");
    }
  };
  const switchNow = () =>
    run("switching", "switched", async () => {
      const switched = await migrationRecovery.switchOfficial();
      if (live.current) setResult(switched);
    });
  const undo = () =>
    run("restoring", "restored", async () => {
      const done = preview?.first_change
        ? "已恢复原始配置：config.toml 已恢复为切换前的内容。"
        : "已恢复原始配置：Codex 的配置已恢复为本应用首次修改前的内容。";
      const report = await runWayBack({ wanted: offer.wanted && offered }, "restore_original", "codex", {
        name: "恢复原始配置",
        done,
      });
      if (live.current) setRestored(report);
    });

  useEffect(() => {
    live.current = true;
    void check();
    return () => {
      live.current = false;
    };
  }, []);

  const busy = step === "checking" || step === "switching" || step === "restoring";
  const shown = preview ? switchPreviewView(preview) : null;
  const done = result ? officialSwitchLines(result) : null;
  const blocked = !preview || !preview.applies || preview.blocking_reason !== null;
  return (
    <Dialog
      title="切回官方账户"
      variant="compact"
      description="将 Codex 切换到 OpenAI 官方服务，保留本机登录和现有对话。"
      busy={busy}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="button" disabled={busy} onClick={onClose}>
            {step === "asking" && preview?.applies ? "取消" : "关闭"}
          </button>
          {step === "switched" && preview?.applies && (
            <button type="button" className="button" disabled={offer.loading} onClick={() => void undo()}>
              恢复原始配置
            </button>
          )}
          {(step === "asking" || step === "switching") && !preview && error && (
            <button type="button" className="button" onClick={() => void check()}>
              重试检查
            </button>
          )}
          {(step === "asking" || step === "switching") && preview?.applies && (
            <button type="button" className="button primary" disabled={busy || blocked} onClick={() => void switchNow()}>
              {step === "switching" ? "正在切换…" : error ? "重试切换" : "确认切换"}
            </button>
          )}
        </>
      }
    >
      {step === "checking" && (
        <p role="status">
          <Spinner /> 正在检查 Codex 配置…
        </p>
      )}
      {step === "switching" && (
        <p role="status">
          <Spinner /> 正在切换 Codex 配置…
        </p>
      )}
      {step === "restoring" && (
        <p role="status">
          <Spinner /> 正在恢复原始配置…
        </p>
      )}
      <ErrorBanner error={error} />
      {(step === "asking" || step === "switching") && preview && !preview.applies && (
        <Note tone="ok">
          Codex 已在使用 OpenAI 官方服务（当前服务商：{preview.current_provider ?? "openai"}），无需切换，未做任何修改。
        </Note>
      )}
      {(step === "asking" || step === "switching") && preview?.applies && shown && (
        <section className="switch-preview" aria-label="切换将做的修改">
          <p>
            <strong>{shown.file}</strong>
          </p>
          <ul>
            {shown.changes.map((line) => (
              <li key={line}>
                <code>{line}</code>
              </li>
            ))}
          </ul>
          {shown.kept.length > 0 && (
            <>
              <p>保留你自己的设置：</p>
              <ul>
                {shown.kept.map((line) => (
                  <li key={line}>
                    <code>{line}</code>
                  </li>
                ))}
              </ul>
            </>
          )}
          <p className="form-hint">{shown.undo}</p>
          {shown.login && <Note tone="info">{shown.login}</Note>}
          <p className="form-hint">历史会话不会修改；如需继续旧对话，可使用“Codex 对话迁移”。</p>
          {preview.blocking_reason && <Note tone="warn">{preview.blocking_reason}</Note>}
        </section>
      )}
      {step === "switched" && done && <ReportNote report={{ ...done, lines: [...done.lines, "如需撤销，点击“恢复原始配置”。"] }} />}
      {step === "switched" && preview?.applies && offered && <MoveBackChoice offer={offer} />}
      {step === "restored" && restored && <ReportNote report={restored} />}
    </Dialog>
  );
}

// The quick switch of Codex back to the official account ("切回官方账户"): it
// starts when the dialog opens, once, and says what the user does next.
import { useEffect, useRef, useState } from "react";
import { migrationRecovery } from "../../api/commands";
import type { OfficialSwitchResult } from "../../api/generated/commands";
import { Note, Spinner } from "../../components/Basics";
import { Dialog } from "../../components/Dialog";
import { ErrorBanner } from "../../components/ErrorBanner";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { officialSwitchLines } from "./transitionModel";

export function OfficialSwitchDialog({ onClose, onChanged }: { onClose: () => void; onChanged: () => void }) {
  const [result, setResult] = useState<OfficialSwitchResult | null>(null);
  const [error, setError] = useState<ErrorValue | null>(null);
  const [running, setRunning] = useState(false);
  const live = useRef(true);
  const started = useRef(false);
  const changedRef = useRef(onChanged);
  changedRef.current = onChanged;

  const run = async () => {
    setRunning(true);
    setError(null);
    try {
      const switched = await migrationRecovery.switchOfficial();
      if (!live.current) return;
      setResult(switched);
      changedRef.current();
    } catch (e) {
      if (live.current) setError(toErrorValue(e));
    } finally {
      if (live.current) setRunning(false);
    }
  };

  useEffect(() => {
    live.current = true;
    // Strict mode mounts twice in development: the switch still starts once.
    if (!started.current) {
      started.current = true;
      void run();
    }
    return () => {
      live.current = false;
    };
  }, []);

  const shown = result ? officialSwitchLines(result) : null;
  return (
    <Dialog
      title="切回官方账户"
      variant="compact"
      description="将 Codex 切换到 OpenAI 官方服务，保留本机登录和现有对话。"
      busy={running}
      onClose={onClose}
      footer={
        <>
          {error && !running && (
            <button type="button" className="button primary" onClick={() => void run()}>
              重试切换
            </button>
          )}
          <button type="button" className="button" disabled={running} onClick={onClose}>
            关闭
          </button>
        </>
      }
    >
      {running && (
        <p role="status">
          <Spinner /> 正在切换 Codex 配置…
        </p>
      )}
      <ErrorBanner error={error} />
      {shown && (
        <Note tone={shown.tone}>
          <strong>{shown.lines[0]}</strong>
          {shown.lines.slice(1).map((line) => (
            <p key={line}>{line}</p>
          ))}
        </Note>
      )}
    </Dialog>
  );
}

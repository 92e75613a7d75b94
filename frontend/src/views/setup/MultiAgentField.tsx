// Codex's multi-agent choice, shared by the Codex setup view and the Codex CLI
// dialog: off leaves Codex's own default; on asks for the number of sub-agents
// that may run at once.
import { FormField } from "../../components/Basics";
import { multiAgentMessage } from "../../core/setupModel";
import "./MultiAgentField.css";

export function MultiAgentField({
  enabled,
  count,
  onEnabled,
  onCount,
  disabled = false,
}: {
  enabled: boolean;
  count: string;
  onEnabled: (enabled: boolean) => void;
  onCount: (count: string) => void;
  disabled?: boolean;
}) {
  const message = multiAgentMessage(enabled, count);
  return (
    <div className="multi-agent">
      <label className="checkbox">
        <input type="checkbox" checked={enabled} disabled={disabled} onChange={(e) => onEnabled(e.target.checked)} />
        自定义多智能体并发
      </label>
      {enabled && (
        <FormField label="最多并发子智能体" error={message}>
          <input
            type="number"
            inputMode="numeric"
            min={1}
            max={4294967295}
            step={1}
            value={count}
            disabled={disabled}
            onChange={(e) => onCount(e.target.value)}
          />
        </FormField>
      )}
      <p className="form-hint">不勾选则使用 Codex 默认设置。数量为并发子智能体上限，不含主线程，由 Codex 按任务需要调度。</p>
    </div>
  );
}

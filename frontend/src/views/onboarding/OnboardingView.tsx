// The welcome page without the frame: what the assistant does, the disclosure
// the user accepts by continuing, and three ways to go on.
import { useRef, useState } from "react";
import { core } from "../../api/commands";
import { Spinner } from "../../components/Basics";
import { ErrorBanner } from "../../components/ErrorBanner";
import { BrandLogo } from "../../components/Logos";
import { toErrorValue, type ErrorValue } from "../../core/errors";
import { productOf } from "../../core/setupModel";
import { appTitle, siteName } from "../../core/site";
import type { Snapshot } from "../../core/types";
import { useAgentsView } from "../../state/AgentsProvider";
import "./OnboardingView.css";

const PROMISES: readonly [string, string][] = [
  ["更少的配置", "选好工具，一页完成接入。"],
  ["清晰的用量", "余额、消耗与请求持续同步。"],
  ["放心切换", "原配置自动备份，随时恢复。"],
];

interface OnboardingProps {
  snap: Snapshot;
  reload: () => Promise<void>;
  go: (route: string) => void;
}

export function OnboardingView({ snap, reload, go }: OnboardingProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<ErrorValue | null>(null);
  const running = useRef(false);
  // Codex App, or the Codex CLI where the app does not exist.
  const codex = productOf("codex", useAgentsView().view as { codex_desktop_available?: boolean } | null);

  // Accepting the disclosure is saved once; then the action's page opens.
  const proceed = async (route: string) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      if (snap.settings?.disclosure_accepted !== true) {
        await core.updateSettings({ disclosure_accepted: true });
        await reload();
      }
      go(route);
    } catch (e) {
      setError(toErrorValue(e));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div className="onboarding">
      <section className="onboarding-main">
        <BrandLogo site={snap.site} variant="wordmark" />
        <p className="onboarding-kicker">你的 AI 编程，从这里连接</p>
        <h1 className="onboarding-title">
          <span>专注下一行代码。</span>
          <span>连接的事，交给 {siteName(snap.site)}。</span>
        </h1>
        <p className="onboarding-lead">为 {codex} 与 Claude Code 接入 API 中转服务。自动选择可用模型，余额与用量随时掌握。</p>
        <ErrorBanner error={error} />
        <div className="onboarding-actions">
          <button type="button" className="button primary" disabled={busy} onClick={() => void proceed("/tools/codex/setup")}>
            {busy && <Spinner />}
            同意并连接 {codex} →
          </button>
          <button type="button" className="button" disabled={busy} onClick={() => void proceed("/tools/claude/setup")}>
            ✳ 同意并连接 Claude Code
          </button>
        </div>
        <button type="button" className="link-button" disabled={busy} onClick={() => void proceed("/overview")}>
          同意并先逛逛工作台 →
        </button>
        <p className="onboarding-disclosure">
          继续即表示你已了解：工具配置在确认接入后写入，并自动备份；登录凭据保存在本机受保护存储。应用不会读取或上传聊天内容。
        </p>
        <p className="onboarding-version">
          {appTitle(snap.site)} · v{snap.version}
        </p>
      </section>
      <aside className="onboarding-side" aria-hidden="true">
        <div className="onboarding-pair">
          <span>{codex}</span>
          <BrandLogo site={snap.site} variant="mark" />
          <span>Claude Code</span>
        </div>
        <ul className="onboarding-promises">
          {PROMISES.map(([title, text]) => (
            <li key={title}>
              <strong>{title}</strong>
              <span>{text}</span>
            </li>
          ))}
        </ul>
      </aside>
    </div>
  );
}

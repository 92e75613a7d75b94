// The frame around every routed view but onboarding: header with navigation,
// the main area, the operation trays and the status bar.
import { useRef } from "react";
import type { ReactNode } from "react";
import { core } from "../api/commands";
import { AnnouncementControl } from "../components/AnnouncementControl";
import { UpdateControl } from "../components/UpdateControl";
import { BrandLogo } from "../components/Logos";
import { GearIcon, MoonIcon, SunIcon, WrenchIcon } from "../components/Icons";
import { Spinner } from "../components/Basics";
import { AccountControl } from "../components/SignIn";
import { useEffectiveTheme } from "../components/useEffectiveTheme";
import { useNow } from "../components/useNow";
import { formatClock } from "../core/format";
import { DEFAULT_ROUTE, NAV_ITEMS, normaliseRoute } from "../core/routes";
import { appTitle, currentLine } from "../core/site";
import type { Snapshot } from "../core/types";
import { useSnapshot } from "../state/SnapshotProvider";
import { useWorkflowStatus } from "../state/WorkflowStatus";
import { MAIN_ID } from "./useRoute";

interface FrameProps {
  snap: Snapshot;
  route: string;
  go: (route: string) => void;
  children: ReactNode;
}

function ThemeButton() {
  const { reload, notify } = useSnapshot();
  const theme = useEffectiveTheme();
  const busy = useRef(false);
  const toggle = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await core.updateSettings({ theme: theme === "dark" ? "light" : "dark" });
      await reload();
    } catch {
      notify("外观设置保存失败，请重试。");
    } finally {
      busy.current = false;
    }
  };
  return (
    <button type="button" className="icon-button" aria-label="切换外观" title="切换外观" onClick={toggle}>
      {theme === "dark" ? <SunIcon /> : <MoonIcon />}
    </button>
  );
}

function ElapsedClock({ since }: { since: number }) {
  const now = useNow();
  return <span className="tray-clock">{formatClock((now - since) / 1000)}</span>;
}

function OperationTrays({ route, go }: { route: string; go: (route: string) => void }) {
  const workflow = useWorkflowStatus();
  if (route === "/overview") return null;
  return (
    <>
      {workflow.busy && (
        <div className="operation-tray" role="status">
          <Spinner />
          <span>{workflow.title}</span>
          {workflow.installStartedAt !== null && <ElapsedClock since={workflow.installStartedAt} />}
          {workflow.downloadPercent !== null && <span>{workflow.downloadPercent}%</span>}
          <button type="button" className="button" onClick={() => go(workflow.setupRoute)}>
            查看进度
          </button>
        </div>
      )}
      {workflow.additionalInstallTool && (
        <div className="operation-tray" role="status">
          <Spinner />
          <span>正在安装 {workflow.additionalInstallTool}，可以继续浏览；请保持助手打开。</span>
          <button type="button" className="button" onClick={() => go(`/tools?tool=${workflow.additionalInstallTool}`)}>
            查看安装状态
          </button>
        </div>
      )}
    </>
  );
}

// A new context (sign-in, sign-out, another issuer or site) makes a fresh control.
function AnnouncementSlot({ snap }: { snap: Snapshot }) {
  const workflow = useWorkflowStatus();
  const context = JSON.stringify([snap.site?.site_id ?? "", snap.settings?.issuer ?? "", snap.account_subject ?? "", snap.signed_in]);
  return <AnnouncementControl key={context} context={context} busy={workflow.busy} />;
}

function StatusBar({ snap }: { snap: Snapshot }) {
  const workflow = useWorkflowStatus();
  const name = snap.display_name || snap.username || "账户已连接";
  const line = currentLine(snap);
  return (
    <footer className="status-bar">
      {snap.signed_in ? (
        <span className="status-account" title={name}>
          已连接 · {name}
        </span>
      ) : (
        <span className="status-account" title="未登录">
          账户未登录
        </span>
      )}
      <span className="status-line">{line?.display_name ?? "默认线路"}</span>
      <span className="status-version">
        {appTitle(snap.site)} {snap.version}
      </span>
      <span className="status-update">
        <UpdateControl version={snap.version} busy={workflow.busy} />
      </span>
    </footer>
  );
}

export function Frame({ snap, route, go, children }: FrameProps) {
  const current = normaliseRoute(route);
  const title = appTitle(snap.site);
  const skip = (e: React.MouseEvent) => {
    e.preventDefault();
    document.getElementById(MAIN_ID)?.focus();
  };
  return (
    <div className="frame">
      <a className="skip-link" href={`#${route}`} onClick={skip}>
        跳到主要内容
      </a>
      <header className="frame-header">
        <button type="button" className="brand-button" aria-label={`${title}首页`} onClick={() => go(DEFAULT_ROUTE)}>
          <BrandLogo site={snap.site} variant="wordmark" />
          <span className="brand-suffix">助手</span>
        </button>
        <nav className="frame-nav" aria-label="主导航">
          {NAV_ITEMS.map((item) => (
            <button
              key={item.path}
              type="button"
              className="nav-item"
              aria-current={current === item.path ? "page" : undefined}
              onClick={() => go(item.path)}
            >
              {item.label}
            </button>
          ))}
        </nav>
        <div className="frame-actions">
          <AccountControl snap={snap} />
          {snap.signed_in && <AnnouncementSlot snap={snap} />}
          <button type="button" className="button ghost" title="诊断与维护" onClick={() => go("/maintenance")}>
            <WrenchIcon />
            <span className="header-label">诊断与维护</span>
          </button>
          <ThemeButton />
          <button
            type="button"
            className="icon-button"
            aria-label="设置"
            title="设置"
            aria-current={current === "/settings" ? "page" : undefined}
            onClick={() => go("/settings")}
          >
            <GearIcon />
          </button>
        </div>
      </header>
      <main id={MAIN_ID} tabIndex={-1} className={route === "/sessions" ? "frame-main full-height" : "frame-main"}>
        <div key={current} className="frame-content">
          {children}
        </div>
      </main>
      <OperationTrays route={route} go={go} />
      <StatusBar snap={snap} />
    </div>
  );
}

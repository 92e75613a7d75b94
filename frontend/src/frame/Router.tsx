// Chooses the view for the route; the frame surrounds all but onboarding.
import { Suspense, lazy } from "react";
import { ErrorBanner } from "../components/ErrorBanner";
import { LoadingPlaceholder } from "../components/Basics";
import { matchRoute, type ViewName } from "../core/routes";
import { useSnapshot } from "../state/SnapshotProvider";
import { PlaceholderView } from "../views/Placeholder";
import PlatformKeysPage from "../views/keys/PlatformKeysPage";
import AccessPage from "../views/access/AccessPage";
import AgentSetupView from "../views/setup/AgentSetupView";
import { useSetupWorkflow } from "../state/SetupWorkflow";
import AccountPage from "../views/account/AccountPage";
import { OnboardingView } from "../views/onboarding/OnboardingView";
import { Frame } from "./Frame";
import { useHashRoute } from "./useRoute";

const SessionsPage = lazy(() => import("../views/sessions/SessionsPage"));

const VIEW_TITLES: Record<ViewName, string> = {
  onboarding: "欢迎使用",
  "setup-codex": "Codex 设置",
  "setup-claude": "Claude Code 设置",
  "platform-keys": "平台密钥",
  access: "接入配置",
  sessions: "会话",
  tools: "工具",
  overview: "概览",
  account: "账户",
  lines: "线路",
  diagnostics: "诊断",
  maintenance: "诊断与维护",
  migration: "迁移",
  settings: "设置",
};

function StartScreen() {
  const { error, reload } = useSnapshot();
  return (
    <div className="start-screen">
      <h1>正在打开助手</h1>
      {error ? (
        <>
          <ErrorBanner error={error} />
          <button type="button" className="button primary" onClick={() => void reload()}>
            重新连接桌面服务
          </button>
        </>
      ) : (
        <LoadingPlaceholder />
      )}
    </div>
  );
}

export function Router() {
  const { snap, error, reload } = useSnapshot();
  const [route, go] = useHashRoute();
  const workflow = useSetupWorkflow();
  if (!snap) return <StartScreen />;
  const match = matchRoute(route);
  const view =
    match.view === "sessions" ? (
      <Suspense fallback={<LoadingPlaceholder rows={5} />}>
        <SessionsPage />
      </Suspense>
    ) : match.view === "platform-keys" ? (
      <PlatformKeysPage
        snap={snap}
        reload={reload}
        onConfigure={(key) => {
          // "配置接入" / "用于配置": a new Codex task with this key.
          workflow.startWithKey("codex", snap, key);
          go("/tools/codex/setup");
        }}
      />
    ) : match.view === "access" ? (
      <AccessPage snap={snap} reload={reload} route={route} go={go} />
    ) : match.view === "setup-codex" || match.view === "setup-claude" ? (
      <AgentSetupView tool={match.view === "setup-codex" ? "codex" : "claude"} snap={snap} reload={reload} go={go} />
    ) : match.view === "account" ? (
      <AccountPage />
    ) : match.view === "onboarding" ? (
      <OnboardingView snap={snap} reload={reload} go={go} />
    ) : (
      <PlaceholderView title={VIEW_TITLES[match.view]} />
    );
  if (!match.framed) return view;
  return (
    <Frame snap={snap} route={route} go={go}>
      <ErrorBanner error={error} />
      {view}
    </Frame>
  );
}

// What each view shows. A page that is not in the program yet keeps an entry
// that says plainly what is missing; adding a page means giving its entry a
// `render` (and a `link` when the placeholders should offer it).
import { Suspense, lazy } from "react";
import type { ReactNode } from "react";
import { LoadingPlaceholder } from "../components/Basics";
import type { ViewName } from "../core/routes";
import { useSetupWorkflow } from "../state/SetupWorkflow";
import AccessPage from "../views/access/AccessPage";
import AccountPage from "../views/account/AccountPage";
import DiagnosticsPage from "../views/diagnostics/DiagnosticsPage";
import PlatformKeysPage from "../views/keys/PlatformKeysPage";
import LinesPage from "../views/lines/LinesPage";
import MaintenancePage from "../views/maintenance/MaintenancePage";
import MigrationPage from "../views/migration/MigrationPage";
import { OnboardingView } from "../views/onboarding/OnboardingView";
import { PlaceholderView } from "../views/Placeholder";
import SettingsPage from "../views/settings/SettingsPage";
import AgentSetupView from "../views/setup/AgentSetupView";
import OverviewView from "../views/tools/OverviewView";
import ToolsPage from "../views/tools/ToolsPage";
import type { PageContext } from "./pageContext";

// Loaded on their first visit, out of the window's start: one lazy script for both.
const SessionsPage = lazy(() => import("./lazyPages").then((m) => ({ default: m.SessionsPage })));
const ResourcesPage = lazy(() => import("./lazyPages").then((m) => ({ default: m.ResourcesPage })));

interface BuiltPage {
  title: string;
  render: (page: PageContext) => ReactNode;
  // The route that opens the page, for the list under a placeholder.
  link?: string;
}

interface MissingPage {
  title: string;
  // What the page would offer, said as what cannot be done yet.
  missing: string;
}

export type PageEntry = BuiltPage | MissingPage;

function KeysPage({ snap, reload, go }: PageContext) {
  const workflow = useSetupWorkflow();
  return (
    <PlatformKeysPage
      snap={snap}
      reload={reload}
      onConfigure={(key) => {
        // "配置接入" / "用于配置": a new Codex task with this key.
        workflow.startWithKey("codex", snap, key);
        go("/tools/codex/setup");
      }}
    />
  );
}

export const PAGES: Record<ViewName, PageEntry> = {
  onboarding: {
    title: "欢迎使用",
    render: ({ snap, reload, go }) => <OnboardingView snap={snap} reload={reload} go={go} />,
  },
  access: {
    title: "接入配置",
    render: ({ snap, reload, route, go }) => <AccessPage snap={snap} reload={reload} route={route} go={go} />,
    link: "/keys",
  },
  "setup-codex": {
    title: "Codex 设置",
    render: ({ snap, reload, go }) => <AgentSetupView tool="codex" snap={snap} reload={reload} go={go} />,
    link: "/tools/codex/setup",
  },
  "setup-claude": {
    title: "Claude Code 设置",
    render: ({ snap, reload, go }) => <AgentSetupView tool="claude" snap={snap} reload={reload} go={go} />,
    link: "/tools/claude/setup",
  },
  "platform-keys": { title: "平台密钥", render: (page) => <KeysPage {...page} />, link: "/keys/legacy" },
  sessions: {
    title: "会话",
    render: () => (
      <Suspense fallback={<LoadingPlaceholder rows={5} />}>
        <SessionsPage />
      </Suspense>
    ),
    link: "/sessions",
  },
  account: { title: "账户", render: () => <AccountPage />, link: "/account" },
  overview: {
    title: "概览",
    render: ({ snap, reload, go }) => <OverviewView snap={snap} reload={reload} go={go} />,
    link: "/overview",
  },
  tools: {
    title: "工具",
    render: ({ snap, reload, route, go }) => <ToolsPage snap={snap} reload={reload} route={route} go={go} />,
    link: "/tools",
  },
  resources: {
    title: "资源库",
    render: ({ route, go }) => (
      <Suspense fallback={<LoadingPlaceholder rows={5} />}>
        <ResourcesPage route={route} go={go} />
      </Suspense>
    ),
    link: "/tools/resources",
  },
  lines: {
    title: "线路",
    render: ({ snap, reload, go }) => <LinesPage snap={snap} reload={reload} go={go} />,
    link: "/lines",
  },
  diagnostics: {
    title: "诊断与恢复",
    render: ({ snap, reload, go }) => <DiagnosticsPage snap={snap} reload={reload} go={go} />,
    link: "/diagnostics",
  },
  maintenance: {
    title: "诊断与维护",
    render: ({ snap, reload, route, go }) => <MaintenancePage snap={snap} reload={reload} route={route} go={go} />,
    link: "/maintenance",
  },
  migration: { title: "聊天记录迁移", render: () => <MigrationPage />, link: "/migration" },
  settings: {
    title: "设置",
    render: ({ snap, reload, go }) => <SettingsPage snap={snap} reload={reload} go={go} />,
    link: "/settings",
  },
};

export function isBuilt(entry: PageEntry): entry is BuiltPage {
  return "render" in entry;
}

// The built pages a placeholder offers instead, in table order.
export function builtPageLinks(): { title: string; route: string }[] {
  return Object.values(PAGES).flatMap((entry) =>
    isBuilt(entry) && entry.link ? [{ title: entry.title, route: entry.link }] : [],
  );
}

export function renderPage(view: ViewName, page: PageContext): ReactNode {
  const entry = PAGES[view];
  if (isBuilt(entry)) return entry.render(page);
  return <PlaceholderView title={entry.title} missing={entry.missing} links={builtPageLinks()} go={page.go} />;
}

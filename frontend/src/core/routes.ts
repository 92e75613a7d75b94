// Hash routing: the URL fragment is the route. An empty fragment is the overview.

export type ViewName =
  | "onboarding"
  | "setup-codex"
  | "setup-claude"
  | "platform-keys"
  | "access"
  | "sessions"
  | "tools"
  | "resources"
  | "overview"
  | "account"
  | "lines"
  | "diagnostics"
  | "maintenance"
  | "migration"
  | "settings";

export interface RouteMatch {
  view: ViewName;
  framed: boolean;
}

export interface NavItem {
  label: string;
  path: string;
}

// The resource library stands beside the tools: it is a place of its own a
// user returns to, not a step of a tool's setup.
export const NAV_ITEMS: readonly NavItem[] = [
  { label: "工具", path: "/tools" },
  { label: "资源库", path: "/tools/resources" },
  { label: "线路", path: "/lines" },
  { label: "接入配置", path: "/keys" },
  { label: "会话", path: "/sessions" },
  { label: "账户", path: "/account" },
];

export const DEFAULT_ROUTE = "/overview";

// The route without its query part.
export function routePath(route: string): string {
  const q = route.indexOf("?");
  return q < 0 ? route : route.slice(0, q);
}

export function routeQuery(route: string): URLSearchParams {
  const q = route.indexOf("?");
  return new URLSearchParams(q < 0 ? "" : route.slice(q + 1));
}

// The route a fragment ("#/tools?tool=gemini") stands for.
export function routeFromHash(hash: string): string {
  const fragment = hash.startsWith("#") ? hash.slice(1) : hash;
  return fragment === "" ? DEFAULT_ROUTE : fragment;
}

// Which navigation item is current for a route.
export function normaliseRoute(route: string): string {
  const path = routePath(route);
  if (path === "/tools/resources") return "/tools/resources";
  if (path === "/tools" || route === "/overview") return "/tools";
  if (path === "/keys" || route.startsWith("/keys/")) return "/keys";
  if (path === "/diagnostics" || route.startsWith("/maintenance") || route.startsWith("/settings")) return "/settings";
  for (const item of NAV_ITEMS) {
    if (route === item.path || route.startsWith(item.path + "/")) return item.path;
  }
  return "/tools";
}

// The view a route opens, checked in a fixed order.
export function matchRoute(route: string): RouteMatch {
  const path = routePath(route);
  const framed = (view: ViewName): RouteMatch => ({ view, framed: true });
  if (route === "/onboarding") return { view: "onboarding", framed: false };
  if (route === "/tools/codex/setup") return framed("setup-codex");
  if (route === "/tools/claude/setup") return framed("setup-claude");
  if (path === "/keys/legacy") return framed("platform-keys");
  if (path === "/keys" || path.startsWith("/keys/")) return framed("access");
  if (route === "/sessions") return framed("sessions");
  if (path === "/tools/resources") return framed("resources");
  if (path === "/tools") return framed("tools");
  if (route === "/overview") return framed("overview");
  if (route === "/account") return framed("account");
  if (route === "/lines") return framed("lines");
  if (path === "/diagnostics") return framed("diagnostics");
  if (path === "/maintenance") return framed("maintenance");
  if (route === "/migration") return framed("migration");
  if (route === "/settings") return framed("settings");
  return framed("tools");
}

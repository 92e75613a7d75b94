// The rules of the connection-mode control that do not depend on the page.

// The status text of a connection-mode view.
export function modeStatusLabel(status: string): string {
  switch (status) {
    case "changed":
      return "外部配置有变更";
    case "pending":
      return "修改待应用";
    case "stopped":
      return "本地服务未运行";
    case "active":
      return "使用中";
    default:
      return "尚未接入";
  }
}

// The members of a route: the default first, then the others chosen, each once.
export function routeMembers(first: string, chosen: string[]): string[] {
  const out = first ? [first] : [];
  for (const id of chosen) if (id && !out.includes(id)) out.push(id);
  return out;
}

// The official accounts a client's route may take beside its own providers:
// the entries of the proxy's provider table that are no saved provider. A
// ChatGPT account serves only Codex's native Responses streams; a GitHub
// Copilot account any client, through the proxy's conversion.
export function officialMembers<P extends { id: string }>(client: string, table: P[], saved: Set<string>): P[] {
  return table.filter(
    (p) =>
      p.id.startsWith("official-") && !saved.has(p.id) && (client === "codex" || !p.id.startsWith("official-codex-")),
  );
}

// A refusal the user may override by confirming (the request's accept_conflicts).
export function needsConfirmation(error: { code?: string; message?: string } | null | undefined): boolean {
  return error?.code === "CONFIG_AMBIGUOUS" && (error.message ?? "").endsWith("请确认后应用。");
}

// What the page says once a connection mode is applied or taken back.
export const MODE_RESTORED = "已恢复接入前配置，请重新打开客户端。";

export function modeAppliedText(mode: string): string {
  return mode === "route" ? "已应用路由模式，请重新打开客户端。" : "已应用直连配置，请重新打开客户端。";
}

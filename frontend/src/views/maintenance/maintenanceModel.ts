// The maintenance view's words and the call behind its disconnect and
// restore, apart from the page so they can be checked alone.
import type { Detection } from "../../api/generated/commands";

// A tool's status text: its version, else installed or not; without a
// detection, failed or still detecting.
export function maintenanceStatus(detection: Detection | null | undefined, failed: boolean): string {
  if (detection) return detection.installed ? detection.version || "已安装" : "未检测到";
  return failed ? "检测失败" : "检测中";
}

// A detection's evidence and warnings say what was found in the detector's
// own words ("found <path>"); the view says it in the user's.
const EVIDENCE_WORDS: ReadonlyArray<[prefix: string, words: string]> = [
  ["found ", "找到程序："],
  ["config ", "配置文件："],
  ["settings ", "设置文件："],
  ["App manifest: ", "应用清单："],
];

export function evidenceText(line: string): string {
  for (const [prefix, words] of EVIDENCE_WORDS) if (line.startsWith(prefix)) return words + line.slice(prefix.length);
  return line;
}

// The evidence under a detection's facts, less what the facts already say:
// the program found is the "程序位置" line itself.
export function evidenceLines(detection: Pick<Detection, "evidence" | "path">): string[] {
  return detection.evidence.filter((line) => !(detection.path && line === `found ${detection.path}`)).map(evidenceText);
}

export function detectionWarningText(warning: string): string {
  const unanswered = /^(.*) did not answer --version within (\d+) s$/.exec(warning);
  if (unanswered) return `${unanswered[1]} 未在 ${unanswered[2]} 秒内回应版本查询。`;
  if (warning.startsWith("CODEX_VERSION_TOO_OLD:")) return `Codex 版本 ${warning.slice("CODEX_VERSION_TOO_OLD:".length)} 过旧，请升级。`;
  return warning;
}

export type MaintenanceAction = "restore" | "disconnect";

export interface MaintenanceCall {
  action: "disconnect" | "restore_original";
  agent: "codex" | "claude";
}

// Both actions are one way back of the back end, which takes the client's
// connection mode back first when one manages it. Only Codex keeps copies
// from before connecting: Claude Code's restore is its disconnect.
export function maintenanceCall(client: "codex" | "claude", action: MaintenanceAction): MaintenanceCall {
  return { action: action === "restore" && client === "codex" ? "restore_original" : "disconnect", agent: client };
}

// Each action's confirmation, and what the view says once it is done.
export const CONFIRMATIONS: Record<MaintenanceAction, { title: string; text: string; done: string }> = {
  restore: {
    title: "恢复原始配置",
    text: "将从原始备份恢复，之后的手动修改可能被覆盖。请先结束客户端会话。",
    done: "已恢复原始配置，请重新打开客户端。",
  },
  disconnect: {
    title: "断开接入",
    text: "将恢复进入接入模式前的完整客户端配置，之后的手动修改可能被覆盖；密钥和会话保留。请先结束相关客户端会话。",
    done: "已断开接入，请重新打开客户端。",
  },
};

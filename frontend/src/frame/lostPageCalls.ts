// What a page loaded in place of a lost one learns of the calls that page
// made: the outcomes of those that ended (asked for once, later ones as
// events), the ones still running in the back end, and how each is said.
import { bannerText, toErrorValue } from "../core/errors";
import { productOf, type SetupTool } from "../core/setupModel";

export interface CallOutcome {
  // The call's own id, which names it among the running ones.
  call?: string;
  command: string;
  ok: boolean;
  value: unknown;
}

export interface RunningCall {
  call: string;
  command: string;
}

const OPERATION_NAMES: Readonly<Record<string, string>> = {
  install_claude: "安装 Claude Code",
  additional_client_install: "安装客户端",
  configure_agent: "配置客户端",
  apply_agent_config: "应用客户端配置",
  migrate_run: "迁移会话",
  migration_move_back: "移回会话",
  upload_resource_remote: "上传资源备份",
  restore_resource_backup: "恢复资源备份",
  install_app_update: "安装更新",
};

// The installs the setup workflow of the new page follows as its own task.
export const FOLLOWED_INSTALLS: Readonly<Record<string, SetupTool>> = { install_codex: "codex", install_claude: "claude" };

type SystemView = { codex_desktop_available?: boolean } | null | undefined;

// The operation a command is, or nothing for one the user did not start as
// an operation. Codex is named as the system has it, once the view says which.
export function operationName(command: string, view: SystemView): string | undefined {
  if (command === "install_codex") return `安装 ${view ? productOf("codex", view) : "Codex"}`;
  return Object.prototype.hasOwnProperty.call(OPERATION_NAMES, command) ? OPERATION_NAMES[command] : undefined;
}

// A Latin name before Chinese words stands apart ("安装 Codex CLI 已完成"), a Chinese one does not.
const beforeChinese = (name: string) => (/[A-Za-z0-9]$/.test(name) ? `${name} ` : name);

export function outcomeText(outcome: CallOutcome, view?: SystemView): { headline: string; detail: string[] } {
  const name = beforeChinese(operationName(outcome.command, view) ?? "页面重新加载前开始的操作");
  if (outcome.ok) return { headline: `${name}已完成。`, detail: [] };
  const text = bannerText(toErrorValue(outcome.value));
  return { headline: `${name}未能完成：${text.headline}`, detail: text.detail };
}

// The line of an operation that still runs, or nothing for a call that is no operation.
export function runningText(command: string, view?: SystemView): string | undefined {
  const name = operationName(command, view);
  return name === undefined ? undefined : `${beforeChinese(name)}仍在进行，结束后结果会显示在这里。`;
}

export function isOutcome(value: unknown): value is CallOutcome {
  return typeof value === "object" && value !== null && typeof (value as CallOutcome).command === "string";
}

function isRunning(value: unknown): value is RunningCall {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as RunningCall).call === "string" &&
    typeof (value as RunningCall).command === "string"
  );
}

// The window's answer to take_call_outcomes, whatever of it is well formed.
export function readOwed(answer: unknown): { outcomes: CallOutcome[]; running: RunningCall[] } {
  const owed = (typeof answer === "object" && answer !== null ? answer : {}) as { outcomes?: unknown; running?: unknown };
  return {
    outcomes: Array.isArray(owed.outcomes) ? owed.outcomes.filter(isOutcome) : [],
    running: Array.isArray(owed.running) ? owed.running.filter(isRunning) : [],
  };
}

// The outcomes that tasks of this page wait on, by call: a wait settles
// (resolves with the value, or rejects with the error) when its outcome comes.
export class OutcomeWaits {
  private readonly waits = new Map<string, { resolve: (value: unknown) => void; reject: (error: unknown) => void }>();

  wait(call: string): Promise<unknown> {
    return new Promise((resolve, reject) => this.waits.set(call, { resolve, reject }));
  }

  // A wait nobody follows any longer; its promise never settles.
  drop(call: string): void {
    this.waits.delete(call);
  }

  // Whether a task waited on this outcome.
  settle(outcome: CallOutcome): boolean {
    const wait = outcome.call === undefined ? undefined : this.waits.get(outcome.call);
    if (!wait || outcome.call === undefined) return false;
    this.waits.delete(outcome.call);
    if (outcome.ok) wait.resolve(outcome.value);
    else wait.reject(toErrorValue(outcome.value));
    return true;
  }
}

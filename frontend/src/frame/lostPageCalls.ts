// What a page loaded in place of a lost one learns of the calls that page
// made: the outcomes of those that ended (asked for once, later ones as
// events), the ones still running in the back end, and how each is said.
import type { NoteTone } from "../components/Basics";
import { bannerText, toErrorValue } from "../core/errors";
import type { SetupTool } from "../core/setupModel";
import { nameOf, operationOf, readNote, type SystemView } from "./operations";

export interface CallOutcome {
  // The call's own id, which names it among the running ones.
  call?: string;
  command: string;
  ok: boolean;
  value: unknown;
  // What the page that made the call gave with it (see CallNote).
  note?: unknown;
}

export interface RunningCall {
  call: string;
  command: string;
  note?: unknown;
}

// The installs the setup workflow of the new page follows as its own task.
export const FOLLOWED_INSTALLS: Readonly<Record<string, SetupTool>> = { install_codex: "codex", install_claude: "claude" };

// The operation a command is, by the name the page that started it gave, or
// nothing for a call the user did not start as an operation.
export function operationName(command: string, view: SystemView, note?: unknown): string | undefined {
  const op = operationOf(command);
  return op && nameOf(op, readNote(note), view);
}

// A Latin name before Chinese words stands apart ("安装 Codex CLI 已完成"), a Chinese one does not.
const beforeChinese = (name: string) => (/[A-Za-z0-9]$/.test(name) ? `${name} ` : name);

export interface OutcomeText {
  tone: NoteTone | "failed";
  // The first leads.
  lines: string[];
  // A failure's code and the system's own words, for its closed details.
  technical?: string;
}

// What an outcome says: an operation's own report as the page that started
// it would have shown it, its failure as that page's error banner would.
export function outcomeText(outcome: CallOutcome, view?: SystemView): OutcomeText {
  const op = operationOf(outcome.command);
  const note = readNote(outcome.note);
  const name = beforeChinese(op ? nameOf(op, note, view) : "页面重新加载前开始的操作");
  if (!outcome.ok) {
    const text = bannerText(toErrorValue(outcome.value));
    return { tone: "failed", lines: [`${name}未能完成：${text.headline}`, ...text.detail], technical: text.technical };
  }
  if (op?.report) {
    try {
      return op.report(outcome.value as never, note);
    } catch {
      // An answer of another shape than the page expects: said as done.
    }
  }
  return { tone: "ok", lines: [note.done ?? `${name}已完成。`] };
}

// The line of an operation that still runs, or nothing for a call that is no operation.
export function runningText(command: string, view?: SystemView, note?: unknown): string | undefined {
  const name = operationName(command, view, note);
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

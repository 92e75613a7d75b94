// The e2e server as the page tests drive it: started with extra environment,
// its "KAVEX_DATA" and "KAVEX_URL" lines read, every other line kept (calls,
// dialogs, clipboard), and stopped by closing its input.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";

export function startE2eServer(server, env = {}) {
  const child = spawn(server, [], { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, ...env } });
  const lines = [];
  const waiters = [];
  const state = { child, lines, entryUrl: undefined, dataDir: undefined };
  state.ready = new Promise((resolve, reject) => {
    child.on("exit", (code) => reject(new Error(`server exited with ${code}`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line.startsWith("KAVEX_DATA ")) {
        state.dataDir = line.slice("KAVEX_DATA ".length);
      } else if (line.startsWith("KAVEX_URL ")) {
        state.entryUrl = line.slice("KAVEX_URL ".length);
        resolve();
      } else {
        lines.push(line);
        for (const w of waiters.splice(0)) w();
      }
    });
  });
  // The first kept line that starts with `prefix`, waiting for it.
  state.waitForLine = async (prefix, timeoutMs = 10_000) => {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const found = lines.find((l) => l.startsWith(prefix));
      if (found) return found;
      if (Date.now() > deadline) throw new Error(`no line ${prefix}; seen: ${lines.join(" | ")}`);
      await new Promise((r) => {
        waiters.push(r);
        setTimeout(r, 200);
      });
    }
  };
  // A closed input ends the server, which then removes its temp folders.
  state.stop = async () => {
    const ended =
      child.exitCode !== null || child.signalCode !== null
        ? Promise.resolve()
        : new Promise((resolve) => child.once("exit", resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill(), 5_000);
    await ended;
    clearTimeout(timer);
  };
  return state;
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Page errors and console errors of a page, for a check at the end.
export function collectProblems(page) {
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  return problems;
}

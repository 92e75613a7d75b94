// Starts Debian's Chromium for the page tests and the artwork renderer, with a
// fresh profile and without any background connection. Never downloads a browser.
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

// Without a window, Debian's headless shell: the same engine without the
// browser's own interface, which starts and runs a page test in about a fifth
// less processor time. The browser shows a window (KAVEX_HEADED), and serves
// where the shell is not installed. KAVEX_CHROMIUM names one for both.
const HEADLESS_SHELL = "/usr/bin/chromium-headless-shell";
const BROWSER = "/usr/bin/chromium";
export const CHROMIUM_PATH = process.env.KAVEX_CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : BROWSER);
const HEADED_PATH = process.env.KAVEX_CHROMIUM ?? BROWSER;

const FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Returns {context, close}; close() also removes the profile folder.
export async function launchChromium(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "kavex-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: options.headless === false ? HEADED_PATH : CHROMIUM_PATH,
    headless: true,
    args: FLAGS,
    ...options,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => undefined);
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

import { defineConfig } from "vitest/config";

// The build must give exactly the files that the program embeds: index.html,
// one main script and style sheet, the lazy script and style sheet of the
// pages loaded on their first visit (src/frame/lazyPages.ts), and the files of
// public/. No source maps, no other chunks.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2021",
    sourcemap: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "node",
    // Each test file still runs alone in a fresh worker; a worker thread
    // starts in a third of the time a child process takes, which was most of
    // the run.
    pool: "threads",
    include: ["src/**/*.test.ts"],
  },
});

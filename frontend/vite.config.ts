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
    // Each test file still runs alone with its own module graph and globals,
    // in a VM context of its own; the worker thread it runs in is reused from
    // file to file, as starting one per file was half of the run.
    pool: "vmThreads",
    include: ["src/**/*.test.ts"],
  },
});

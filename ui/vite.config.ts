/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The window program embeds a fixed set of files (index.html, assets/app.js,
// logo.png) and serves them from its own URL scheme, so the build must give
// stable names, a single script and no module loading across files.
// The bundle is an IIFE loaded as a classic deferred script: module scripts
// are fetched in CORS mode, which custom schemes do not always allow.
function classicScriptTag(): Plugin {
  return {
    name: "brenix-classic-script",
    apply: "build",
    enforce: "post",
    transformIndexHtml(html) {
      return html.replace(/<script type="module" crossorigin src=/g, "<script defer src=");
    },
  };
}

// The dev server injects an inline script for fast refresh, which the page's
// Content-Security-Policy forbids; the policy is only dropped while serving.
function devWithoutCsp(): Plugin {
  return {
    name: "brenix-dev-without-csp",
    apply: "serve",
    transformIndexHtml(html) {
      return html.replace(/\s*<meta http-equiv="Content-Security-Policy"[^>]*>/, "");
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [react(), classicScriptTag(), devWithoutCsp()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        format: "iife",
        entryFileNames: "assets/app.js",
        chunkFileNames: "assets/app-[name].js",
        assetFileNames: "assets/[name][extname]",
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A timed-out test may leave a slow step running; the shared after-each
    // hook waits for it (see src/test/steps.ts).
    hookTimeout: 60_000,
  },
});

import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Addresses that differ between builds come from CMake cache variables through the environment;
// the tests use fixed stand-ins so that their expectations do not depend on the build.
function buildSetting(name: string, testValue: string, mode: string): string {
  if (mode === "test") return testValue;
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (CMake passes it to the page build)`);
  return value;
}

// Everything from node_modules (React, the Radix primitives), the bridge to the back end and the
// shared styles goes into one chunk that both pages load: "styles".
function sharedChunk(id: string): string | undefined {
  if (id.includes("/node_modules/") || id.includes("/src/bridge/") || id.includes("/src/shared/")) {
    return "styles";
  }
  return undefined;
}

export default defineConfig(({ mode }) => ({
  plugins: [react()],
  base: "/",
  define: {
    __KIVO_FEEDBACK_ADDRESS__: JSON.stringify(
      buildSetting("KIVO_FEEDBACK_ADDRESS", "feedback@kivo.test", mode),
    ),
    __KIVO_OLLAMA_DOWNLOAD_URL__: JSON.stringify(
      buildSetting("KIVO_OLLAMA_DOWNLOAD_URL", "https://ollama.test/download/linux", mode),
    ),
    __KIVO_DOWNLOAD_PAGE_URL__: JSON.stringify(
      buildSetting("KIVO_DOWNLOAD_PAGE_URL", "https://kivo.test/download/linux", mode),
    ),
    __KIVO_USER_GUIDE_URL__: JSON.stringify(buildSetting("KIVO_USER_GUIDE_URL", "https://kivo.test/guide", mode)),
  },
  build: {
    outDir: process.env.KIVO_PAGES_OUT ?? "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: { main: "index.html", "recording-bar": "recording-bar.html" },
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: "assets/[name]-[hash:8].js",
        assetFileNames: "assets/[name]-[hash:8][extname]",
        manualChunks: sharedChunk,
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["tests/setup.ts"],
    include: ["tests/**/*.test.ts", "tests/**/*.test.tsx"],
    // The end-to-end tests drive the real program: vitest.e2e.config.ts, ctest label "e2e".
    exclude: ["tests/e2e/**", "node_modules/**"],
    // The suite runs beside the C++ tests; a loaded machine makes the first render of a file slow.
    testTimeout: 30_000,
  },
}));

import { defineConfig } from "vitest/config";

// The end-to-end tests (ctest label "e2e"): the real program, one file and one test at a time,
// since they share the one X display and sound server.
export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/e2e/**/*.e2e.test.ts"],
    fileParallelism: false,
    testTimeout: 180_000,
    hookTimeout: 60_000,
  },
});

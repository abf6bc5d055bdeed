import { defineConfig } from "vitest/config";

// Measurements of the real program in the headless desktop; never run as tests (run.sh).
export default defineConfig({
  test: {
    root: __dirname,
    environment: "node",
    include: ["*.measure.ts"],
    fileParallelism: false,
    testTimeout: 900_000,
    hookTimeout: 60_000,
  },
});

import { defineConfig } from "vitest/config";
import { reactOnPreact } from "./vite.config";

const define = {
  __PAPERWICK_WEBSITE__: JSON.stringify("https://paperwick.example"),
};

export default defineConfig({
  resolve: { alias: reactOnPreact },
  define,
  test: {
    // Two cores in CI; the end-to-end files share one display and run one at
    // a time (tools/test passes --no-file-parallelism for them).
    maxWorkers: 2,
    minWorkers: 1,
    projects: [
      {
        resolve: { alias: reactOnPreact },
        define,
        test: {
          name: "unit",
          environment: "jsdom",
          include: ["ui/**/*.test.{ts,tsx}", "tools/**/*.test.ts"],
          // They share two cores with the browser tests: a few inflate
          // megabytes or run unzip, and must not fail for a busy machine.
          testTimeout: 30000,
        },
      },
      {
        test: {
          name: "browser",
          environment: "node",
          include: ["tests/browser/**/*.test.ts"],
          testTimeout: 60000,
          hookTimeout: 60000,
        },
      },
      {
        test: {
          name: "e2e",
          environment: "node",
          include: ["tests/e2e/**/*.test.ts"],
          testTimeout: 120000,
          hookTimeout: 120000,
        },
      },
    ],
  },
});

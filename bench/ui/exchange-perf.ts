// Export and import of 5000 notes with ink, timed in headless Chromium.
//   export: buildExchangeFile (manifest, notes JSON, DEFLATE level 6, ZIP)
//   import: readExchangeFile (inflate with CRC and size checks, every note
//           checked and normalised, text sanitised) + planImport (ids and
//           titles), which is what the preview needs and what a confirmed
//           import repeats.
// Run: npx vite-node bench/ui/exchange-perf.ts
import { build } from "vite";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS } from "../../tests/browser/harness";
import type { PerfRun } from "./exchange-perf-page";

const entry = fileURLToPath(new URL("./exchange-perf-page.ts", import.meta.url));
const out = await build({
  configFile: false,
  logLevel: "warn",
  build: {
    write: false,
    minify: true,
    lib: { entry, name: "ExchangePerf", formats: ["iife"], fileName: () => "perf.js" },
  },
});
const chunk = (Array.isArray(out) ? out[0]! : out) as { output: Array<{ type: string; code?: string }> };
const code = chunk.output.find((o) => o.type === "chunk")!.code!;

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage();
  await page.goto("about:blank");
  await page.addScriptTag({ content: code });
  const runs: PerfRun[] = [];
  for (let i = 0; i < 5; i++) {
    runs.push(await page.evaluate((n) => (window as unknown as { ExchangePerf: { run(n: number): PerfRun } }).ExchangePerf.run(n), 5000));
  }
  const ms = (x: number) => `${x.toFixed(0)} ms`;
  const first = runs[0]!;
  const median = (k: keyof PerfRun) => [...runs].map((r) => r[k]).sort((a, b) => a - b)[2]!;
  console.log(
    `load average ${(await import("node:os")).loadavg()[0]!.toFixed(1)}; 5000 notes with ink: file ${(first.bytes / 1024 / 1024).toFixed(2)} MiB, notes.json ${(first.notesJsonChars / 1024 / 1024).toFixed(2)} MiB`,
  );
  console.log(`export: first ${ms(first.exportMs)}, median of 5 ${ms(median("exportMs"))}`);
  console.log(
    `import: first ${ms(first.importMs)} (read ${ms(first.readMs)}, plan ${ms(first.planMs)}), median of 5 ${ms(median("importMs"))}`,
  );
} finally {
  await browser.close();
}

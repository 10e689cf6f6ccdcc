// Sync records and a first sync, timed in headless Chromium.
//   codec: encodeRecord / decodeRecord per note (canonical form, DEFLATE
//          level 6, AES-256-GCM; decode also checks and normalises the note),
//          text-only notes and ink-heavy ones (20 strokes of 200 points).
//   first sync: one engine pushes N notes (every 10th with 3 strokes of ink),
//          a second pulls and merges them, through an in-page service (no
//          network); prints the longest time the page's thread was held.
// Run: npx vite-node bench/ui/sync-perf.ts [N=5000]
import { build } from "vite";
import { fileURLToPath } from "node:url";
import { loadavg } from "node:os";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS } from "../../tests/browser/harness";
import type { CodecRun, SyncRun } from "./sync-perf-page";

const count = Number(process.argv[2] ?? 5000);
const entry = fileURLToPath(new URL("./sync-perf-page.ts", import.meta.url));
const out = await build({
  configFile: false,
  logLevel: "warn",
  build: { write: false, minify: true, lib: { entry, name: "SyncPerf", formats: ["iife"], fileName: () => "perf.js" } },
});
const chunk = (Array.isArray(out) ? out[0]! : out) as { output: Array<{ type: string; code?: string }> };
const code = chunk.output.find((o) => o.type === "chunk")!.code!;

interface Api {
  codec(count: number, strokes: number): Promise<CodecRun>;
  firstSync(count: number, inkEvery: number): Promise<SyncRun>;
  idleGap(ms: number): Promise<number>;
}

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
try {
  const page = await browser.newPage();
  // crypto.subtle needs a secure context: a loopback page, answered in place.
  await page.route("http://localhost/**", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><title>sync bench</title>" }));
  await page.goto("http://localhost/");
  await page.addScriptTag({ content: code });
  const api = <T>(fn: string, ...args: number[]) =>
    page.evaluate(([f, a]) => (window as unknown as { SyncPerf: Record<string, (...x: number[]) => Promise<unknown>> }).SyncPerf[f as string]!(...(a as number[])), [fn, args] as const) as Promise<T>;
  console.log(`load average ${loadavg()[0]!.toFixed(1)}`);
  for (const [label, strokes, n] of [["text-only", 0, 500], ["ink-heavy (20 strokes x 200 points)", 20, 100]] as const) {
    await api<CodecRun>("codec", 20, strokes); // warm-up
    const r = await api<CodecRun>("codec", n, strokes);
    console.log(`${label}: encodeRecord ${r.encodeMs.toFixed(2)} ms, decodeRecord ${r.decodeMs.toFixed(2)} ms per note (ct ${Math.round(r.ctChars)} chars), ${n} notes`);
  }
  const s = await api<SyncRun>("firstSync", count, 10);
  const idle = await api<number>("idleGap", Math.max(2000, s.pushMs + s.pullMs));
  console.log(
    `first sync of ${count} notes (in-page service): push ${(s.pushMs / 1000).toFixed(1)} s, other computer's pull and merge ${(s.pullMs / 1000).toFixed(1)} s, ${s.requests} requests, ${s.received} notes arrived; longest main-thread block ${s.longestBlockMs.toFixed(0)} ms (${s.longestPhase}), long tasks ${s.longTasks}; the same timer with nothing running: longest gap ${idle.toFixed(0)} ms (machine load)`,
  );
} finally {
  await browser.close();
}

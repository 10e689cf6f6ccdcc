// The steps of sync's heavy work in the real program's board page, with the
// JavaScript engine as the program sets it (JIT off unless JSC_useJIT is set
// from outside): encoding and decoding one ink-heavy note (20 strokes of 200
// points) and its parts, the sync state's text of 5000 notes and its write,
// and the arguments of one save of 250 pulled notes. Rounds interleave every
// step; prints the median of each.
// Run: bash tools/with-display npx vite-node bench/app/sync-steps.ts   (ROUNDS=15)
import { loadavg } from "node:os";
import { launchApp } from "../../tests/e2e/harness";
import type { Steps } from "./sync-steps-page";
import { bundleForPage } from "../bundle";

const ROUNDS = Number(process.env.ROUNDS ?? 15);

const code = await bundleForPage(new URL("./sync-steps-page.ts", import.meta.url), "SyncSteps");

const app = await launchApp();
try {
  await app.execute(`${code}; window.__S = SyncSteps; return 1;`);
  const result = await app.executeAsync<{ steps: Steps; native: boolean; differ: string[] } | string>(
    "const done = arguments[arguments.length - 1]; window.__S.run(arguments[0]).then(done, (e) => done(String(e)));",
    ROUNDS,
  );
  if (typeof result === "string") throw new Error(result);
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  console.log(
    `load average ${loadavg()[0]!.toFixed(1)}; JSC_useJIT=${process.env.JSC_useJIT ?? "(the program's: 0)"}; ${ROUNDS} interleaved rounds, median; ` +
      `native Uint8Array base64: ${result.native}, differing from the script's on: ${JSON.stringify(result.differ)}`,
  );
  for (const [name, times] of result.steps) console.log(`  ${name}: ${median(times).toFixed(2)} ms`);
} finally {
  await app.stop();
}

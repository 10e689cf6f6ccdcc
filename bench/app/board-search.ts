// The board's search in the real program (WebKitGTK, its JavaScript engine as
// configured by the program): with 5000 notes, the time from a change of the
// search field to the next frame painted with the filtered grid.
//   EXTRA_ENV='{"NAME":"value"}' adds environment to the program (to compare
//   engine settings).
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/board-search.ts
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchApp, tempDir, waitFor } from "../../tests/e2e/harness";
import { many } from "../../tests/browser/board-fixtures";

const COUNT = Number(process.env.NOTES ?? 5000);
const QUERIES = ["a", "ap", "app", "appl", "apple", "appl", "app", "ap", "a", "", "river", "t1", "stone paper", ""];

const home = tempDir();
const dir = join(home, "com.paperwick.app");
mkdirSync(dir, { recursive: true });
writeFileSync(join(dir, "notes.json"), JSON.stringify({ notes: many(COUNT), version: 1 }));

const app = await launchApp({ dataHome: home, env: JSON.parse(process.env.EXTRA_ENV ?? "{}") });
try {
  await waitFor(() => app.execute<boolean>("return document.querySelectorAll('.card').length > 0;"), 30000, "cards");
  const times: number[] = [];
  const scripts: number[] = [];
  for (let round = 0; round < 3; round++) {
    for (const q of QUERIES) {
      const [ms, js] = await app.executeAsync<[number, number]>(
        `const [q, done] = arguments;
         const input = document.querySelector('input[type="search"]');
         const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
         const t0 = performance.now();
         setter.call(input, q);
         input.dispatchEvent(new Event("input", { bubbles: true }));
         const js = performance.now() - t0;
         requestAnimationFrame(() => {
           const ch = new MessageChannel();
           ch.port1.onmessage = () => done([performance.now() - t0, js]);
           ch.port2.postMessage(0);
         });`,
        q,
      );
      if (round > 0) {
        times.push(ms);
        scripts.push(js);
      }
    }
  }
  times.sort((a, b) => a - b);
  scripts.sort((a, b) => a - b);
  const at = (p: number, list = times) => list[Math.min(list.length - 1, Math.floor(p * list.length))]!.toFixed(1);
  console.log(
    `search keystroke to painted grid, ${COUNT} notes (${times.length} changes, warm): ` +
      `median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms; ` +
      `of which the input event's handlers (filter and render): median ${at(0.5, scripts)} ms` +
      (process.env.EXTRA_ENV ? ` with ${process.env.EXTRA_ENV}` : ""),
  );
} finally {
  await app.stop();
  rmSync(home, { recursive: true, force: true });
}
process.exit(0);

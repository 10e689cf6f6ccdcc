// A confirmed import in the real program: the time from the Import button to
// the "Imported N notes." toast, which is one host save per note (each one
// rewriting notes.json and flushing it) plus the board's reloads.
//   N: notes in the file (default 1000); STORED: notes already stored (0);
//   WINDOWS: note windows open meanwhile, on stored notes (default 10).
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/import-confirm.ts
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchApp, tempDir } from "../../tests/e2e/harness";
import { many } from "../../tests/browser/board-fixtures";
import { buildExchangeFile } from "../../ui/exchange/codec";
import { normalizeNote, type Note } from "../../ui/model";

const N = Number(process.env.N ?? 1000);
const WINDOWS = Number(process.env.WINDOWS ?? 10);
const STORED = Math.max(Number(process.env.STORED ?? 0), WINDOWS);

const dir = tempDir("paperwick-import-");
const home = tempDir("paperwick-import-home-");
mkdirSync(join(home, "com.paperwick.app"), { recursive: true });
const stored = many(STORED).map((n, i) => ({ ...n, id: "s" + i }));
writeFileSync(join(home, "com.paperwick.app", "notes.json"), JSON.stringify({ notes: stored, version: 1 }));
const file = join(dir, "many.paperwick");
writeFileSync(file, buildExchangeFile(many(N).map((n) => normalizeNote(n) as Note)));

const app = await launchApp({ args: [file], dataHome: home });
try {
  const text = (selector: string) =>
    app.execute<string | null>(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null`);
  const plural = N === 1 ? "" : "s";
  await app.waitFor(async () => (await text(".modal h2")) === `Import ${N} note${plural}?`, 30000, "the preview");
  for (let i = 0; i < WINDOWS; i++) await app.invoke("open_note_window", { id: "s" + i });
  await app.waitFor(async () => (await app.windowHandles()).length === WINDOWS + 1, 30000, "the note windows");
  const t0 = Date.now();
  await app.click(".import-actions .btn-primary");
  await app.waitFor(async () => (await text(".toast")) === `Imported ${N} note${plural}.`, 600000, "the toast");
  const ms = Date.now() - t0;
  console.log(
    `confirmed import of ${N} notes into a store of ${STORED}, ${WINDOWS} note windows open: ${ms} ms (${(ms / N).toFixed(1)} ms per note)`,
  );
} finally {
  await app.stop();
  rmSync(dir, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}
process.exit(0);

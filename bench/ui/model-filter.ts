// Times the board's search filter over 5000 generated notes in headless
// Chromium (the real DOMParser): the first pass with empty caches and the
// passes that follow, one per keystroke of a typed search.
//
//   npx vite-node bench/ui/model-filter.ts
//
// Prints figures only; it never fails on a timing. It does exit non-zero if
// the remembered results ever differ from a fresh parse in Chromium.

import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build, type Rollup } from "vite";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS } from "../../tests/browser/harness";

const root = resolve(fileURLToPath(new URL("../..", import.meta.url)));
const NOTES = 5000;

async function bundleModel(dir: string): Promise<string> {
  const entry = join(dir, "entry.ts");
  const model = join(root, "ui/model");
  await writeFile(
    entry,
    `export * from ${JSON.stringify(model + "/index")};\n` +
      `export { clearTextCaches, htmlToTextUncached, sanitizeHtmlUncached } from ${JSON.stringify(model + "/html")};\n`,
  );
  const out = (await build({
    configFile: false,
    root: dir,
    logLevel: "silent",
    build: {
      write: false,
      minify: true,
      lib: { entry, formats: ["iife"], name: "Model", fileName: "model" },
    },
  })) as Rollup.RollupOutput[];
  const chunk = out[0]!.output.find((o) => o.type === "chunk");
  if (!chunk || chunk.type !== "chunk") throw new Error("no bundle produced");
  return chunk.code;
}

// Runs in the page.
function inPage(count: number) {
  // The bundle's exports; typed loosely, the page has no types.
  const M = (window as unknown as { Model: Record<string, (...a: unknown[]) => unknown> }).Model;
  let seed = 12345; // mulberry32: every note different, the same notes every run
  const rand = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = <T>(xs: T[]): T => xs[Math.floor(rand() * xs.length)]!;
  const words =
    "milk bread eggs meeting call dentist project budget review garden paint invoice train ticket birthday gift recipe soup lemon coffee report draft slides plan week monday friday ideas book film music gym run doctor keys car insurance tax holiday beach hotel flight passport Café naïve Zürich über Straße".split(
      " ",
    );
  const sentence = (n: number) => Array.from({ length: n }, () => pick(words)).join(" ");
  const tagsPool = ["work", "home", "idea", "todo", "shopping", "travel", "later", "urgent"];
  const raw: unknown[] = [];
  for (let i = 0; i < count; i++) {
    const lines = 1 + Math.floor(rand() * 6);
    let html = "";
    for (let l = 0; l < lines; l++) {
      const kind = rand();
      if (kind < 0.5) html += "<div>" + sentence(3 + Math.floor(rand() * 10)) + "</div>";
      else if (kind < 0.7) html += "<div><b>" + sentence(2) + "</b> " + sentence(5) + "</div>";
      else if (kind < 0.85) html += "<ul><li>" + sentence(3) + "</li><li>" + sentence(4) + "</li></ul>";
      else if (kind < 0.95) html += sentence(6) + " &amp; " + sentence(2) + "<br>";
      else html += sentence(8); // plain text without markup
    }
    const checklist = Array.from({ length: Math.floor(rand() * 5) }, (_, k) => ({
      id: "c" + i + "-" + k,
      text: sentence(1 + Math.floor(rand() * 4)),
      done: rand() < 0.3,
    }));
    const tags = Array.from({ length: Math.floor(rand() * 3) }, () => pick(tagsPool));
    raw.push({ id: "n" + i, html, checklist, tags, color: "sun", pinned: rand() < 0.1, createdAt: i, updatedAt: i });
  }

  const time = (fn: () => unknown) => {
    const t0 = performance.now();
    const result = fn();
    return { ms: performance.now() - t0, result };
  };

  M.clearTextCaches!();
  const loadCold = time(() => raw.map((r) => M.normalizeNote!(r)).filter(Boolean));
  const loadWarm = time(() => raw.map((r) => M.normalizeNote!(r)).filter(Boolean));
  const notes = loadWarm.result as unknown[];

  const typed = "milk bread #work";
  const queries: string[] = [];
  for (let k = 1; k <= typed.length; k++) queries.push(typed.slice(0, k));
  queries.push("  ", "café", "ZÜRICH", "project budget review", "nothing-matches-this");
  const pass = (q: string) => notes.filter((n) => M.noteMatches!(n, q, null)).length;

  // Cold: caches empty, as after a start; the first keystroke derives every text.
  M.clearTextCaches!();
  const cold = time(() => pass(queries[0]!));
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  const coldAgain: number[] = [];
  const afterCards: number[] = [];
  for (let k = 0; k < 7; k++) {
    M.clearTextCaches!();
    coldAgain.push(time(() => pass(queries[0]!)).ms);
    // The board draws every card (its text preview) before anyone types.
    M.clearTextCaches!();
    for (const n of notes) M.htmlToText!((n as { html: string }).html);
    afterCards.push(time(() => pass(queries[0]!)).ms);
  }
  const warm: number[] = [];
  for (let round = 0; round < 10; round++) for (const q of queries) warm.push(time(() => pass(q)).ms);
  warm.sort((a, b) => a - b);
  const tagged = time(() => notes.filter((n) => M.noteMatches!(n, "milk", "work")).length);

  // Every note's text derived with the parser, which is what each pass cost
  // when nothing was remembered.
  const fresh = time(() => notes.map((n) => M.htmlToTextUncached!((n as { html: string }).html)));
  M.clearTextCaches!();
  const textCold = time(() => notes.map((n) => M.htmlToText!((n as { html: string }).html)));
  // The remembered answers must be exactly what a fresh parse gives here.
  const tricky = [
    "plain",
    "a\r\nb",
    "😀 pair",
    "\ud800 lone",
    "<textarea>x",
    "<b onclick=x>b</b>",
    "a<BR/>b",
    "<svg><script>alert(1)</script></svg>",
    "<p><table><tr><td>x",
    "&#0;&amp;",
    "\u0000nul",
  ];
  let mismatches = 0;
  const htmls = [...raw, ...notes].map((n) => (n as { html: string }).html);
  for (const s of [...tricky, ...htmls]) {
    if (M.sanitizeHtml!(s) !== M.sanitizeHtmlUncached!(s)) mismatches++;
    if (M.htmlToText!(s) !== M.htmlToTextUncached!(s)) mismatches++;
  }

  const pct = (p: number) => warm[Math.min(warm.length - 1, Math.floor(p * warm.length))]!;
  return {
    notes: notes.length,
    loadCold: loadCold.ms,
    loadWarm: loadWarm.ms,
    cold: cold.ms,
    coldMatches: cold.result,
    coldAgain: median(coldAgain),
    afterCards: median(afterCards),
    warmMedian: pct(0.5),
    warmP95: pct(0.95),
    warmMax: warm[warm.length - 1]!,
    passes: warm.length,
    tagged: tagged.ms,
    fresh: fresh.ms,
    textCold: textCold.ms,
    mismatches,
  };
}

async function main(): Promise<void> {
  const dir = await mkdtemp(join(tmpdir(), "paperwick-bench-"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS, // playwright gives the browser a fresh temporary profile
  });
  try {
    const code = await bundleModel(dir);
    const page = await browser.newPage();
    await page.setContent("<!doctype html><html><body></body></html>");
    await page.addScriptTag({ content: code });
    const r = await page.evaluate(inPage, NOTES);
    const f = (ms: number) => ms.toFixed(2) + " ms";
    console.log(`notes: ${r.notes} (Chromium ${browser.version()})`);
    console.log(`load (normalizeNote, all notes): cold ${f(r.loadCold)}, warm ${f(r.loadWarm)}`);
    console.log(`filter pass, first keystroke after start (cold caches): ${f(r.cold)} (${r.coldMatches} matches)`);
    console.log(`  the same, repeated (median of 7): ${f(r.coldAgain)}; after the cards were drawn: ${f(r.afterCards)}`);
    console.log(`filter pass, warm: median ${f(r.warmMedian)}, p95 ${f(r.warmP95)}, max ${f(r.warmMax)} over ${r.passes} passes`);
    console.log(`filter pass with a selected tag, warm: ${f(r.tagged)}`);
    console.log(`every note's text, cold: ${f(r.textCold)}; with the parser every time: ${f(r.fresh)}`);
    console.log(`memo vs fresh parse mismatches: ${r.mismatches}`);
    if (r.mismatches > 0) process.exitCode = 1;
  } finally {
    await browser.close();
    await rm(dir, { recursive: true, force: true });
  }
}

await main();

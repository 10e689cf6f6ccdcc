// Runs inside headless Chromium (bundled by exchange-perf.ts): times the
// export and import of 5000 notes with ink.

import { buildExchangeFile, planImport, readExchangeFile } from "../../ui/exchange/codec";
import { clearTextCaches } from "../../ui/model/html";
import type { InkPoint, InkStroke, Note } from "../../ui/model";

export interface PerfRun {
  bytes: number;
  notesJsonChars: number;
  exportMs: number;
  importMs: number;
  readMs: number;
  planMs: number;
}

// A small deterministic generator, so every run writes the same kind of data.
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

/** A handwritten-looking stroke: a random walk, rounded as the ink layer rounds. */
function stroke(r: () => number, points: number): InkStroke {
  let x = 20 + r() * 200;
  let y = 20 + r() * 150;
  const pts: InkPoint[] = [];
  for (let k = 0; k < points; k++) {
    x += (r() - 0.5) * 12;
    y += (r() - 0.5) * 12;
    pts.push([Math.round(x * 10) / 10, Math.round(y * 10) / 10, Math.round((0.3 + r() * 0.6) * 100) / 100]);
  }
  return { color: r() < 0.5 ? "#1f2937" : "#2563eb", size: [2, 4, 8][Math.floor(r() * 3)]!, points: pts };
}

function makeNotes(count: number): Note[] {
  const r = rng(7);
  return Array.from({ length: count }, (_, i) => ({
    id: `n${(1767225600000 + i * 997).toString(36)}${Math.floor(r() * 1e6).toString(36)}`,
    html:
      i % 5 === 0
        ? `<div><b>Meeting ${i}</b></div><ul><li>agenda item ${r().toFixed(4)}</li><li>follow up</li></ul>`
        : `Note ${i}: ${r().toString(36).slice(2)} remember to call back about the ${i % 13} things`,
    checklist: [
      { id: `c${i}a`, text: `task ${i}`, done: r() < 0.5 },
      { id: `c${i}b`, text: "check the numbers", done: false },
    ],
    strokes: [stroke(r, 40), stroke(r, 25)],
    tags: i % 3 === 0 ? ["work"] : ["home", `t${i % 17}`],
    color: (["sun", "peach", "rose", "mint", "sky", "lilac", "slate"] as const)[i % 7]!,
    pinned: i % 9 === 0,
    collapsed: false,
    createdAt: 1767225600000 + i * 60000,
    updatedAt: 1767225600000 + i * 90000,
  }));
}

export function run(count: number): PerfRun {
  // Every note carries two ink strokes (65 points in all), a checklist and
  // text; every fifth has formatted text, which goes through the sanitiser.
  const notes = makeNotes(count);
  const stored = notes.slice(0, count / 10).map((n) => n.id);
  clearTextCaches();

  const t0 = performance.now();
  const bytes = buildExchangeFile(notes);
  const t1 = performance.now();
  const file = readExchangeFile(bytes);
  const t2 = performance.now();
  const plan = planImport(file, stored);
  const t3 = performance.now();
  if (plan.count !== count || plan.renamedCount !== stored.length) throw new Error("bad plan");
  return {
    bytes: bytes.length,
    notesJsonChars: JSON.stringify({ notes }).length,
    exportMs: t1 - t0,
    importMs: t3 - t1,
    readMs: t2 - t1,
    planMs: t3 - t2,
  };
}

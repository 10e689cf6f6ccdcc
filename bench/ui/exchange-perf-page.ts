// Runs inside headless Chromium (bundled by exchange-perf.ts): times the
// export and import of 5000 notes with ink.

import { buildExchangeFile, planImport, readExchangeFile } from "../../ui/exchange/codec";
import { clearTextCaches } from "../../ui/model/html";
import { sampleNote } from "../../ui/exchange/test-support";

export interface PerfRun {
  bytes: number;
  notesJsonChars: number;
  exportMs: number;
  importMs: number;
  readMs: number;
  planMs: number;
}

export function run(count: number): PerfRun {
  // Every note carries two ink strokes (43 points), a checklist and text;
  // every seventh has formatted text, which goes through the sanitiser.
  const notes = Array.from({ length: count }, (_, i) => sampleNote(i, { id: `n-${i}-${Math.random().toString(36).slice(2, 8)}` }));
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

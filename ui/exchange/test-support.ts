// Helpers shared by the exchange tests and benchmarks (not part of the app).

import { zipSync, type ZipOptions } from "fflate";
import type { Note } from "../model";

const enc = new TextEncoder();

/**
 * A ZIP archive of the given entries, in order; string contents are UTF-8,
 * objects are written as JSON. `level` 0 stores the entries.
 */
export function archive(entries: Record<string, string | object | Uint8Array>, level: ZipOptions["level"] = 6): Uint8Array {
  const files: Record<string, [Uint8Array, ZipOptions]> = {};
  for (const [name, v] of Object.entries(entries)) {
    const data = v instanceof Uint8Array ? v : enc.encode(typeof v === "string" ? v : JSON.stringify(v));
    files[name] = [data, { level, mtime: new Date(2026, 0, 1) }];
  }
  return zipSync(files);
}

export const MANIFEST = { format: "paperwick", version: 1, minor: 0, appVersion: "0.1.4", createdAt: 1, kind: "board", noteCount: 1 };

/** A well-formed stored note with every field set. */
export function sampleNote(i: number, extra: Partial<Note> = {}): Note {
  return {
    id: `n${i}`,
    html: i % 7 === 0 ? `<div><b>Bold ${i}</b></div><div>second line &amp; more</div>` : `Note number ${i} ✓ “quoted”`,
    checklist: [
      { id: `c${i}a`, text: `item ${i}`, done: i % 2 === 0 },
      { id: `c${i}b`, text: "  spaced  ", done: false },
    ],
    strokes: [
      {
        color: "#1f2937",
        size: 4,
        points: Array.from({ length: 40 }, (_, k): [number, number, number] => [
          Math.round((10 + k * 3.3) * 10) / 10,
          Math.round((20 + (k % 9) * 1.7) * 10) / 10,
          Math.round((0.05 + (k % 20) * 0.04) * 100) / 100,
        ]),
      },
      {
        color: "#e11d48",
        size: 8,
        points: [
          [1, 2, 0.5],
          [3.5, 4.25, 1],
          [5, 6, 0.05],
        ],
      },
    ],
    tags: i % 3 === 0 ? ["work", "Ünïcode"] : [],
    color: (["sun", "peach", "rose", "mint", "sky", "lilac", "slate"] as const)[i % 7]!,
    pinned: i % 5 === 0,
    collapsed: i % 11 === 0,
    createdAt: 1767225600000 + i,
    updatedAt: 1767225600000 + i * 1000,
    ...extra,
  };
}

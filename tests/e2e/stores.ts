// Large generated stores for the end-to-end tests and the benchmarks, written
// as the program writes "notes.json" itself (members in key order, two-space
// indentation), so the program reads them as its own.
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { many } from "../browser/board-fixtures";

function sortedKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortedKeys);
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const key of Object.keys(value).sort()) out[key] = sortedKeys((value as Record<string, unknown>)[key]);
    return out;
  }
  return value;
}

// Notes that share one strokes array (inkNotes with few variants) have its
// text made once.
const strokesTexts = new WeakMap<object, string>();
const STROKES_MARK = "@@strokes@@";

/** A note's text in written form, as it stands at the top level. */
function elementText(note: unknown): string {
  const strokes = note !== null && typeof note === "object" ? (note as { strokes?: unknown }).strokes : undefined;
  if (!Array.isArray(strokes)) return JSON.stringify(sortedKeys(note), null, 2);
  let text = strokesTexts.get(strokes);
  if (text === undefined) {
    // A member of the note stands one level deep.
    text = JSON.stringify(sortedKeys(strokes), null, 2).replaceAll("\n", "\n  ");
    strokesTexts.set(strokes, text);
  }
  const rest = JSON.stringify(sortedKeys({ ...(note as object), strokes: STROKES_MARK }), null, 2);
  return rest.replace(`"${STROKES_MARK}"`, () => text);
}

/**
 * Writes `notes` as the notes file of data home `home`, a batch at a time (a
 * store of hundreds of megabytes is never one string).
 */
export function writeStore(home: string, notes: Iterable<unknown>): void {
  const dir = join(home, "com.paperwick.app");
  mkdirSync(dir, { recursive: true });
  const fd = openSync(join(dir, "notes.json"), "w");
  try {
    let chunk = '{\n  "notes": [';
    let count = 0;
    for (const note of notes) {
      // An element of the notes array stands two levels deep.
      chunk += (count > 0 ? "," : "") + "\n    " + elementText(note).replaceAll("\n", "\n    ");
      count += 1;
      if (chunk.length > 1 << 20) {
        writeSync(fd, chunk);
        chunk = "";
      }
    }
    chunk += count > 0 ? '\n  ],\n  "version": 1\n}' : '],\n  "version": 1\n}';
    writeSync(fd, chunk);
  } finally {
    closeSync(fd);
  }
}

/** `n` varied text notes (the board's search fixtures). */
export const textNotes = many;

/**
 * `n` ink-heavy notes like a user's drawn notes: a few lines of text and a
 * checklist, and three strokes of 200 points each (about 55 kB a note as
 * stored: 5000 of them make a store of about 274 MB). With `variants` below
 * `n`, notes share that many different drawings (quicker to write; the
 * program then makes fewer thumbnails).
 */
export function* inkNotes(n: number, variants = n, seed = 1): Generator<unknown> {
  let state = seed >>> 0;
  const random = () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 32;
  };
  const r1 = (v: number) => Math.round(v * 10) / 10;
  const drawings: unknown[][] = [];
  for (let i = 0; i < n; i++) {
    if (i >= variants) {
      yield inkNote(i, drawings[i % variants]!);
      continue;
    }
    const strokes = [];
    for (let s = 0; s < 3; s++) {
      let x = random() * 320;
      let y = random() * 320;
      const points: number[][] = [];
      for (let p = 0; p < 200; p++) {
        x += random() * 6 - 3;
        y += random() * 6 - 3;
        points.push([r1(x), r1(y), Math.round((0.05 + random() * 0.95) * 100) / 100]);
      }
      strokes.push({ color: "#1f2937", size: 4, points });
    }
    drawings.push(strokes);
    yield inkNote(i, strokes);
  }
}

function inkNote(i: number, strokes: unknown[]): unknown {
  return {
    id: `ink${i}`,
    html: `<p><b>Sketch ${i}</b> for the weekend</p><p>Remember the <i>good</i> coffee.</p>`,
    checklist: [0, 1, 2, 3].map((c) => ({ id: `c${i}x${c}`, text: `item ${c} of sketch ${i}`, done: c % 2 === 0 })),
    strokes,
    tags: ["ink", `s${i % 20}`],
    color: ["sun", "mint", "sky", "slate"][i % 4],
    pinned: false,
    collapsed: false,
    createdAt: 1765000000000 + i,
    updatedAt: 1765000000000 + i * 7,
  };
}

/** The processes started by `pid`, and theirs, all the way down. */
export function descendants(pid: number): number[] {
  const parents = new Map<number, number[]>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(ppid, [...(parents.get(ppid) ?? []), Number(name)]);
    } catch {
      // gone meanwhile
    }
  }
  const out: number[] = [];
  const walk = (p: number) => {
    for (const c of parents.get(p) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out;
}

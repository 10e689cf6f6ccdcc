// Notes for the board's browser tests, screenshots and benchmark.

import { T0, storedNote, type StoredNote } from "../fixtures/notes";

export type RawNote = StoredNote;

export function note(id: string, fields: Partial<RawNote> = {}): RawNote {
  return storedNote(id, fields);
}

const items = (...texts: string[]) => texts.map((t, i) => ({ id: `c${i}`, text: t.replace(/^x /, ""), done: t.startsWith("x ") }));

/** A dozen varied notes: every colour, one "slate", one pinned, tags, checklists. */
export function dozen(): RawNote[] {
  const at = (h: number) => T0 + h * 3_600_000;
  return [
    note("n-groceries", {
      html: "<div>Groceries</div><div>for the weekend, and something for Sunday brunch</div>",
      checklist: items("x Milk", "Bread", "x Eggs", "Tomatoes", "Basil", "Coffee beans"),
      tags: ["home", "shopping"],
      color: "mint",
      updatedAt: at(5),
    }),
    note("n-standup", {
      html: "<div><b>Standup</b> notes</div><ul><li>Ship the release notes</li><li>Review the layout fix</li></ul>",
      tags: ["work"],
      color: "sky",
      pinned: true,
      updatedAt: at(1),
    }),
    note("n-night", {
      html: "<p>Night shift ideas</p><p>A quiet board for late hours. Dark cards should stay readable.</p>",
      tags: ["ideas"],
      color: "slate",
      updatedAt: at(4),
    }),
    note("n-call", { html: "Call the plumber", color: "peach", updatedAt: at(3) }),
    note("n-books", {
      html: "<div>Books to read</div>",
      checklist: items("x The Long Way Home", "Small Gods", "The Dispossessed"),
      tags: ["reading"],
      color: "lilac",
      updatedAt: at(2),
    }),
    note("n-gift", {
      html: "<div>Birthday gift for Ada</div><div>She mentioned a watercolour set and good paper.</div>",
      tags: ["home", "ideas"],
      color: "rose",
      updatedAt: at(6),
    }),
    note("n-trip", {
      html: "<div>Trip packing</div>",
      checklist: items("Passport", "Chargers", "x Rain jacket", "Snacks"),
      tags: ["travel"],
      updatedAt: at(7),
    }),
    note("n-quote", {
      html: "<div>“Simplicity is prerequisite for reliability.”</div><div>— pinned above the desk since forever, worth keeping in view while planning the next quarter and everything after it.</div>",
      color: "sun",
      updatedAt: at(0.5),
    }),
    note("n-empty", { color: "sky", updatedAt: at(0.2) }),
    note("n-ink", {
      strokes: [
        {
          color: "#1f2a44",
          size: 4,
          points: [
            [10, 10, 0.5],
            [60, 40, 0.5],
            [120, 20, 0.5],
          ],
        },
      ],
      tags: ["sketch"],
      color: "peach",
      updatedAt: at(0.1),
    }),
    note("n-meeting", {
      html: "<div>Meeting with design</div><div>Thursday 14:00, room 3. Bring the sketches.</div>",
      tags: ["work"],
      color: "mint",
      updatedAt: at(8),
    }),
    note("n-long-title", {
      html: "<div>A very long title line that goes on and on to show how the card cuts it</div>",
      tags: ["a-rather-long-tag-name", "another-long-tag", "more"],
      color: "lilac",
      updatedAt: at(0.3),
    }),
  ];
}

/** `n` generated notes with text, some checklists and tags. */
export function many(n: number): RawNote[] {
  const words = ["apple", "river", "stone", "paper", "lamp", "garden", "window", "cloud", "violin", "harbor"];
  const colors = ["sun", "peach", "rose", "mint", "sky", "lilac", "slate"];
  const out: RawNote[] = [];
  for (let i = 0; i < n; i++) {
    const w = (k: number) => words[(i * 7 + k * 3) % words.length]!;
    out.push(
      note(`g${i}`, {
        html: `<div>Note ${i} about ${w(0)}</div><div>Some <b>${w(1)}</b> and ${w(2)} text, with ${w(3)}.</div>`,
        checklist: i % 3 === 0 ? items(`x ${w(4)}`, w(5), w(6)) : [],
        tags: [w(7), `t${i % 25}`],
        color: colors[i % colors.length]!,
        pinned: i % 97 === 0,
        updatedAt: T0 + i * 1000,
      }),
    );
  }
  return out;
}

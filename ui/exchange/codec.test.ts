import { describe, expect, it } from "vitest";
import { unzipSync } from "fflate";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import {
  buildExchangeFile,
  checkImportedNote,
  ExchangeFileError,
  MAX_FILE_BYTES,
  MAX_INFLATED_BYTES,
  MSG,
  planImport,
  readExchangeFile,
  type ExchangeFile,
} from "./codec";
import { archive, MANIFEST, sampleNote } from "./test-support";
import type { Note } from "../model";

const dec = new TextDecoder();

function refusal(bytes: Uint8Array): string {
  try {
    readExchangeFile(bytes);
  } catch (err) {
    expect(err).toBeInstanceOf(ExchangeFileError);
    return (err as Error).message;
  }
  throw new Error("the file was accepted");
}

const ok = { id: "a", html: "hi" };

describe("buildExchangeFile", () => {
  it("writes the manifest with one-space indentation, then the notes compact", () => {
    const notes = [sampleNote(1), sampleNote(2)];
    const bytes = buildExchangeFile(notes, "#work", 1767225600123);
    const files = unzipSync(bytes);
    expect(Object.keys(files)).toEqual(["manifest.json", "notes.json"]);
    expect(dec.decode(files["manifest.json"])).toBe(
      '{\n "format": "paperwick",\n "version": 1,\n "minor": 0,\n "appVersion": "0.1.4",\n' +
        ' "createdAt": 1767225600123,\n "kind": "board",\n "noteCount": 2,\n "title": "#work"\n}',
    );
    const text = dec.decode(files["notes.json"]);
    expect(text).toBe(JSON.stringify({ notes }));
    expect(text.startsWith('{"notes":[{"id":"n1","html":')).toBe(true);
  });

  it("puts the note's members in record order whatever order it came in", () => {
    const n = sampleNote(3);
    const shuffled = Object.fromEntries(Object.entries(n).reverse()) as unknown as Note;
    const text = dec.decode(unzipSync(buildExchangeFile([shuffled]))["notes.json"]);
    expect(Object.keys((JSON.parse(text) as { notes: object[] }).notes[0]!)).toEqual([
      "id",
      "html",
      "checklist",
      "strokes",
      "tags",
      "color",
      "pinned",
      "collapsed",
      "createdAt",
      "updatedAt",
    ]);
  });

  it.each([
    [1, undefined, "note", false],
    [1, "", "note", false],
    [2, "#x", "board", true],
  ])("%i note(s), title %j: kind %s, title written %s", (count, title, kind, hasTitle) => {
    const notes = Array.from({ length: count }, (_, i) => sampleNote(i));
    const { manifest } = readExchangeFile(buildExchangeFile(notes, title));
    expect(manifest.kind).toBe(kind);
    expect(manifest.noteCount).toBe(count);
    expect("title" in manifest).toBe(hasTitle);
  });

  it("refuses an empty list", () => {
    expect(() => buildExchangeFile([])).toThrow(new ExchangeFileError(MSG.noNotesToExport));
  });

  it("gives the same bytes at any moment and in any time zone, apart from createdAt", () => {
    const saved = process.env.TZ;
    try {
      process.env.TZ = "Pacific/Kiritimati";
      const a = buildExchangeFile([sampleNote(1)], undefined, 5);
      process.env.TZ = "America/Los_Angeles";
      const b = buildExchangeFile([sampleNote(1)], undefined, 5);
      expect(b).toEqual(a);
      // Local header of the first entry: time at offset 10, date at 12.
      const view = new DataView(a.buffer, a.byteOffset);
      expect(view.getUint16(10, true)).toBe(0);
      expect(view.getUint16(12, true)).toBe(((2026 - 1980) << 9) | (1 << 5) | 1);
    } finally {
      if (saved === undefined) delete process.env.TZ;
      else process.env.TZ = saved;
    }
  });
});

describe("readExchangeFile", () => {
  it("reads back exactly what was written, 5000 notes with ink", () => {
    const notes = Array.from({ length: 5000 }, (_, i) => sampleNote(i));
    const file = readExchangeFile(buildExchangeFile(notes, undefined, 42));
    expect(file.notes).toEqual(notes);
    expect(file.manifest).toEqual({
      format: "paperwick",
      version: 1,
      minor: 0,
      appVersion: "0.1.4",
      createdAt: 42,
      kind: "board",
      noteCount: 5000,
    });
  }, 60000);

  it("accepts an ArrayBuffer as well as bytes", () => {
    const bytes = buildExchangeFile([sampleNote(1)]);
    const copy = bytes.slice().buffer;
    expect(readExchangeFile(copy).notes).toHaveLength(1);
  });

  const newer = (tail: string) =>
    `This file was made by a newer Paperwick${tail} and uses a format this version can't read. Update Paperwick and try again.`;

  it.each<[string, Record<string, string | object>, string]>([
    ["manifest in a folder", { "export/manifest.json": MANIFEST, "notes.json": { notes: [ok] } }, MSG.noManifest],
    ["no entries that matter", { "readme.txt": "hello" }, MSG.noManifest],
    ["empty manifest", { "manifest.json": "", "notes.json": { notes: [ok] } }, MSG.badManifest],
    ["manifest not JSON", { "manifest.json": "{format: paperwick}" }, MSG.badManifest],
    ["manifest null", { "manifest.json": "null" }, MSG.notPaperwick],
    ["manifest an array", { "manifest.json": '["paperwick"]' }, MSG.notPaperwick],
    ["format in capitals", { "manifest.json": { ...MANIFEST, format: "Paperwick" } }, MSG.notPaperwick],
    ["version as a string", { "manifest.json": { ...MANIFEST, version: "1" } }, MSG.noVersion],
    ["version missing", { "manifest.json": { format: "paperwick" } }, MSG.noVersion],
    ["version 0.5", { "manifest.json": { ...MANIFEST, version: 0.5 } }, MSG.noVersion],
    ["version overflowing to Infinity", { "manifest.json": '{"format":"paperwick","version":1e400}' }, MSG.noVersion],
    [
      "version 2 with a long appVersion",
      { "manifest.json": { format: "paperwick", version: 2, appVersion: "3.0.0-beta.12345678901234" } },
      newer(" (3.0.0-beta.123456789)"),
    ],
    ["version 1.5 without appVersion", { "manifest.json": { format: "paperwick", version: 1.5 } }, newer("")],
    ["appVersion empty", { "manifest.json": { format: "paperwick", version: 2, appVersion: "" } }, newer("")],
    ["appVersion 0", { "manifest.json": { format: "paperwick", version: 2, appVersion: 0 } }, newer("")],
    ["appVersion a number", { "manifest.json": { format: "paperwick", version: 2, appVersion: 7 } }, newer(" (7)")],
    [
      "appVersion an object that cannot become text",
      { "manifest.json": { format: "paperwick", version: 2, appVersion: { toString: 1, valueOf: {} } } },
      newer(""),
    ],
    ["no notes entry", { "manifest.json": MANIFEST }, MSG.noNotesEntry],
    ["notes in a folder", { "manifest.json": MANIFEST, "x/notes.json": { notes: [ok] } }, MSG.noNotesEntry],
    ["notes not JSON", { "manifest.json": MANIFEST, "notes.json": '{"notes":[' }, MSG.badNotes],
    ["notes empty", { "manifest.json": MANIFEST, "notes.json": "" }, MSG.badNotes],
    ["notes a bare array", { "manifest.json": MANIFEST, "notes.json": [ok] }, MSG.noNotesList],
    ["notes member an object", { "manifest.json": MANIFEST, "notes.json": { notes: { 0: ok } } }, MSG.noNotesList],
    ["notes null", { "manifest.json": MANIFEST, "notes.json": "null" }, MSG.noNotesList],
    ["empty notes list", { "manifest.json": MANIFEST, "notes.json": { notes: [] } }, MSG.emptyNotes],
    [
      // The count check comes before any note is looked at.
      "5001 notes, none of them valid",
      { "manifest.json": MANIFEST, "notes.json": { notes: Array.from({ length: 5001 }, () => null) } },
      MSG.tooManyNotes,
    ],
    [
      "a bad third note",
      { "manifest.json": MANIFEST, "notes.json": { notes: [ok, ok, { id: "c", checklist: [{ done: true }] }] } },
      "note 3: a checklist item is not valid.",
    ],
  ])("%s", (_name, entries, message) => {
    expect(refusal(archive(entries))).toBe(message);
  });

  it("checks the manifest before looking for the notes", () => {
    // A newer manifest wins over a broken notes entry.
    const bytes = archive({ "notes.json": "garbage", "manifest.json": { format: "paperwick", version: 2 } });
    expect(refusal(bytes)).toBe(newer(""));
  });

  it("ignores minor, kind, noteCount, createdAt and title, and extra entries", () => {
    const manifest = { format: "paperwick", version: 1, minor: 7, kind: 3, noteCount: "many", createdAt: null, title: [] };
    const bytes = archive({
      "readme.txt": "extra",
      "notes.json": { notes: [ok, { id: "b" }] },
      "manifest.json": manifest,
      "images/": "",
    });
    const file = readExchangeFile(bytes);
    expect(file.manifest).toEqual(manifest);
    expect(file.notes.map((n) => n.id)).toEqual(["a", "b"]);
  });

  it("reads stored entries as well as deflated ones", () => {
    const bytes = archive({ "manifest.json": MANIFEST, "notes.json": { notes: [ok] } }, 0);
    expect(readExchangeFile(bytes).notes[0]!.html).toBe("hi");
  });

  it("examines a file of exactly 50 MiB and refuses one byte more without opening it", () => {
    const build = (pad: number) => archive({ "manifest.json": MANIFEST, "notes.json": { notes: [ok] }, "pad.bin": new Uint8Array(pad) }, 0);
    const overhead = build(0).length;
    const exact = build(MAX_FILE_BYTES - overhead);
    expect(exact.length).toBe(MAX_FILE_BYTES);
    expect(readExchangeFile(exact).notes).toHaveLength(1);
    const over = build(MAX_FILE_BYTES - overhead + 1);
    expect(refusal(over)).toBe(MSG.tooBig);
  }, 60000);

  describe("archives that cannot be opened", () => {
    const good = () => archive({ "manifest.json": MANIFEST, "notes.json": { notes: [ok] } }, 0);
    const firstData = (b: Uint8Array) => 30 + new DataView(b.buffer).getUint16(26, true);
    const centralAt = (b: Uint8Array) => new DataView(b.buffer).getUint32(b.length - 22 + 16, true);

    it.each<[string, () => Uint8Array]>([
      ["no bytes", () => new Uint8Array(0)],
      ["plain text", () => new TextEncoder().encode('{"format":"paperwick","version":1}')],
      ["cut short", () => good().subarray(0, 120)],
      [
        "a damaged entry (CRC-32 mismatch)",
        () => {
          const b = good();
          const at = firstData(b);
          b[at] = b[at]! ^ 0x20;
          return b;
        },
      ],
      [
        "an entry in another compression method (bzip2)",
        () => {
          const b = good();
          const v = new DataView(b.buffer);
          v.setUint16(8, 12, true);
          v.setUint16(centralAt(b) + 10, 12, true);
          return b;
        },
      ],
      [
        "an encrypted entry",
        () => {
          const b = good();
          const v = new DataView(b.buffer);
          v.setUint16(6, 1, true);
          v.setUint16(centralAt(b) + 8, 1, true);
          return b;
        },
      ],
      [
        "a broken DEFLATE stream",
        () => {
          const b = archive({ "manifest.json": MANIFEST, "notes.json": { notes: [ok] } });
          b.fill(0xff, firstData(b), firstData(b) + 4);
          return b;
        },
      ],
    ])("%s", (_name, make) => {
      expect(refusal(make())).toBe(MSG.notOpenable);
    });
  });
});

describe("checkImportedNote", () => {
  const p = (msg: string) => `note 4${msg}`;
  const stroke = { color: "#000", size: 2, points: [[1, 2, 0.5]] };

  it.each<[string, unknown, string]>([
    ["null", null, p(" is not a note.")],
    ["a string", "n1", p(" is not a note.")],
    ["a number", 7, p(" is not a note.")],
    ["an array (no id)", ["n1"], p(" has no id.")],
    ["no id", { html: "x" }, p(" has no id.")],
    ["an empty id", { id: "" }, p(" has no id.")],
    ["a numeric id", { id: 5 }, p(" has no id.")],
    ["html a number", { id: "a", html: 5 }, p(": text is not valid.")],
    ["checklist an object", { id: "a", checklist: {} }, p(": checklist is not valid.")],
    ["checklist item without text", { id: "a", checklist: [{ text: "x" }, { id: "c" }] }, p(": a checklist item is not valid.")],
    ["checklist item null", { id: "a", checklist: [null] }, p(": a checklist item is not valid.")],
    ["checklist item text a number", { id: "a", checklist: [{ text: 3 }] }, p(": a checklist item is not valid.")],
    ["strokes a string", { id: "a", strokes: "ink" }, p(": ink is not valid.")],
    ["stroke without colour", { id: "a", strokes: [{ size: 2, points: [] }] }, p(": an ink stroke is not valid.")],
    ["stroke size a string", { id: "a", strokes: [{ ...stroke, size: "2" }] }, p(": an ink stroke is not valid.")],
    ["stroke points an object", { id: "a", strokes: [{ ...stroke, points: {} }] }, p(": an ink stroke is not valid.")],
    ["stroke an array", { id: "a", strokes: [["#000", 2, []]] }, p(": an ink stroke is not valid.")],
    ["a point of two numbers", { id: "a", strokes: [{ ...stroke, points: [[10, 20]] }] }, p(": an ink point is not valid.")],
    ["a point with a string", { id: "a", strokes: [{ ...stroke, points: [[1, "2", 3]] }] }, p(": an ink point is not valid.")],
    ["a point that is a number", { id: "a", strokes: [{ ...stroke, points: [5] }] }, p(": an ink point is not valid.")],
    ["tags a string", { id: "a", tags: "work" }, p(": tags are not valid.")],
    // The first failing check wins: text before checklist before ink before tags.
    ["several faults", { id: "a", tags: 1, strokes: 1, checklist: 1, html: 1 }, p(": text is not valid.")],
  ])("%s", (_name, value, message) => {
    expect(() => checkImportedNote(value, 3)).toThrow(new ExchangeFileError(message));
  });

  it("repairs what normalisation repairs, and keeps only the drawn part of ink", () => {
    const odd = { color: "#abc", size: 3, points: [[1, 2, 0.5, 99, "extra"]], smooth: true };
    const note = checkImportedNote(
      {
        id: "x",
        color: "blue",
        checklist: [{ text: "", done: "yes" }],
        strokes: [odd, { color: "#000", size: 1, points: [] }],
        tags: ["a", 3, "A"],
        pinned: "false",
        junk: 1,
        html: null,
        createdAt: 5,
      },
      0,
    );
    expect(note).toMatchObject({
      id: "x",
      html: "",
      color: "sun",
      tags: ["a", "A"],
      pinned: true,
      collapsed: false,
      createdAt: 5,
      strokes: [
        { color: "#abc", size: 3, points: [[1, 2, 0.5]] },
        { color: "#000", size: 1, points: [] },
      ],
    });
    expect(note.checklist).toEqual([{ id: expect.stringMatching(/^c/), text: "", done: true }]);
    expect(Object.keys(note)).toHaveLength(10);
    expect(typeof note.updatedAt).toBe("number");
  });

  it("sanitises the text", () => {
    const note = checkImportedNote({ id: "x", html: '<b onclick="x()">Hi</b><script>alert(1)</script><img src=x>' }, 0);
    expect(note.html).toBe("<b>Hi</b>");
  });
});

describe("planImport", () => {
  const file = (...ids: string[]): ExchangeFile => ({
    manifest: {},
    notes: ids.map((id, i) => sampleNote(i, { id })),
  });
  const counter = (...ids: string[]) => {
    let i = 0;
    return () => ids[i++] ?? `fresh${i}`;
  };

  it("keeps free ids and renames only the colliding notes, leaving the rest of each note alone", () => {
    const f = file("a", "b", "c");
    const plan = planImport(f, ["b", "z"], counter("n-new"));
    expect(plan.items.map((i) => [i.note.id, i.renamed])).toEqual([
      ["a", false],
      ["n-new", true],
      ["c", false],
    ]);
    expect(plan.items[1]!.note).toEqual({ ...f.notes[1], id: "n-new" });
    expect(plan.items[0]!.note).toBe(f.notes[0]);
    expect(plan.count).toBe(3);
    expect(plan.renamedCount).toBe(1);
    expect(plan.titles).toEqual(["Bold 0", "Note number 1 ✓ “quoted”", "Note number 2 ✓ “quoted”"]);
  });

  it("renames every note when all ids are stored already", () => {
    const plan = planImport(file("a", "b"), ["a", "b"]);
    expect(plan.renamedCount).toBe(plan.count);
    expect(plan.items.every((i) => i.renamed && !["a", "b"].includes(i.note.id) && i.note.id.startsWith("n"))).toBe(true);
    expect(new Set(plan.items.map((i) => i.note.id)).size).toBe(2);
  });

  it("imports both of two notes sharing an id; only the second is renamed", () => {
    const plan = planImport(file("d", "d"), [], counter("e"));
    expect(plan.items.map((i) => [i.note.id, i.renamed])).toEqual([
      ["d", false],
      ["e", true],
    ]);
  });

  it("counts ids taken earlier in the file, renamed ones included, and skips taken fresh ids", () => {
    // "a" is stored: the maker offers "s" (stored) and then "b", which is still free, so "a" becomes "b";
    // the file's own "b" then collides with it and becomes "x", and the file's "x" becomes "ok".
    const plan = planImport(file("a", "b", "x"), ["a", "s"], counter("s", "b", "x", "ok"));
    expect(plan.items.map((i) => [i.note.id, i.renamed])).toEqual([
      ["b", true],
      ["x", true],
      ["ok", true],
    ]);
  });
});

describe("archives built to exhaust memory", () => {
  const fixture = (name: string) => new Uint8Array(readFileSync(join(process.cwd(), "tests/fixtures/exchange", name)));

  it.each([
    // 37 kB whose 702 directory records share one 1 MiB entry: 700 MiB in all,
    // refused from its records before anything is inflated.
    ["overlap-bomb.paperwick", MSG.tooBig],
    // An entry recorded as 100 bytes that inflates to 64 MiB.
    ["lying-size.paperwick", MSG.notOpenable],
  ])(
    "refuses %s",
    (name, message) => {
      expect(refusal(fixture(name))).toBe(message);
    },
    // The lying entry is inflated in one go before its size is compared.
    30000,
  );

  it("refuses a file declaring more than the bound as too big, before inflating, and never writes one", () => {
    // A sound small file whose notes entry is recorded one byte past the bound.
    const bytes = buildExchangeFile([sampleNote(1)]).slice();
    const view = new DataView(bytes.buffer);
    for (let at = bytes.length - 22; at >= 0; at--) {
      if (view.getUint32(at, true) === 0x02014b50 && new TextDecoder().decode(bytes.subarray(at + 46, at + 56)) === "notes.json") {
        view.setUint32(at + 24, MAX_INFLATED_BYTES + 1, true);
      }
    }
    expect(refusal(bytes)).toBe(MSG.tooBig);
    // The writer stops at the same bound.
    const huge = { ...sampleNote(2), html: "x".repeat(MAX_INFLATED_BYTES) };
    expect(() => buildExchangeFile([huge])).toThrow(MSG.exportTooBig);
  }, 30000);
});

import { afterEach, describe, expect, test, vi } from "vitest";
import { NOTE_COLORS, PALETTE, colorInfo, isDarkColor, makeId, newNote, normalizeNote, type Note } from "./index";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const NOW = Date.UTC(2026, 11, 12, 10, 0, 0);

describe("makeId", () => {
  test("prefix, base-36 time, up to five random digits", () => {
    vi.useFakeTimers({ now: NOW });
    vi.spyOn(Math, "random").mockReturnValue(0.5);
    // 0.5 in base 36 is 0.i
    expect(makeId()).toBe("n" + NOW.toString(36) + "i");
    vi.spyOn(Math, "random").mockReturnValue(0.123456789);
    const id = makeId("c");
    expect(id).toMatch(/^c[0-9a-z]{8}[0-9a-z]{5}$/);
    expect(id.slice(1, 9)).toBe(NOW.toString(36));
  });

  test("a random reading of 0 gives no random part rather than a broken id", () => {
    vi.useFakeTimers({ now: NOW });
    vi.spyOn(Math, "random").mockReturnValue(0);
    expect(makeId("n")).toBe("n" + NOW.toString(36));
  });

  test("ids made in the same millisecond differ", () => {
    const ids = new Set(Array.from({ length: 200 }, () => makeId()));
    expect(ids.size).toBeGreaterThan(195);
  });
});

describe("newNote", () => {
  test("defaults, in record order, one clock reading for both times", () => {
    vi.useFakeTimers({ now: NOW });
    const n = newNote();
    expect(Object.keys(n)).toEqual([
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
    expect(n).toMatchObject({
      html: "",
      checklist: [],
      strokes: [],
      tags: [],
      color: "sun",
      pinned: false,
      collapsed: false,
      createdAt: NOW,
      updatedAt: NOW,
    });
    expect(n.id).toMatch(/^n/);
    expect(newNote().id).not.toBe(n.id);
    expect(newNote().tags).not.toBe(n.tags); // no shared arrays between notes
  });
});

describe("palette", () => {
  test("seven keys in swatch order, each with label, background and edge", () => {
    expect(NOTE_COLORS).toEqual(["sun", "peach", "rose", "mint", "sky", "lilac", "slate"]);
    expect(PALETTE.sun).toEqual({ label: "Sunny", bg: "#fff1a8", edge: "#f2d65c" });
    expect(PALETTE.slate).toEqual({ label: "Night", bg: "#2b3446", edge: "#46526b" });
    for (const key of NOTE_COLORS) expect(colorInfo(key)).toBe(PALETTE[key]);
  });

  test.each([["Sun"], ["blue"], [""], ["toString"], ["__proto__"]])("unknown key %j falls back to the default colour", (key) => {
    expect(colorInfo(key)).toBe(PALETTE.sun);
  });

  test("only slate is dark", () => {
    expect(NOTE_COLORS.filter(isDarkColor)).toEqual(["slate"]);
  });
});

describe("normalizeNote", () => {
  const base = { id: "n1", createdAt: 1, updatedAt: 2 };

  test.each([
    ["null", null],
    ["a number", 5],
    ["a string", "n1"],
    ["an array", [{ id: "n1" }]],
    ["no id", { html: "x" }],
    ["an empty id", { id: "" }],
    ["a numeric id", { id: 7 }],
    ["an id that is an object", { id: { id: "n1" } }],
  ])("rejects %s", (_name, value) => {
    expect(normalizeNote(value)).toBeNull();
  });

  test("a full stored note comes back equal, with exactly the ten fields in order", () => {
    const stored: Note = {
      id: "n1",
      html: "<b>Hi</b> there",
      checklist: [{ id: "c1", text: " keep spaces ", done: true }],
      strokes: [{ color: "#222", size: 4, points: [[1, 2, 0.5]] }],
      tags: ["work"],
      color: "mint",
      pinned: true,
      collapsed: false,
      createdAt: 100,
      updatedAt: 200,
    };
    const shuffled = { extra: 1, ...stored, more: { x: 1 } };
    const n = normalizeNote(shuffled);
    expect(n).toEqual(stored);
    expect(Object.keys(n!)).toEqual(Object.keys(stored));
  });

  test.each([
    ["blue", "sun"],
    ["Sun", "sun"],
    [3, "sun"],
    [undefined, "sun"],
    ["constructor", "sun"],
    ["slate", "slate"],
    ["lilac", "lilac"],
  ])("color %j loads as %j", (color, expected) => {
    expect(normalizeNote({ ...base, color })!.color).toBe(expected);
  });

  test("html is re-sanitised; a non-string becomes empty", () => {
    expect(normalizeNote({ ...base, html: '<img src=x onerror="alert(1)">ok' })!.html).toBe("ok");
    expect(normalizeNote({ ...base, html: 42 })!.html).toBe("");
    expect(normalizeNote({ ...base, html: ["<b>x</b>"] })!.html).toBe("");
  });

  test("checklist elements are filtered and rebuilt", () => {
    vi.useFakeTimers({ now: NOW });
    const n = normalizeNote({
      ...base,
      checklist: [
        null,
        3,
        "text",
        ["a"],
        { id: "x" },
        { id: "c1", text: 5, done: true },
        { id: "c2", text: "", done: "no" },
        { id: "", text: "blank id", done: 0 },
        { text: "no id", done: [] },
        { id: 9, text: "numeric id", extra: true },
      ],
    })!;
    expect(n.checklist.map((c) => [c.text, c.done])).toEqual([
      ["", true],
      ["blank id", false],
      ["no id", true],
      ["numeric id", false],
    ]);
    expect(n.checklist[0]!.id).toBe("c2");
    expect(n.checklist[1]!.id).toBe("");
    expect(n.checklist[2]!.id).toMatch(/^c/);
    expect(n.checklist[3]!.id).toMatch(/^c/);
    expect(n.checklist[2]!.id).not.toBe(n.checklist[3]!.id);
    expect(Object.keys(n.checklist[3]!)).toEqual(["id", "text", "done"]);
    expect(normalizeNote({ ...base, checklist: { 0: { text: "a" } } })!.checklist).toEqual([]);
  });

  test("tags keep only strings, unchanged, duplicates and case included", () => {
    expect(normalizeNote({ ...base, tags: ["Work", "work", 3, null, " x ", "Work"] })!.tags).toEqual(["Work", "work", " x ", "Work"]);
    expect(normalizeNote({ ...base, tags: "work" })!.tags).toEqual([]);
  });

  test.each([
    [undefined, false],
    [null, false],
    [0, false],
    ["", false],
    [false, false],
    ["false", true],
    [1, true],
    [-1, true],
    [[], true],
    [{}, true],
    [true, true],
  ])("pinned and collapsed %j read as %j", (value, expected) => {
    const n = normalizeNote({ ...base, pinned: value, collapsed: value })!;
    expect(n.pinned).toBe(expected);
    expect(n.collapsed).toBe(expected);
  });

  test("missing or non-number times become the time of loading", () => {
    vi.useFakeTimers({ now: NOW });
    expect(normalizeNote({ id: "a" })).toMatchObject({ createdAt: NOW, updatedAt: NOW });
    expect(normalizeNote({ id: "a", createdAt: "5", updatedAt: null })).toMatchObject({
      createdAt: NOW,
      updatedAt: NOW,
    });
    // Not representable in JSON: it would be written back as null.
    expect(normalizeNote({ id: "a", updatedAt: Infinity })!.updatedAt).toBe(NOW);
    expect(normalizeNote({ id: "a", createdAt: -5, updatedAt: 1.5 })).toMatchObject({
      createdAt: -5,
      updatedAt: 1.5,
    });
  });

  test("strokes the ink code could not draw are dropped; good ones keep only what is drawn", () => {
    const good = { color: "#000", size: 2, points: [[1, 2, 0.5]] };
    const extra = { color: "#f00", size: 8, points: [[1, 2, 0.5, 99]], pen: "x" };
    const empty = { color: "#00f", size: 4, points: [] };
    const bad = [
      null,
      "stroke",
      [good],
      { color: 1, size: 2, points: [] },
      { color: "#000", size: "2", points: [] },
      { color: "#000", size: NaN, points: [] },
      { color: "#000", size: 2 },
      { color: "#000", size: 2, points: "1,2,3" },
      { color: "#000", size: 2, points: [[10, 20]] },
      {
        color: "#000",
        size: 2,
        points: [
          [1, 2, 0.5],
          [1, "2", 0.5],
        ],
      },
      { color: "#000", size: 2, points: [null] },
      { color: "#000", size: 2, points: [{ 0: 1, 1: 2, 2: 3, length: 3 }] },
    ];
    const n = normalizeNote({ ...base, strokes: [bad[0], good, ...bad.slice(1), extra, empty] })!;
    expect(n.strokes).toEqual([good, { color: "#f00", size: 8, points: [[1, 2, 0.5]] }, empty]);
    expect(n.strokes[0]).toBe(good);
    // A point that carries a deep value loses it, so the note can always be stored.
    let deep: unknown = 0;
    for (let i = 0; i < 200; i++) deep = [deep];
    const carried = normalizeNote({ ...base, strokes: [{ color: "#000", size: 2, points: [[1, 2, 0.5, deep]] }] })!;
    expect(JSON.stringify(carried.strokes)).toBe('[{"color":"#000","size":2,"points":[[1,2,0.5]]}]');
    expect(normalizeNote({ ...base, strokes: { 0: good } })!.strokes).toEqual([]);
  });

  test.each([
    ["a size of 1e9", { size: 1e9, points: [[10, 20, 0.5]] }, { size: 32, points: [[10, 20, 0.5]] }],
    ["a size of 0 or below", { size: -3, points: [[10, 20, 0.5]] }, { size: 0.5, points: [[10, 20, 0.5]] }],
    ["coordinates far out either way", { size: 4, points: [[1e9, -1e12, 0.5]] }, { size: 4, points: [[20000, -20000, 0.5]] }],
    [
      "a pressure out of its range",
      {
        size: 4,
        points: [
          [1, 1, 1e9],
          [2, 2, 0],
        ],
      },
      {
        size: 4,
        points: [
          [1, 1, 1],
          [2, 2, 0.05],
        ],
      },
    ],
  ])("a stroke with %s is pulled inside the limits", (_name, given, want) => {
    const n = normalizeNote({ ...base, strokes: [{ color: "#000", ...given }] })!;
    expect(n.strokes).toEqual([{ color: "#000", ...want }]);
  });

  test("does not change its input", () => {
    const input = { id: "n1", tags: ["a", 1], checklist: [{ text: "t" }], html: "<i x=1>a</i>" };
    const copy = structuredClone(input);
    normalizeNote(input);
    expect(input).toEqual(copy);
  });
});

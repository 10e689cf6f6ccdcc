import { describe, expect, test } from "vitest";
import { SearchIndex, allTags, formatTags, narrows, noteMatches, parseTags, sortNotes } from "./index";

describe("parseTags", () => {
  test.each([
    ["#Work, home #work ##Idea", ["work", "home", "idea"]],
    ["", []],
    [" , ,# ## ,#", []],
    ["c# #c#", ["c#"]],
    ["a,b\tc\nd\u00a0e", ["a", "b", "c", "d", "e"]],
    ["ÉTÉ İstanbul", ["été", "i̇stanbul"]],
    ["#Ab #aB ab", ["ab"]],
  ])("%j -> %j", (text, expected) => {
    expect(parseTags(text)).toEqual(expected);
  });

  test("what the tag field shows parses back to the same tags", () => {
    const tags = ["work", "c#", "idea"];
    expect(formatTags(tags)).toBe("#work #c# #idea");
    expect(parseTags(formatTags(tags))).toEqual(tags);
  });
});

describe("allTags", () => {
  test("distinct, sorted by code units over all notes", () => {
    expect(allTags([{ tags: ["b", "Work", "a"] }, { tags: [] }, { tags: ["a", "10", "work", "Ä"] }])).toEqual([
      "10",
      "Work",
      "a",
      "b",
      "work",
      "Ä",
    ]);
    expect(allTags([])).toEqual([]);
  });
});

describe("noteMatches", () => {
  const note = (html: string, items: string[] = [], tags: string[] = []) => ({
    html,
    checklist: items.map((text, i) => ({ id: "c" + i, text, done: false })),
    tags,
  });
  const shopping = note("<p>Get bread</p>", ["Milk", "Eggs"], ["home"]);
  const breadOnly = note("bread", [], []);
  const tagged = note("", [], ["work"]);
  const shop = note("", [], ["workshop"]);
  const mention = note("<b>Work</b> stuff", [], []);
  const imported = note("", [], ["Work"]);
  const emptyTag = note("", [], [""]);
  const entity = note("fish &amp; chips<br>line two", [], []);

  test.each([
    ["spaces only", shopping, "   ", null, true],
    ["empty search", shopping, "", null, true],
    ["words across text and checklist", shopping, "milk bread", null, true],
    ["AND: one word missing", breadOnly, "milk bread", null, false],
    ["upper-case search", shopping, "MILK", null, true],
    ["#tag exact", tagged, "#work", null, true],
    ["#tag is not a prefix", shop, "#work", null, false],
    ["plain term in tag", shop, "work", null, true],
    ["plain term in tag exact", tagged, "work", null, true],
    ["plain term in text", mention, "work", null, true],
    ["tag stored upper-case: #term", imported, "#work", null, false],
    ["tag stored upper-case: plain term", imported, "work", null, false],
    ["lone # with non-empty tags", tagged, "#", null, false],
    ["lone # with an empty tag", emptyTag, "#", null, true],
    ["decoded entity", entity, "&", null, true],
    ["term does not span lines", entity, "chipsline", null, false],
    ["term does not span text and checklist", shopping, "breadmilk", null, false],
    ["markup is not searched", mention, "<b>", null, false],
    ["selected tag present", tagged, "", "work", true],
    ["selected tag absent", shopping, "", "work", false],
    ["selected tag absent whatever the search", shopping, "milk", "work", false],
    ["selected tag compared exactly", imported, "", "work", false],
    ["selected empty tag", emptyTag, "", "", true],
    ["no tag selected (undefined)", shopping, "eggs", undefined, true],
    ["checklist match", shopping, "eg", null, true],
  ] as const)("%s", (_name, n, search, tag, expected) => {
    expect(noteMatches(n, search, tag)).toBe(expected);
    expect(new SearchIndex([n]).match(search, tag)).toEqual(expected ? [0] : []);
  });

  test("a changed note is matched on its new text", () => {
    const n = note("<p>alpha</p>");
    expect(noteMatches(n, "alpha")).toBe(true);
    n.html = "<p>beta</p>";
    expect(noteMatches(n, "alpha")).toBe(false);
    expect(noteMatches(n, "beta")).toBe(true);
    n.checklist = [{ id: "c1", text: "Gamma", done: false }];
    expect(noteMatches(n, "gamma")).toBe(true);
    n.checklist = [];
    expect(noteMatches(n, "gamma")).toBe(false);
  });

  test("a term is not found across the text and an item, or two items", () => {
    const n = {
      ...note("<p>ab</p>"),
      checklist: [
        { id: "c1", text: "cd", done: false },
        { id: "c2", text: "ef", done: true },
      ],
    };
    expect(noteMatches(n, "cd")).toBe(true);
    expect(noteMatches(n, "bc")).toBe(false);
    expect(noteMatches(n, "de")).toBe(false);
  });
});

describe("SearchIndex", () => {
  // Notes and searches drawn from a few pieces, so that many searches match
  // some notes and not others.
  const words = ["apple", "Ap", "river", "rive", "c#", "#x", "x", "", "stone"];
  const pick = (i: number, k: number) => words[(i * 7 + k * 3) % words.length]!;
  const notes = Array.from({ length: 60 }, (_, i) => ({
    html: i % 5 === 0 ? `<p>${pick(i, 0)}</p><p>${pick(i, 1)} &amp; more</p>` : `${pick(i, 2)} ${pick(i, 3)}`,
    checklist: i % 3 === 0 ? [{ id: "c", text: pick(i, 4).toUpperCase(), done: false }] : [],
    tags: i % 4 === 0 ? [] : [pick(i, 5).replace("#", ""), pick(i, 6)],
  }));
  const searches = ["", "a", "ap", "app", "apple", "APPLE r", "river", "rive", "x", "#x", "#", "c#", "#c#", "& m", "e s", "zzz"];
  const tags = [null, "x", "stone", "Ap", "nothing"];

  test("finds what noteMatches accepts, in order, warmed or not, whole or within what a narrower search found", () => {
    for (const warmed of [false, true]) {
      const index = new SearchIndex(notes);
      if (warmed) while (!index.warm(performance.now() + 1));
      for (const tag of tags) {
        for (const search of searches) {
          const expected = notes.flatMap((n, i) => (noteMatches(n, search, tag) ? [i] : []));
          expect(index.match(search, tag), `${JSON.stringify(search)} tag ${tag}`).toEqual(expected);
          for (const before of searches) {
            if (!narrows(before, search)) continue;
            expect(index.match(search, tag, index.match(before, tag))).toEqual(expected);
          }
        }
      }
    }
  });

  test("warms a little at a time, in order", () => {
    const index = new SearchIndex(notes);
    expect(index.warm(-1)).toBe(false); // past its time at once: makes one step's worth
    let rounds = 1;
    while (!index.warm(-1)) rounds++;
    expect(rounds).toBeGreaterThan(1);
    expect(index.warm(-1)).toBe(true);
  });
});

describe("narrows", () => {
  const cases: [string, string, boolean][] = [
    ["", "a", true],
    ["a", "ap", true],
    ["ap", "Apple", true],
    ["ap", "x apple", true],
    ["ap ri", "river apt", true],
    ["ap", "a", false],
    ["ap", "", false],
    ["ap", "#ap", false],
    ["#t", "#t1", false],
    ["#t", "#t x", true],
    ["#t x", "#t", false],
  ];
  const notes = [
    { html: "<p>Apple river</p>", checklist: [], tags: ["t"] },
    { html: "<p>apt</p>", checklist: [{ id: "c", text: "River", done: false }], tags: ["t1", "ap"] },
    { html: "", checklist: [], tags: ["x"] },
  ];
  test.each(cases)("%j then %j: %s", (before, after, expected) => {
    expect(narrows(before, after)).toBe(expected);
    // What it promises: nothing found by the second was missed by the first.
    if (expected) for (const n of notes) if (noteMatches(n, after)) expect(noteMatches(n, before)).toBe(true);
  });
});

describe("sortNotes", () => {
  test("pinned first, newer first, stable for ties, input untouched", () => {
    const list = [
      { id: "old-pinned", pinned: true, updatedAt: 10 },
      { id: "tie-1", pinned: false, updatedAt: 5 },
      { id: "new-unpinned", pinned: false, updatedAt: 30 },
      { id: "new-pinned", pinned: true, updatedAt: 20 },
      { id: "tie-2", pinned: false, updatedAt: 5 },
      { id: "tie-3", pinned: false, updatedAt: 5 },
    ];
    const before = list.map((n) => n.id);
    const sorted = sortNotes(list);
    expect(sorted.map((n) => n.id)).toEqual(["new-pinned", "old-pinned", "new-unpinned", "tie-1", "tie-2", "tie-3"]);
    expect(list.map((n) => n.id)).toEqual(before);
    expect(sorted).not.toBe(list);
  });
});

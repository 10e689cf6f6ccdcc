import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// A stand-in for the host bridge: commands go to `host.invoke`, event
// listeners are kept in `host.listeners`, and `host.gate` can hold back the
// completion of a listener's registration.
const host = vi.hoisted(() => ({
  present: false,
  invoke: null as unknown as import("vitest").Mock,
  listeners: new Map<string, Set<(p: unknown) => void>>(),
  gate: null as Promise<void> | null,
  available: [] as unknown[],
  primary: null as unknown,
}));

vi.mock("../shell/bridge", () => ({
  hasHost: () => host.present,
  invoke: (name: string, args?: unknown) => host.invoke(name, args),
  listen: (event: string, fn: (p: unknown) => void) => {
    let set = host.listeners.get(event);
    if (!set) host.listeners.set(event, (set = new Set()));
    set.add(fn);
    return () => set.delete(fn);
  },
  monitors: {
    available: async () => host.available,
    primary: async () => host.primary,
  },
}));

import * as storage from "./index";
import * as light from "./cards";
import { storedNote } from "../../tests/fixtures/notes";

const note = (id: string, extra: Record<string, unknown> = {}) => storedNote(id, { createdAt: 1, updatedAt: 1, ...extra });
type N = Parameters<typeof storage.saveNote>[0];

function emit(event: string, payload: unknown) {
  for (const fn of host.listeners.get(event) ?? []) fn(payload);
}

beforeEach(() => {
  localStorage.clear();
  host.present = false;
  host.invoke = vi.fn(async () => null);
  host.listeners.clear();
  host.gate = null;
  host.available = [];
  host.primary = null;
});
afterEach(() => vi.restoreAllMocks());

describe("without the host", () => {
  it.each([
    ["missing key", null],
    ["text that is not JSON", "{oops"],
    ["an object instead of an array", '{"id":"a"}'],
    ["an empty array", "[]"],
  ])("lists no notes for %s", async (_, stored) => {
    if (stored !== null) localStorage.setItem(storage.NOTES_KEY, stored);
    expect(await storage.listNotes()).toEqual([]);
  });

  it("normalises listed notes, skips rejected ones and keeps them in the store", async () => {
    const raw = [note("b", { color: "Blue" }), { id: "" }, 7, note("a", { pinned: "false" })];
    localStorage.setItem(storage.NOTES_KEY, JSON.stringify(raw));
    const listed = await storage.listNotes();
    expect(listed.map((n) => [n.id, n.color, n.pinned])).toEqual([
      ["b", "sun", false],
      ["a", "sun", true],
    ]);
    await storage.saveNote(note("c") as N);
    const stored = JSON.parse(localStorage.getItem(storage.NOTES_KEY)!);
    expect(stored.slice(0, 4)).toEqual(raw);
  });

  it("moves a saved note to the end, replacing every copy, and announces the change", async () => {
    localStorage.setItem(storage.NOTES_KEY, JSON.stringify([note("a"), note("b"), note("a", { html: "old" })]));
    const heard = vi.fn();
    const stop = storage.onNotesChanged(heard);
    await storage.saveNote(note("a", { html: "new" }) as N);
    expect((await storage.listNotes()).map((n) => [n.id, n.html])).toEqual([
      ["b", ""],
      ["a", "new"],
    ]);
    expect(heard).toHaveBeenCalledWith("");
    await storage.deleteNote("b");
    expect((await storage.listNotes()).map((n) => n.id)).toEqual(["a"]);
    expect(heard).toHaveBeenCalledTimes(2);
    stop();
    await storage.deleteNote("a");
    expect(heard).toHaveBeenCalledTimes(2);
  });

  it("saves a batch as one change, as saving its notes one by one would, and reads one note", async () => {
    localStorage.setItem(storage.NOTES_KEY, JSON.stringify([note("a"), note("b"), note("a", { html: "old" })]));
    const heard = vi.fn();
    const stop = storage.onNoteIdsChanged(heard);
    await storage.saveNotes([note("a", { html: "new" }), note("c"), note("b", { html: "b2" })] as N[]);
    expect((await storage.listNotes()).map((n) => [n.id, n.html])).toEqual([
      ["a", "new"],
      ["c", ""],
      ["b", "b2"],
    ]);
    expect(heard.mock.calls).toEqual([["", null]]);
    stop();
    expect((await storage.getNote("c"))?.id).toBe("c");
    expect(await storage.getNote("zz")).toBeNull();
  });

  it("keeps an unreadable note list aside before the next save replaces it", async () => {
    localStorage.setItem(storage.NOTES_KEY, "[{broken");
    await storage.saveNote(note("a") as N);
    expect(localStorage.getItem(storage.NOTES_BACKUP_KEY)).toBe("[{broken");
    expect((await storage.listNotes()).map((n) => n.id)).toEqual(["a"]);
  });

  it("fails a save with a clear message and leaves the store as it was when storage is full", async () => {
    localStorage.setItem(storage.NOTES_KEY, JSON.stringify([note("a")]));
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    const heard = vi.fn();
    storage.onNotesChanged(heard);
    await expect(storage.saveNote(note("b") as N)).rejects.toThrow("Browser storage is full; the change was not saved.");
    vi.restoreAllMocks();
    expect((await storage.listNotes()).map((n) => n.id)).toEqual(["a"]);
    expect(heard).not.toHaveBeenCalled();
  });

  it("hears other pages' changes through the storage event for the notes key only", () => {
    const heard = vi.fn();
    const stop = storage.onNotesChanged(heard);
    window.dispatchEvent(new StorageEvent("storage", { key: storage.LAYOUT_KEY }));
    expect(heard).not.toHaveBeenCalled();
    window.dispatchEvent(new StorageEvent("storage", { key: storage.NOTES_KEY }));
    expect(heard).toHaveBeenCalledWith("");
    stop();
    window.dispatchEvent(new StorageEvent("storage", { key: storage.NOTES_KEY }));
    expect(heard).toHaveBeenCalledTimes(1);
  });

  it("reads the layout through the cleaning rules; unreadable text gives an empty layout", async () => {
    expect(await storage.readLayout()).toEqual({});
    localStorage.setItem(storage.LAYOUT_KEY, "not json");
    expect(await storage.readLayout()).toEqual({});
    localStorage.setItem(
      storage.LAYOUT_KEY,
      JSON.stringify({ a: { x: 10.5, y: 0, w: 300, h: 200, open: 1 }, b: { x: 0, y: "5", w: 1, h: 1 } }),
    );
    expect(await storage.readLayout()).toEqual({ a: { x: 11, y: 0, w: 300, h: 200, open: true } });
  });

  it("opens note windows as named browser windows and reports no work areas", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await storage.openNoteWindow(note("a b&c") as N);
    await storage.openNoteWindowAt(note("x") as N, { x: 1, y: 2, w: 300, h: 200 });
    expect(open.mock.calls).toEqual([
      ["?note=a%20b%26c", "note-a b&c", "width=320,height=340"],
      ["?note=x", "note-x", "width=320,height=340"],
    ]);
    expect(await storage.listWorkAreas()).toEqual([]);
    expect(host.invoke).not.toHaveBeenCalled();
  });
});

describe("with the host", () => {
  beforeEach(() => {
    host.present = true;
  });

  it("sends saves with this window's token and deletes and opens with the note's flags", async () => {
    expect(storage.sourceToken).toMatch(/^[0-9a-z]+$/);
    const n = note("a", { pinned: true }) as N;
    await storage.saveNote(n);
    await storage.deleteNote("a");
    await storage.openNoteWindow(n);
    await storage.openNoteWindowAt(n);
    await storage.openNoteWindowAt(n, { x: -1500, y: 200, w: 300, h: 260 });
    await storage.writeLayoutEntry("a", { x: 1, y: 2, w: 3, h: 4 }, false);
    expect(host.invoke.mock.calls).toEqual([
      ["save_note", { note: n, source: storage.sourceToken }],
      ["delete_note", { id: "a" }],
      ["open_note_window", { id: "a", alwaysOnTop: true }],
      ["open_note_window", { id: "a", alwaysOnTop: true }],
      ["open_note_window", { id: "a", alwaysOnTop: true, geo: { x: -1500, y: 200, w: 300, h: 260 } }],
      ["set_layout_entry", { id: "a", entry: { x: 1, y: 2, w: 3, h: 4, open: false } }],
    ]);
    expect("geo" in (host.invoke.mock.calls[3]![1] as object)).toBe(false);
  });

  it("normalises the host's list and passes host failures through unchanged", async () => {
    host.invoke.mockResolvedValueOnce([note("a"), { id: 3 }, note("b")]);
    expect((await storage.listNotes()).map((n) => n.id)).toEqual(["a", "b"]);
    host.invoke.mockRejectedValueOnce(new Error("poisoned lock: another task failed inside"));
    await expect(storage.listNotes()).rejects.toThrow("poisoned lock: another task failed inside");
    host.invoke.mockRejectedValueOnce(new Error("note has no id"));
    await expect(storage.saveNote(note("a") as N)).rejects.toThrow("note has no id");
    host.invoke.mockResolvedValueOnce({ a: { x: 0, y: 0, w: 0, h: 5 }, b: { x: 1, y: 1, w: 9, h: 9 } });
    expect(await storage.readLayout()).toEqual({ b: { x: 1, y: 1, w: 9, h: 9, open: false } });
    expect(localStorage.length).toBe(0);
  });

  it("passes the notice's token on, the empty string when it has none", async () => {
    const heard = vi.fn();
    const stop = storage.onNotesChanged(heard);
    await Promise.resolve();
    await Promise.resolve();
    emit("notes-changed", "tok1");
    emit("notes-changed", null);
    expect(heard.mock.calls).toEqual([["tok1"], [""]]);
    stop();
    emit("notes-changed", "tok2");
    expect(heard).toHaveBeenCalledTimes(2);
    expect(host.listeners.get("notes-changed")?.size).toBe(0);
  });

  it("sends batches and single reads to the host and passes on the ids of each change", async () => {
    const batch = [note("a"), note("b")] as N[];
    await storage.saveNotes(batch);
    host.invoke.mockResolvedValueOnce(note("a", { html: "x" }));
    expect((await storage.getNote("a"))?.html).toBe("x");
    host.invoke.mockResolvedValueOnce(null);
    expect(await storage.getNote("gone")).toBeNull();
    expect(host.invoke.mock.calls).toEqual([
      ["save_notes", { notes: batch, source: storage.sourceToken }],
      ["get_note", { id: "a" }],
      ["get_note", { id: "gone" }],
    ]);
    const heard = vi.fn();
    const stop = storage.onNoteIdsChanged(heard);
    await Promise.resolve();
    await Promise.resolve();
    emit("notes-changed-ids", { source: "tok", ids: ["a", 3, "b"] });
    emit("notes-changed-ids", { ids: "a" });
    emit("notes-changed-ids", null);
    expect(heard.mock.calls).toEqual([
      ["tok", ["a", "b"]],
      ["", null],
      ["", null],
    ]);
    stop();
    expect(host.listeners.get("notes-changed-ids")?.size).toBe(0);
  });

  it("removes a listener unsubscribed before its registration completed", async () => {
    let release = () => {};
    host.gate = new Promise<void>((ok) => (release = ok));
    const heard = vi.fn();
    storage.onNotesChanged(heard)();
    release();
    await new Promise((ok) => setTimeout(ok, 0));
    expect(host.listeners.get("notes-changed")?.size ?? 0).toBe(0);
    emit("notes-changed", "x");
    expect(heard).not.toHaveBeenCalled();
  });

  const mon = (name: string, x: number, work?: [number, number, number, number]) => ({
    name,
    x,
    y: 0,
    width: 1920,
    height: 1080,
    scaleFactor: 1,
    ...(work ? { workArea: { x: work[0], y: work[1], width: work[2], height: work[3] } } : {}),
  });

  it.each([
    {
      what: "the primary listed second moves to the front",
      all: [mon("B", 1920, [1920, 0, 1920, 1040]), mon("A", 0, [0, 32, 1920, 1048])],
      primary: mon("A", 0, [0, 32, 1920, 1048]),
      want: [
        { x: 0, y: 32, w: 1920, h: 1048 },
        { x: 1920, y: 0, w: 1920, h: 1040 },
      ],
    },
    {
      what: "a monitor without a work area gives its whole rectangle; no primary keeps the order",
      all: [mon("B", 1920), mon("A", 0)],
      primary: null,
      want: [
        { x: 1920, y: 0, w: 1920, h: 1080 },
        { x: 0, y: 0, w: 1920, h: 1080 },
      ],
    },
    {
      what: "a primary matching no area keeps the order",
      all: [mon("B", 1920), mon("A", 0)],
      primary: mon("C", 5000),
      want: [
        { x: 1920, y: 0, w: 1920, h: 1080 },
        { x: 0, y: 0, w: 1920, h: 1080 },
      ],
    },
  ])("lists work areas: $what", async ({ all, primary, want }) => {
    host.available = all;
    host.primary = primary;
    expect(await storage.listWorkAreas()).toEqual(want);
  });
});

describe("the board's light list", () => {
  it("with the host, takes the cards, keeps a thumbnail only as text, marks one to fetch only by true, drops what normalisation rejects", async () => {
    host.present = true;
    host.invoke = vi.fn(async () => [
      { note: note("a"), ink: '{"scale":1,"strokes":[]}' },
      { note: note("b"), ink: null },
      { note: note("c"), ink: { scale: 1 } },
      { note: { html: "no id" }, ink: "{}" },
      7,
      { note: note("d"), inked: true },
      { note: note("e"), inked: "yes" },
      { note: note("f"), inked: 1 },
      { note: note("g"), ink: "{}", inked: true }, // the text is at hand: nothing to fetch
      { note: note("h"), ink: "", inked: true },
    ]);
    const cards = await light.listCards();
    expect(host.invoke).toHaveBeenCalledWith("list_cards", { thumbnails: false });
    expect(cards.map((c) => [c.id, c.ink, c.inked, c.strokes])).toEqual([
      ["a", '{"scale":1,"strokes":[]}', undefined, []],
      ["b", undefined, undefined, []],
      ["c", undefined, undefined, []],
      ["d", undefined, true, []],
      ["e", undefined, undefined, []],
      ["f", undefined, undefined, []],
      ["g", "{}", undefined, []],
      ["h", undefined, true, []],
    ]);
    host.invoke = vi.fn(async () => [{ note: note("d"), inked: true }]);
    expect((await light.cardsOf(["d"])).map((c) => [c.id, c.inked])).toEqual([["d", true]]);
    expect(host.invoke).toHaveBeenCalledWith("get_cards", { ids: ["d"], thumbnails: false });
    host.invoke = vi.fn(async () => ({ not: "a list" }));
    await expect(light.listCards()).rejects.toThrow("The note list could not be read.");
  });

  it("with a first screenful, shows it in board order before making the rest, and keeps its cards in the whole list", async () => {
    host.present = true;
    const answer = [
      { note: note("old", { updatedAt: 10, tags: ["b", 3] }), ink: null },
      { note: note("pinned-old", { pinned: 1, updatedAt: 5 }), ink: null },
      { note: { id: "", updatedAt: 99, tags: ["never"] }, ink: null }, // no usable id: not a card
      { note: [{ id: "array" }], ink: null },
      "junk",
      { note: note("new", { updatedAt: 30, tags: ["a", "b"] }), ink: "{}" },
      { note: note("tie-first", { updatedAt: 20 }), ink: null },
      { note: note("tie-second", { updatedAt: 20, tags: ["c"] }), ink: null },
      { note: note("no-time", { updatedAt: "soon" }), ink: null }, // normalised to now: newest
      { note: note("pinned-new", { pinned: true, updatedAt: 1 }), ink: null },
    ];
    host.invoke = vi.fn(async () => answer);
    const firsts: light.FirstCards[] = [];
    const cards = await light.listCards({ count: 5, show: (f) => firsts.push(f) });
    expect(firsts).toHaveLength(1);
    const [first] = firsts;
    expect(first!.cards.map((c) => c.id)).toEqual(["pinned-old", "pinned-new", "no-time", "new", "tie-first"]);
    expect(first!.total).toBe(7);
    expect(first!.tags).toEqual(["a", "b", "c"]);
    // The whole list is what a reading in one step gives, with the same card objects.
    expect(cards.map((c) => c.id)).toEqual(["old", "pinned-old", "new", "tie-first", "tie-second", "no-time", "pinned-new"]);
    for (const card of first!.cards) expect(cards).toContain(card);
    expect(cards.find((c) => c.id === "new")!.ink).toBe("{}");
    const oneStep = await light.listCards();
    expect(oneStep).toEqual(cards.map((c) => (c.id === "no-time" ? { ...c, updatedAt: expect.any(Number) } : c)));
    // A list that fits the first screen is made in one step.
    host.invoke = vi.fn(async () => answer.slice(0, 3));
    await light.listCards({ count: 5, show: (f) => firsts.push(f) });
    expect(firsts).toHaveLength(1);
  });

  it("a reading asked for ahead is the one the next listing takes, failure included", async () => {
    host.present = true;
    host.invoke = vi.fn(async () => [{ note: note("a"), ink: null }]);
    light.askCards();
    light.askCards(); // one reading, however often asked
    expect(host.invoke).toHaveBeenCalledTimes(1);
    expect((await light.listCards()).map((c) => c.id)).toEqual(["a"]);
    await light.listCards(); // the next one asks again
    expect(host.invoke).toHaveBeenCalledTimes(2);
    host.invoke = vi.fn(async () => {
      throw new Error("disk gone");
    });
    light.askCards();
    await new Promise((r) => setTimeout(r, 0)); // failed before anyone waits: not unhandled
    await expect(light.listCards()).rejects.toThrow("disk gone");
  });

  it("without the host, the notes keep their own strokes", async () => {
    const stroke = { color: "#1d2433", size: 4, points: [[1, 2, 0.5]] };
    localStorage.setItem(storage.NOTES_KEY, JSON.stringify([note("a", { strokes: [stroke] })]));
    const [card] = await light.listCards();
    expect(card!.ink).toBeUndefined();
    expect(card!.strokes).toEqual([stroke]);
  });

  it("reads the whole notes behind cards from the store, in the cards' order, leaving out deleted ones", async () => {
    const stroke = { color: "#1d2433", size: 4, points: [[1, 2, 0.5]] };
    host.present = true;
    host.invoke = vi.fn(async () => [note("a", { strokes: [stroke] }), note("b"), note("c")]);
    const whole = await light.wholeNotes([{ id: "c" }, { id: "gone" }, { id: "a" }]);
    expect(host.invoke).toHaveBeenCalledWith("list_notes", undefined);
    expect(whole.map((n) => [n.id, n.strokes.length])).toEqual([
      ["c", 0],
      ["a", 1],
    ]);
  });
});

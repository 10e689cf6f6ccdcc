// The board's cards inside the program come without their ink thumbnails;
// the cards drawn fetch theirs, together, and draw them when they come.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostError, startHarness, type Harness, type HostAnswers, type OpenedPage } from "./harness";
import { note, type RawNote } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** A line across the thumbnail at height y (drawn at full scale: it fits 200 by 70). */
const line = (y: number) => ({
  color: "#1d2433",
  size: 4,
  points: [
    [10, y, 0.5],
    [100, y, 0.5],
  ],
});
const HIGH = 10;
const LOW = 55;
/** The thumbnail text the host makes for strokes that fit at full scale. */
const thumb = (y: number) => JSON.stringify({ scale: 1, strokes: [line(y)] });

const inked = (id: string, y: number, fields: Partial<RawNote> = {}) => note(id, { html: id.toUpperCase(), strokes: [line(y)], ...fields });
/** The height of the line of a note made by `inked`. */
const lineOf = (n: RawNote) => (n.strokes[0] as ReturnType<typeof line>).points[0]![1]!;

async function board(answers: HostAnswers): Promise<OpenedPage> {
  const p = await h.open({ host: { get_layout: {}, monitors_available: [], ...answers } });
  await p.page.waitForSelector(".board-footer");
  return p;
}

/** A host answer held until the test lets it go. */
function gate() {
  let open = () => {};
  let shut = new Promise<void>((ok) => (open = ok));
  return {
    wait: () => shut,
    open: () => open(),
    close: () => {
      shut = new Promise<void>((ok) => (open = ok));
    },
  };
}

const canvas = (p: OpenedPage, id: string) => p.page.locator(`[data-note-id="${id}"] canvas.ink-thumbnail`);

/** Whether the card's thumbnail has ink at (x, y) of its 200 by 70 drawing. */
const inkAt = (p: OpenedPage, id: string, y: number) =>
  canvas(p, id).evaluate((c, y) => {
    const el = c as HTMLCanvasElement;
    const d = el.width / 200;
    return el.getContext("2d")!.getImageData(Math.round(50 * d), Math.round(y * d), 1, 1).data[3]! > 100;
  }, y);

const askedIds = (p: OpenedPage) => p.callsTo("get_thumbnails").map((c) => [...(c.args.ids as string[])].sort());

describe("ink thumbnails on the board", () => {
  it("draws the cards at once and their thumbnails when the one call for them answers, keeping each card's height", async () => {
    const held = gate();
    const notes = [inked("a", HIGH), note("plain", { html: "Plain" }), inked("b", LOW), inked("c", HIGH)];
    const p = await board({
      list_notes: notes,
      get_thumbnails: async (args) => {
        await held.wait();
        const ids = args.ids as string[];
        return Object.fromEntries(notes.filter((n) => ids.includes(n.id) && n.strokes.length > 0).map((n) => [n.id, thumb(lineOf(n))]));
      },
    });
    await p.page.locator('[data-note-id="c"]').waitFor();
    expect(p.callsTo("list_cards").map((c) => c.args)).toEqual([{ thumbnails: false }]);
    // Waiting for the thumbnails: the place is there, empty.
    await p.waitForCall("get_thumbnails");
    expect(await p.page.locator('[data-note-id="plain"] canvas').count()).toBe(0);
    const heights = await p.page.locator(".card").evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().height));
    const box = await canvas(p, "a").evaluate((c) => c.getBoundingClientRect());
    expect(box.height / box.width).toBeCloseTo(70 / 200, 2);
    expect(await inkAt(p, "a", HIGH)).toBe(false);
    expect(await p.page.evaluate(() => performance.getEntriesByName("paperwick:first-thumbnails").length)).toBe(0);

    held.open();
    await expect.poll(() => inkAt(p, "a", HIGH)).toBe(true);
    await expect.poll(() => inkAt(p, "b", LOW)).toBe(true);
    expect(await inkAt(p, "b", HIGH)).toBe(false);
    await expect.poll(() => inkAt(p, "c", HIGH)).toBe(true);
    expect(await p.page.locator(".card").evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().height))).toEqual(heights);
    // One call for every card on screen.
    expect(askedIds(p)).toEqual([["a", "b", "c"]]);
    await expect.poll(() => p.page.evaluate(() => performance.getEntriesByName("paperwick:first-thumbnails").length)).toBe(1);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("on a long list asks only for the cards drawn, first those of the first screen, then those scrolled to", async () => {
    const notes = Array.from({ length: 400 }, (_, i) => inked(`m${i}`, i % 2 ? HIGH : LOW, { updatedAt: 1_000_000 - i }));
    const p = await board({ list_notes: notes });
    await expect.poll(() => p.page.evaluate(() => performance.getEntriesByName("paperwick:first-thumbnails").length)).toBe(1);
    expect(await inkAt(p, "m0", LOW)).toBe(true);
    const first = askedIds(p).flat();
    expect(first).toContain("m0");
    expect(first.length).toBeLessThan(60);
    const grid = p.page.locator(".grid-scroll");
    await expect
      .poll(async () => {
        await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
        return p.page.locator('[data-note-id="m399"]').isVisible();
      })
      .toBe(true);
    await expect.poll(() => inkAt(p, "m399", HIGH)).toBe(true);
    const all = askedIds(p).flat();
    expect(all.length).toBeLessThan(150);
    expect(new Set(all).size).toBe(all.length);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("draws thumbnails the host put in the cards (a host that ignores the flag) without asking", async () => {
    const p = await board({
      list_notes: [],
      list_cards: [
        { note: note("a"), ink: thumb(HIGH) },
        { note: note("b"), ink: null },
      ],
    });
    await expect.poll(() => inkAt(p, "a", HIGH)).toBe(true);
    expect(await p.page.locator('[data-note-id="b"] canvas').count()).toBe(0);
    await p.page.waitForTimeout(200);
    expect(p.callsTo("get_thumbnails")).toEqual([]);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it.each([
    { what: "with a new stamp", stamp: 2000 },
    { what: "under the same stamp", stamp: 1000 },
  ])("a card changed $what fetches its new thumbnail and never shows the old one", async ({ stamp }) => {
    let list = [inked("a", HIGH, { updatedAt: 1000 }), inked("b", HIGH, { updatedAt: 500 })];
    const held = gate();
    held.open();
    const p = await board({
      list_notes: () => list,
      get_thumbnails: async (args) => {
        const answer = Object.fromEntries(list.filter((n) => (args.ids as string[]).includes(n.id)).map((n) => [n.id, thumb(lineOf(n))]));
        await held.wait();
        return answer;
      },
    });
    await expect.poll(() => inkAt(p, "a", HIGH)).toBe(true);
    await expect.poll(() => inkAt(p, "b", HIGH)).toBe(true);
    held.close();
    list = [inked("a", LOW, { updatedAt: stamp }), list[1]!];
    await p.deliver("notes-changed", "other");
    await p.deliver("notes-changed-ids", { source: "other", ids: ["a"] });
    await expect.poll(() => askedIds(p).length).toBe(2);
    expect(askedIds(p)[1]).toEqual(["a"]);
    // The new card is drawn, its thumbnail on its way: the old ink is gone.
    expect(await inkAt(p, "a", HIGH)).toBe(false);
    expect(await inkAt(p, "b", HIGH)).toBe(true);
    held.open();
    await expect.poll(() => inkAt(p, "a", LOW)).toBe(true);
    expect(await inkAt(p, "a", HIGH)).toBe(false);
    // A whole new listing keeps the thumbnails of notes that did not change.
    await p.deliver("notes-changed", "");
    await p.deliver("notes-changed-ids", { source: "" });
    await expect.poll(() => p.callsTo("list_cards").length).toBe(2);
    await p.page.waitForTimeout(200);
    expect(askedIds(p)).toHaveLength(2);
    expect(await inkAt(p, "a", LOW)).toBe(true);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("a failed call leaves the card without ink, asks no more by itself, and the card asks again when drawn again", async () => {
    const p = await board({ list_notes: [inked("a", HIGH), note("b", { html: "Other" })], get_thumbnails: hostError("disk gone") });
    await p.waitForCall("get_thumbnails");
    await expect.poll(() => p.page.locator(".card .card-title").allTextContents()).toEqual(["A", "Other"]);
    await p.page.waitForTimeout(300);
    // The first listing asks ahead; a card drawn only after that ask failed asks once itself.
    const asked = p.callsTo("get_thumbnails").length;
    expect(asked).toBeLessThanOrEqual(2);
    await p.page.waitForTimeout(300);
    expect(p.callsTo("get_thumbnails")).toHaveLength(asked);
    expect(await inkAt(p, "a", HIGH)).toBe(false);

    p.answer("get_thumbnails", { a: thumb(HIGH) });
    // Searched away and back: the card is drawn anew.
    await p.page.locator("#search").fill("other");
    await expect.poll(() => p.page.locator('[data-note-id="a"]').count()).toBe(0);
    await p.page.locator("#search").fill("");
    await expect.poll(() => inkAt(p, "a", HIGH)).toBe(true);
    expect(p.callsTo("get_thumbnails")).toHaveLength(asked + 1);
    // The browser reports the failed request itself; nothing else went wrong.
    expect(p.errors.filter((e) => !e.startsWith("Failed to load resource"))).toEqual([]);
    await p.close();
  });

  it("ignores what the host should not have said: a mark that is not true, a text that is no thumbnail, an id not asked", async () => {
    const p = await board({
      list_notes: [],
      list_cards: [
        { note: note("a", { updatedAt: 4 }), inked: true },
        { note: note("b", { updatedAt: 3 }), inked: "yes" },
        { note: note("c", { updatedAt: 2 }), inked: true },
        { note: note("d", { updatedAt: 1 }), inked: 1 },
      ],
      get_thumbnails: { a: "not a thumbnail", c: thumb(LOW), b: thumb(HIGH), z: thumb(HIGH) },
    });
    await expect.poll(() => inkAt(p, "c", LOW)).toBe(true);
    expect(askedIds(p)).toEqual([["a", "c"]]);
    expect(await canvas(p, "a").count()).toBe(1);
    expect(await inkAt(p, "a", HIGH)).toBe(false);
    expect(await inkAt(p, "a", LOW)).toBe(false);
    expect(await p.page.locator('[data-note-id="b"] canvas, [data-note-id="d"] canvas').count()).toBe(0);
    // A card that comes without its strokes is still titled by its ink.
    const titles = await p.page.locator(".card-title").allTextContents();
    expect(titles).toEqual(["Handwritten note", "Empty note", "Handwritten note", "Empty note"]);
    expect(p.errors).toEqual([]);
    await p.close();
  });
});

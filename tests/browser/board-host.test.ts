// The board inside the program, with a fake host answering the commands.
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

const monitor = (x: number, work: [number, number, number, number]) => ({
  name: `m${x}`,
  x,
  y: 0,
  width: 1920,
  height: 1080,
  scaleFactor: 1,
  workArea: { x: work[0], y: work[1], width: work[2], height: work[3] },
});
// Two monitors reported secondary first; the primary's panel takes 32 px at the top.
const PRIMARY = monitor(0, [0, 32, 1920, 1048]);
const SECONDARY = monitor(1920, [1920, 0, 1280, 1024]);
const SCREENS = { monitors_available: [SECONDARY, PRIMARY], monitor_primary: PRIMARY };

async function board(answers: HostAnswers): Promise<OpenedPage> {
  const p = await h.open({ host: { get_layout: {}, ...SCREENS, ...answers } });
  await p.page.waitForSelector(".board-footer");
  return p;
}

/** A change notice as the host sends it: both events, the second naming the notes changed when `ids` is given. */
async function notice(p: OpenedPage, source: string, ids?: string[]) {
  await p.deliver("notes-changed", source);
  await p.deliver("notes-changed-ids", ids === undefined ? { source } : { source, ids });
}

const titles = (p: OpenedPage) => p.page.locator(".card .card-title").allTextContents();
const opened = (p: OpenedPage) => p.callsTo("open_note_window").map((c) => c.args);

describe("board with the host", () => {
  it("reopens, once, the windows open at the last run, fitted to today's screens", async () => {
    const notes = [note("a"), note("b", { pinned: true }), note("c"), note("d")];
    const p = await board({
      list_notes: notes,
      get_layout: {
        // Remembered on a monitor that is gone: goes to the primary, pushed inside.
        b: { x: 5000, y: 100, w: 300, h: 260, open: true },
        gone: { x: 0, y: 0, w: 300, h: 300, open: true },
        c: { x: 10, y: 10, w: 300, h: 300, open: false },
        a: { x: 2000.5, y: 500, w: 100, h: 20, open: 1 },
        d: { x: 0, y: 0, w: 0, h: 300, open: true },
      },
    });
    await expect.poll(() => opened(p).length).toBe(2);
    expect(opened(p)).toEqual([
      { id: "b", alwaysOnTop: true, geo: { x: 1620, y: 100, w: 300, h: 260 } },
      { id: "a", alwaysOnTop: false, geo: { x: 2001, y: 500, w: 220, h: 44 } },
    ]);
    // Start-up read the store once, as cards, for the grid and the reopening both.
    expect(p.callsTo("list_cards")).toHaveLength(1);
    expect(p.callsTo("list_notes")).toHaveLength(0);
    // Notices reload the list but never reopen again.
    await notice(p, "someone");
    await notice(p, "");
    await expect.poll(() => p.callsTo("list_cards").length).toBeGreaterThanOrEqual(3);
    await p.page.waitForTimeout(200);
    expect(opened(p)).toHaveLength(2);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it.each([
    { what: "a failed query reopens nothing", fail: "monitors_available", want: [] as string[] },
    { what: "a failed window ends the loop", fail: "open_note_window", want: ["a"] },
  ])("start-up reopening: $what", async ({ fail, want }) => {
    const entry = { x: 0, y: 40, w: 300, h: 300, open: true };
    const p = await board({
      list_notes: [note("a"), note("b")],
      get_layout: { a: entry, b: entry },
      [fail]: hostError("nope"),
    });
    await p.page.waitForTimeout(500);
    expect(opened(p).map((a) => a.id)).toEqual(want);
    await p.close();
  });

  it("reloads on every notice, whatever its token, and keeps the list when a reload fails", async () => {
    let list: RawNote[] = [note("a", { html: "First" })];
    const p = await board({ list_notes: () => list });
    await expect.poll(() => titles(p)).toEqual(["First"]);
    list = [note("a", { html: "First" }), note("b", { html: "Second", updatedAt: Date.UTC(2030, 0, 1) })];
    await notice(p, "other-window");
    await expect.poll(() => titles(p)).toEqual(["Second", "First"]);
    p.answer("list_notes", hostError("poisoned lock: another task failed inside"));
    await notice(p, "");
    await p.page.waitForTimeout(200);
    expect(await titles(p)).toEqual(["Second", "First"]);
    expect(await p.page.locator(".toast").count()).toBe(0);
    await p.close();
  });

  it("answers a burst of notices with one further reload that shows the latest list", async () => {
    let list: RawNote[] = [note("a", { html: "First" })];
    // A reload can be held on its way until the test lets it go.
    let gate: Promise<void> = Promise.resolve();
    const p = await board({
      list_notes: async () => {
        const answer = list; // what the store held when the request arrived
        await gate;
        return answer;
      },
    });
    await expect.poll(() => titles(p)).toEqual(["First"]);
    const before = p.callsTo("list_cards").length;
    let release = () => {};
    gate = new Promise((ok) => (release = ok));
    await notice(p, "");
    await expect.poll(() => p.callsTo("list_cards").length).toBe(before + 1);
    // Saves land while that reload is on its way, each with its notice.
    for (const id of ["b", "c", "d", "e"]) {
      list = [...list, note(id, { html: id.toUpperCase(), updatedAt: Date.UTC(2030, 0, id.charCodeAt(0)) })];
      await notice(p, "");
    }
    gate = Promise.resolve();
    release();
    await expect.poll(() => titles(p)).toEqual(["E", "D", "C", "B", "First"]);
    await p.page.waitForTimeout(300);
    expect(p.callsTo("list_cards").length - before).toBe(2);
    await p.close();
  });

  it("after a notice naming a few notes, reads only their cards: changed in place, deleted gone, new added", async () => {
    let list: RawNote[] = [note("a", { html: "Alpha" }), note("b", { html: "Beta" }), note("c", { html: "Gamma" })];
    const p = await board({ list_notes: () => list });
    await expect.poll(() => titles(p)).toEqual(["Alpha", "Beta", "Gamma"]);
    const before = p.callsTo("list_cards").length;
    list = [note("a", { html: "Alpha two" }), note("c", { html: "Gamma" }), note("d", { html: "Delta" })];
    await notice(p, "other-window", ["a", "b", "d"]);
    await expect.poll(() => titles(p)).toEqual(["Alpha two", "Gamma", "Delta"]);
    expect(p.callsTo("get_cards").map((c) => c.args)).toEqual([{ ids: ["a", "b", "d"], thumbnails: false }]);
    // A notice that names nothing (or too many) reads the whole list again.
    list = [note("c", { html: "Gamma" })];
    await notice(p, "");
    await expect.poll(() => titles(p)).toEqual(["Gamma"]);
    expect(p.callsTo("list_cards").length).toBe(before + 1);
    expect(p.errors).toEqual([]);
    // A failed reading by name leaves the list, and the next notice reads it all.
    p.answer("get_cards", hostError("disk gone"));
    list = [note("c", { html: "Gamma" }), note("e", { html: "Epsilon" })];
    await notice(p, "", ["e"]);
    await expect.poll(() => p.page.getByText("disk gone").count()).toBeGreaterThan(0);
    expect(await titles(p)).toEqual(["Gamma"]);
    await notice(p, "", ["nothing-there"]);
    await expect.poll(() => titles(p)).toEqual(["Gamma", "Epsilon"]);
    expect(p.callsTo("list_cards").length).toBe(before + 2);
    await p.close();
  });

  it("opens a note where its window stood, or lets the system place it", async () => {
    const p = await board({
      list_notes: [note("a", { html: "Placed" }), note("b", { html: "Fresh", updatedAt: 0 })],
      get_layout: { a: { x: -300, y: 0, w: 400, h: 300, open: false } },
    });
    await p.page.locator('[data-note-id="a"]').getByRole("button", { name: "Open" }).click();
    await p.page.locator('[data-note-id="b"] .card-title').dblclick();
    await expect.poll(() => opened(p).length).toBe(2);
    expect(opened(p)).toEqual([
      { id: "a", alwaysOnTop: false, geo: { x: 0, y: 32, w: 400, h: 300 } },
      { id: "b", alwaysOnTop: false },
    ]);
    await p.close();
  });

  it("new note: save with this window's token, reload, then open without geometry", async () => {
    const saved: RawNote[] = [];
    const p = await board({
      list_notes: () => saved,
      save_note: (args) => {
        saved.push(args.note as RawNote);
        return null;
      },
    });
    await p.page.getByRole("button", { name: "+ New note" }).click();
    const open = await p.waitForCall("open_note_window");
    const save = p.callsTo("save_note")[0]!;
    const n = save.args.note as RawNote;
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
    expect(save.args.source).toMatch(/^[0-9a-z]{4,}$/);
    expect(open.args).toEqual({ id: n.id, alwaysOnTop: false });
    // The account panel and the layout read in the background at any moment: only the new-note steps are ordered.
    const steps = ["save_note", "list_cards", "open_note_window"];
    const order = p.calls.map((c) => c.name).filter((name) => steps.includes(name));
    expect(order.slice(-3)).toEqual(["save_note", "list_cards", "open_note_window"]);
    expect(await titles(p)).toEqual(["Empty note"]);
    await p.close();
  });

  it("a failed save stops the new-note flow before any window opens", async () => {
    const p = await board({ list_notes: [], save_note: hostError("Could not write notes.json") });
    await p.page.keyboard.press("Control+n");
    await p.waitForCall("save_note");
    await p.page.waitForTimeout(300);
    expect(opened(p)).toEqual([]);
    await p.close();
  });

  it("deletes through the host's confirmation box", async () => {
    let list: RawNote[] = [note("a", { html: "Target" })];
    let answer = false;
    const p = await board({
      list_notes: () => list,
      dialog_confirm: () => answer,
      delete_note: () => {
        list = [];
        return null;
      },
    });
    const del = p.page.locator('button[title="Delete note"]');
    await del.click();
    await p.waitForCall("dialog_confirm");
    await p.page.waitForTimeout(200);
    expect(p.callsTo("delete_note")).toEqual([]);
    answer = true;
    await del.click();
    await p.waitForCall("delete_note");
    expect(p.callsTo("dialog_confirm")[1]?.args.message).toBe("Delete this note? This can't be undone.");
    expect(p.callsTo("delete_note")[0]?.args).toEqual({ id: "a" });
    await expect.poll(() => p.page.locator(".grid-message p").first().textContent()).toBe("No notes yet.");
    await p.close();
  });

  it("a failed delete leaves the card", async () => {
    const p = await board({
      list_notes: [note("a", { html: "Stays" })],
      dialog_confirm: true,
      delete_note: hostError("Could not write notes.json"),
    });
    await p.page.locator('button[title="Delete note"]').click();
    await p.waitForCall("delete_note");
    await p.page.waitForTimeout(200);
    expect(await titles(p)).toEqual(["Stays"]);
    await p.close();
  });

  it("opens the website through the host's URL opener, falling back to a browser window", async () => {
    const p = await board({ list_notes: [] });
    await p.page.getByRole("button", { name: "About" }).click();
    await p.page.locator(".modal button.link").click();
    const call = await p.waitForCall("open_url");
    expect(call.args).toEqual({ url: "https://paperwick.example" });
    expect(p.context.pages()).toHaveLength(1);

    p.answer("open_url", hostError("no browser"));
    await p.context.route("https://paperwick.example/**", (r) => r.fulfill({ body: "<title>site</title>" }));
    const popup = p.context.waitForEvent("page");
    await p.page.locator(".modal button.link").click();
    expect((await popup).url()).toMatch(/^https:\/\/paperwick\.example\/?$/);
    await p.close();
  });
});

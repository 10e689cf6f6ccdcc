// The note window's view in Chromium: loading, autosave and immediate saves,
// window operations through a fake host, the editor and the checklist.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type HostAnswers, type OpenedPage } from "./harness";
import { storedNote } from "../fixtures/notes";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

type NoteJson = Record<string, unknown> & { id: string };

export function makeNote(over: Partial<NoteJson> = {}): NoteJson {
  return storedNote("n1", { createdAt: 1000, updatedAt: 1000, ...over });
}

/** Opens the note view against a fake host whose store holds `note`. */
async function openWithHost(note: NoteJson, answers: HostAnswers = {}): Promise<OpenedPage & { stored: () => NoteJson }> {
  let stored = note;
  const p = await h.open({
    query: "?note=" + note.id,
    viewport: { width: 320, height: 340 },
    host: {
      list_notes: () => [stored],
      save_note: (args: Record<string, unknown>) => {
        stored = args.note as NoteJson;
        return null;
      },
      window_outer_position: { x: 100, y: 50 },
      window_inner_size: { width: 320, height: 340 },
      window_scale_factor: 1,
      ...answers,
    },
  });
  await editorOf(p.page).waitFor();
  return Object.assign(p, { stored: () => stored });
}

const editorOf = (page: Page) => page.getByRole("textbox", { name: "Note text" });
const saves = (p: OpenedPage) => p.callsTo("save_note").map((c) => c.args.note as NoteJson);
const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
/** Stops the page's clock: its timers fire only when the test runs the clock on. */
async function stillClock(page: Page): Promise<void> {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
}

describe("loading", () => {
  it("shows only the deleted text for an id that does not exist", async () => {
    const p = await h.open({ query: "?note=gone", viewport: { width: 320, height: 340 } });
    await p.page.getByText("This note was deleted.").waitFor();
    expect(await p.page.locator("#root").innerText()).toBe("This note was deleted.");
    expect(await p.page.locator("button").count()).toBe(0);
    await p.close();
  });

  it("shows the stored note with its tags and sets the page title", async () => {
    const p = await openWithHost(makeNote({ html: "<b>Hello</b> there", tags: ["work", "home"] }));
    await expect.poll(() => editorOf(p.page).innerHTML()).toBe("<b>Hello</b> there");
    expect(await p.page.getByRole("textbox", { name: "Tags" }).inputValue()).toBe("#work #home");
    expect(await p.page.title()).toBe("Paperwick note");
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it.each([
    ["a blank note", {}, "typed", "typed"],
    ["a note with text: at the end of it", { html: "Hello<br>there" }, "!", "Hello<br>there!"],
    ["a note with only a checklist", { checklist: [{ id: "c1", text: "", done: false }] }, "typed", "typed"],
  ])("%s opens with the caret in the editor", async (_name, over, typed, stored) => {
    const p = await openWithHost(makeNote(over));
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Note text");
    await p.page.keyboard.type(typed);
    await expect.poll(() => saves(p).at(-1)?.html).toBe(stored);
    await p.close();
  });

  it("one Tab from nowhere reaches the text; a collapsed note leaves Tab alone", async () => {
    const p = await openWithHost(makeNote({ html: "abc" }));
    const focused = () => p.page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);
    await expect.poll(focused).toBe("Note text");
    await p.page.evaluate(() => (document.activeElement as HTMLElement).blur());
    expect(await focused()).toBe(null);
    await p.page.keyboard.press("Tab");
    expect(await focused()).toBe("Note text");
    await p.page.keyboard.type("d");
    await expect.poll(() => saves(p).at(-1)?.html).toBe("abcd");
    await p.close();

    const c = await h.open({
      query: "?note=n1",
      viewport: { width: 320, height: 340 },
      host: { list_notes: () => [makeNote({ html: "abc", collapsed: true })], window_scale_factor: 1 },
    });
    await c.page.locator(".note-frame.collapsed").waitFor();
    await c.page.keyboard.press("Tab");
    // The text is hidden: Tab goes to the title bar's first button as usual.
    expect(await c.page.evaluate(() => document.activeElement?.tagName)).toBe("BUTTON");
    await c.close();
  });

  it("reads only its own note, follows other windows' changes to it and ignores the rest", async () => {
    const p = await openWithHost(makeNote({ html: "first" }));
    await editorOf(p.page).click();
    await p.page.keyboard.type("!");
    const own = (await p.waitForCall("save_note")).args.source as string;
    expect(own).toMatch(/^[0-9a-z]+$/);

    const reads = () => p.callsTo("get_note").length;
    expect(p.callsTo("get_note").map((c) => c.args)).toEqual([{ id: "n1" }]);
    p.answer("get_note", makeNote({ html: "not to be shown" }));
    // Its own save, other notes' changes, and the old notice alone: no read.
    await p.deliver("notes-changed-ids", { source: own, ids: ["n1"] });
    await p.deliver("notes-changed-ids", { source: "someone-else", ids: ["n2", "n3"] });
    await p.deliver("notes-changed-ids", { source: "", ids: [] });
    await p.deliver("notes-changed", "");
    await sleep(300);
    expect(reads()).toBe(1);
    expect(await editorOf(p.page).innerHTML()).toBe("first!");

    // A change to its note in another window (here an import's batch) is shown,
    // even with the tags field focused.
    await p.page.getByRole("textbox", { name: "Tags" }).focus();
    p.answer("get_note", makeNote({ html: "second <i>version</i>", tags: ["y"] }));
    await p.deliver("notes-changed-ids", { source: "board", ids: ["n0", "n1", "n2"] });
    await expect.poll(() => editorOf(p.page).innerHTML()).toBe("second <i>version</i>");
    expect(reads()).toBe(2);
    expect(p.callsTo("list_notes")).toHaveLength(0);
    await p.close();
  });

  it("answers a burst of other windows' notices with one further reload that shows the latest note", async () => {
    let stored = makeNote({ tags: ["v0"] });
    // A reload can be held on its way until the test lets it go.
    let gate: Promise<void> = Promise.resolve();
    const p = await openWithHost(stored, {
      list_notes: async () => {
        const answer = [stored]; // what the store held when the request arrived
        await gate;
        return answer;
      },
    });
    const tagField = () => p.page.getByRole("textbox", { name: "Tags" }).inputValue();
    await expect.poll(tagField).toBe("#v0");
    const before = p.callsTo("get_note").length;
    let release = () => {};
    gate = new Promise((ok) => (release = ok));
    stored = makeNote({ tags: ["v1"] });
    await p.deliver("notes-changed-ids", { source: "someone-else", ids: ["n1"] });
    await expect.poll(() => p.callsTo("get_note").length).toBe(before + 1);
    for (let v = 2; v <= 5; v++) {
      stored = makeNote({ tags: ["v" + v] });
      await p.deliver("notes-changed-ids", { source: "someone-else", ids: ["n1"] });
    }
    gate = Promise.resolve();
    release();
    await expect.poll(tagField).toBe("#v5");
    await sleep(300);
    expect(p.callsTo("get_note").length - before).toBe(2);
    await p.close();
  });

  it("a change from elsewhere shows in the focused editor, caret kept, unless something typed here waits for its save", async () => {
    const p = await openWithHost(makeNote({ html: "first" }));
    const editor = editorOf(p.page);
    await editor.click();
    await p.page.keyboard.press("End");
    for (let i = 0; i < 3; i++) await p.page.keyboard.press("ArrowLeft");
    // Synced from another computer while the window sat with the caret in it.
    p.answer("get_note", makeNote({ html: "first, then <b>more</b>" }));
    await p.deliver("notes-changed-ids", { source: "sync", ids: ["n1"] });
    await expect.poll(() => editor.innerHTML()).toBe("first, then <b>more</b>");
    await p.page.keyboard.type("X");
    await expect.poll(() => editor.innerHTML()).toBe("fiXrst, then <b>more</b>");

    // Typed here, its save not yet sent: the notice does not take it away,
    // and the note is read again once the save is stored.
    const reads = p.callsTo("get_note").length;
    let answered = 0;
    p.answer("get_note", () => (answered++ === 0 ? makeNote({ html: "older" }) : p.stored()));
    await p.deliver("notes-changed-ids", { source: "sync", ids: ["n1"] });
    await sleep(500);
    expect(await editor.innerHTML()).toBe("fiXrst, then <b>more</b>");
    await expect.poll(() => saves(p).at(-1)?.html).toBe("fiXrst, then <b>more</b>");
    await expect.poll(() => p.callsTo("get_note").length).toBe(reads + 2);
    expect(await editor.innerHTML()).toBe("fiXrst, then <b>more</b>");
    await p.close();
  });

  it("a reload asked before what was typed here was stored, answered after that save, is read again rather than shown", async () => {
    const p = await openWithHost(makeNote({ html: "first" }));
    const editor = editorOf(p.page);
    await editor.click();
    await p.page.keyboard.press("End");
    await p.page.keyboard.type("X");
    // The answer is what the store held when the question came, before the save.
    let release = () => {};
    const gate = new Promise<void>((ok) => (release = ok));
    let asked = 0;
    p.answer("get_note", async () => {
      if (asked++ > 0) return p.stored();
      const before = makeNote({ html: "first" });
      await gate;
      return before;
    });
    await p.deliver("notes-changed-ids", { source: "sync", ids: ["n1"] });
    await expect.poll(() => asked).toBe(1);
    await expect.poll(() => saves(p).at(-1)?.html).toBe("firstX");
    release();
    await sleep(500);
    expect(await editor.innerHTML()).toBe("firstX");
    await expect.poll(() => asked).toBe(2);
    await p.close();
  });

  it("an edit made while a reload is on its way is kept", async () => {
    const p = await openWithHost(makeNote({ checklist: [{ id: "c1", text: "milk", done: false }] }));
    p.answer("get_note", async () => {
      await sleep(400);
      return makeNote({ checklist: [{ id: "c1", text: "milk", done: false }], tags: ["late"] });
    });
    await p.deliver("notes-changed-ids", { source: "someone-else", ids: ["n1"] });
    await p.page.locator("#hv-c1").click();
    await p.page.keyboard.press("End");
    await p.page.keyboard.type("s");
    await sleep(700);
    expect(await p.page.locator("#hv-c1").inputValue()).toBe("milks");
    await expect.poll(() => saves(p).at(-1)?.checklist).toEqual([{ id: "c1", text: "milks", done: false }]);
    await p.close();
  });
});

describe("saving", () => {
  it("saves five quick keystrokes once, 350 ms after the last", async () => {
    const p = await openWithHost(makeNote());
    // The page's clock moves only when told, so a busy machine cannot stretch the gaps.
    await stillClock(p.page);
    await editorOf(p.page).click();
    for (const c of "hello") {
      await p.page.keyboard.type(c);
      await p.page.clock.runFor(40);
    }
    // The last key came at 160 ms; 349 ms after it nothing is saved yet.
    await p.page.clock.runFor(309);
    await sleep(100);
    expect(saves(p)).toHaveLength(0);
    await p.page.clock.runFor(1);
    await expect.poll(() => saves(p).length).toBe(1);
    await p.page.clock.runFor(1000);
    await sleep(100);
    expect(saves(p).map((n) => n.html)).toEqual(["hello"]);
    expect(saves(p)[0]!.updatedAt).toBeGreaterThan(1000);
    await p.close();
  });

  it("steady typing without a pause is saved at least every 750 ms, and once more when it stops", async () => {
    const p = await openWithHost(makeNote());
    await stillClock(p.page);
    await editorOf(p.page).click();
    // A key every 100 ms for two seconds: the pause never comes.
    for (let i = 0; i < 20; i++) {
      await p.page.keyboard.type("x");
      await p.page.clock.runFor(100);
    }
    await expect.poll(() => saves(p).length).toBe(2);
    // Saved 750 ms after the first unsaved key: 8 keys by then, then 16.
    expect(saves(p).map((n) => String(n.html).length)).toEqual([8, 16]);
    await p.page.clock.runFor(400);
    await expect.poll(() => saves(p).map((n) => String(n.html).length)).toEqual([8, 16, 20]);
    await p.close();
  });

  it("typing and then pinning within 350 ms makes one immediate save carrying the text", async () => {
    const p = await openWithHost(makeNote());
    // The page's clock stands still between the typing and the click, so a
    // slow machine cannot stretch the gap past the autosave delay.
    await stillClock(p.page);
    await editorOf(p.page).click();
    await p.page.keyboard.insertText("abc");
    await p.page.getByRole("button", { name: "Keep on top" }).click();
    await p.page.clock.runFor(600);
    await sleep(100);
    expect(saves(p).map((n) => [n.html, n.pinned])).toEqual([["abc", true]]);
    expect(p.callsTo("window_set_always_on_top").map((c) => c.args)).toEqual([{ alwaysOnTop: true }]);
    await p.page.getByRole("button", { name: "Unpin (stop keeping on top)" }).click();
    await expect.poll(() => p.callsTo("window_set_always_on_top").length).toBe(2);
    expect(p.callsTo("window_set_always_on_top")[1]!.args).toEqual({ alwaysOnTop: false });
    await p.close();
  });

  it("sends the latest note when the page unloads before the autosave", async () => {
    // A request made while the page unloads never reaches the route of the
    // fake host, so the page logs what it sends into storage of its origin.
    const logFetches = `(() => {
      const real = window.fetch.bind(window);
      window.fetch = (url, init) => {
        const log = JSON.parse(localStorage.getItem("test.fetches") || "[]");
        log.push([String(url), typeof init?.body === "string" ? init.body : null]);
        localStorage.setItem("test.fetches", JSON.stringify(log));
        return real(url, init);
      };
    })();`;
    const p = await h.open({
      query: "?note=n1",
      viewport: { width: 320, height: 340 },
      host: { list_notes: [makeNote()] },
      initScripts: [logFetches],
    });
    // Still clock: the autosave cannot fire first however slow the machine.
    await stillClock(p.page);
    await editorOf(p.page).click();
    await p.page.keyboard.type("bye");
    await p.page.goto(h.baseUrl + "__blank");
    const sent = await p.page.evaluate(() =>
      (JSON.parse(localStorage.getItem("test.fetches") || "[]") as Array<[string, string | null]>)
        .filter(([url]) => url.endsWith("/ipc/save_note"))
        .map(([, body]) => JSON.parse(body ?? "{}").note.html),
    );
    expect(sent).toEqual(["bye"]);
    await p.close();
  });

  it("without the host keeps typed text in browser storage", async () => {
    const p = await h.open({
      query: "?note=n1",
      viewport: { width: 320, height: 340 },
      storage: { "paperwick.notes": JSON.stringify([makeNote()]) },
    });
    await editorOf(p.page).click();
    await p.page.keyboard.type("local");
    await expect.poll(() => p.page.evaluate(() => JSON.parse(localStorage.getItem("paperwick.notes") ?? "[]")[0]?.html)).toBe("local");
    await p.close();
  });
});

describe("title bar", () => {
  it("records the geometry 400 ms after the last move and writes it with open false on close", async () => {
    const p = await openWithHost(makeNote());
    const layout = () => p.callsTo("set_layout_entry").map((c) => c.args);
    await expect.poll(layout).toEqual([{ id: "n1", entry: { x: 100, y: 50, w: 320, h: 340, open: true } }]);

    // The page's clock only moves when told, so a busy machine cannot
    // stretch the gaps between the moves.
    await stillClock(p.page);
    p.answer("window_outer_position", { x: 400, y: 300 });
    for (let i = 0; i < 3; i++) {
      await p.deliver("window-moved", { x: 400, y: 300 });
      await p.page.clock.runFor(120);
    }
    await p.page.clock.runFor(200);
    await sleep(100);
    expect(layout()).toHaveLength(1);
    await p.page.clock.runFor(100);
    await expect.poll(layout).toHaveLength(2);
    await p.page.clock.runFor(1000);
    await sleep(100);
    expect(layout()).toHaveLength(2);
    expect(layout()[1]).toEqual({ id: "n1", entry: { x: 400, y: 300, w: 320, h: 340, open: true } });

    await editorOf(p.page).click();
    await p.page.keyboard.type("x");
    await p.page.getByRole("button", { name: "Close (the note is kept)" }).click();
    await p.waitForCall("window_close");
    const names = p.calls.map((c) => c.name).filter((n) => ["save_note", "set_layout_entry", "window_close"].includes(n));
    expect(names.slice(-3)).toEqual(["save_note", "set_layout_entry", "window_close"]);
    expect(layout()[2]).toEqual({ id: "n1", entry: { x: 400, y: 300, w: 320, h: 340, open: false } });
    expect(saves(p).at(-1)!.html).toBe("x");
    await p.close();
  });

  it.each([
    ["a blank note, only its colour changed", {}, "colour", "removed"],
    ["a blank note whose text was typed and erased again", {}, "type and erase", "kept"],
    ["a note that had only a tag when it opened", { tags: ["later"] }, "nothing", "kept"],
    ["a blank note the host refuses to delete", {}, "refused", "kept"],
  ] as const)("closing %s", async (_name, over, act, outcome) => {
    const p = await openWithHost(
      makeNote(over),
      act === "refused"
        ? {
            delete_note: () => {
              throw new Error("disk full");
            },
          }
        : {},
    );
    if (act === "colour") {
      await p.page.getByRole("button", { name: "Colour" }).click();
      await p.page.getByRole("button", { name: "Sky" }).click();
    } else if (act === "type and erase") {
      await editorOf(p.page).click();
      await p.page.keyboard.type("x");
      await p.page.keyboard.press("Backspace");
    }
    await p.page.getByRole("button", { name: "Close (the note is kept)" }).click();
    if (outcome === "removed") {
      await p.waitForCall("delete_note");
      expect(p.callsTo("delete_note")[0]!.args).toEqual({ id: "n1" });
      await sleep(300);
      // The host closes the window of a deleted note; nothing is written after.
      expect(p.callsTo("window_close")).toHaveLength(0);
      expect(p.callsTo("set_layout_entry").filter((c) => (c.args.entry as { open: boolean }).open === false)).toHaveLength(0);
    } else {
      await p.waitForCall("window_close");
      expect(saves(p).length).toBeGreaterThan(0);
      expect(p.callsTo("delete_note")).toHaveLength(act === "refused" ? 1 : 0);
    }
    await p.close();
  });

  it.each([
    ["500 high comes back at 500", 1000, 500],
    ["120 high comes back at 160", 240, 160],
  ])("collapses to 44 and expands again: %s", async (_name, physicalHeight, back) => {
    const p = await openWithHost(makeNote({ html: "Shopping<div>milk</div>" }), {
      window_scale_factor: 2,
      window_inner_size: { width: 640, height: physicalHeight },
    });
    await p.page.getByRole("button", { name: "Collapse" }).click();
    await expect.poll(() => p.callsTo("window_set_size").map((c) => c.args)).toEqual([{ width: 320, height: 44 }]);
    expect(saves(p).map((n) => n.collapsed)).toEqual([true]);
    expect(await p.page.locator(".note-title").innerText()).toBe("Shopping");
    expect(await editorOf(p.page).isVisible()).toBe(false);
    expect(await p.page.getByRole("textbox", { name: "Tags" }).count()).toBe(0);

    p.answer("window_inner_size", { width: 640, height: 88 });
    await p.page.getByRole("button", { name: "Expand" }).click();
    await expect.poll(() => p.callsTo("window_set_size").length).toBe(2);
    expect(p.callsTo("window_set_size")[1]!.args).toEqual({ width: 320, height: back });
    expect(await editorOf(p.page).innerText()).toBe("Shopping\nmilk");
    await p.close();
  });

  it("chooses a colour from the colour row and closes it", async () => {
    const p = await openWithHost(makeNote());
    await p.page.getByRole("button", { name: "Colour" }).click();
    const swatches = p.page.locator(".color-row button");
    expect(await swatches.evaluateAll((els) => els.map((e) => e.getAttribute("title")))).toEqual([
      "Sunny",
      "Peach",
      "Rose",
      "Mint",
      "Sky",
      "Lilac",
      "Night",
    ]);
    await p.page.getByRole("button", { name: "Night" }).click();
    await expect.poll(() => saves(p).map((n) => n.color)).toEqual(["slate"]);
    expect(await swatches.count()).toBe(0);
    expect(await p.page.locator(".note-frame").getAttribute("class")).toContain("note-dark");
    // Choosing the current colour saves too.
    await p.page.getByRole("button", { name: "Colour" }).click();
    await p.page.getByRole("button", { name: "Night" }).click();
    await expect.poll(() => saves(p).length).toBe(2);
    await p.close();
  });

  it("stores tags on Enter while the field keeps the typed text; leaving the field saves too", async () => {
    const p = await openWithHost(makeNote());
    const field = p.page.getByRole("textbox", { name: "Tags" });
    await field.fill("Work, home #work");
    await field.press("Enter");
    await expect.poll(() => saves(p).map((n) => n.tags)).toEqual([["work", "home"]]);
    expect(await field.inputValue()).toBe("Work, home #work");
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).not.toBe("Tags");

    const first = saves(p)[0]!.updatedAt as number;
    await field.focus();
    await editorOf(p.page).focus();
    await expect.poll(() => saves(p).length).toBe(2);
    expect(saves(p)[1]!.updatedAt as number).toBeGreaterThanOrEqual(first);
    await p.close();
  });

  it("deletes after confirmation and never saves the note again, even with an autosave pending", async () => {
    const p = await openWithHost(makeNote(), { dialog_confirm: true });
    // Still clock: the autosave is surely pending when the delete is clicked.
    await stillClock(p.page);
    await editorOf(p.page).click();
    await p.page.keyboard.type("doomed");
    await p.page.getByRole("button", { name: "Delete note" }).click();
    await p.waitForCall("delete_note");
    await p.page.clock.runFor(600);
    expect(p.callsTo("dialog_confirm")[0]!.args.message).toBe("Delete this note? This can't be undone.");
    expect(p.callsTo("delete_note")[0]!.args).toEqual({ id: "n1" });
    await p.deliver("window-moved", { x: 1, y: 1 });
    await p.page.clock.runFor(600);
    await sleep(200);
    await p.page.goto(h.baseUrl + "__blank");
    await sleep(200);
    expect(saves(p)).toHaveLength(0);
    expect(p.callsTo("set_layout_entry")).toHaveLength(1); // only the one at start
    await p.close();
  });

  it("declining the deletion changes nothing", async () => {
    const p = await openWithHost(makeNote(), { dialog_confirm: false });
    await p.page.getByRole("button", { name: "Delete note" }).click();
    await p.waitForCall("dialog_confirm");
    await sleep(200);
    expect(p.callsTo("delete_note")).toHaveLength(0);
    await editorOf(p.page).click();
    await p.page.keyboard.type("still here");
    await expect.poll(() => saves(p).length).toBe(1);
    await p.close();
  });

  it("keeps working when the host refuses the deletion", async () => {
    const p = await openWithHost(makeNote(), {
      dialog_confirm: true,
      delete_note: () => {
        throw new Error("disk full");
      },
    });
    await p.page.getByRole("button", { name: "Delete note" }).click();
    await p.waitForCall("delete_note");
    await editorOf(p.page).click();
    await p.page.keyboard.type("kept");
    await expect.poll(() => saves(p).map((n) => n.html)).toEqual(["kept"]);
    await p.close();
  });

  it("has its buttons with their symbols and tooltips", async () => {
    const p = await openWithHost(makeNote());
    const bar = await p.page.locator(".note-bar button").evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute("title")]));
    expect(bar).toEqual([
      ["📌", "Keep on top"],
      ["", "Colour"],
      ["▦", "Show the board (all notes)"],
      ["▴", "Collapse"],
      ["⤓", "Export this note as a Paperwick file…"],
      ["🗑", "Delete note"],
      ["✕", "Close (the note is kept)"],
    ]);
    const tools = await p.page
      .locator(".note-toolbar button")
      .evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute("title")]));
    expect(tools).toEqual([
      ["B", "Bold"],
      ["I", "Italic"],
      ["U", "Underline"],
      ["S", "Strikethrough"],
      ["•≡", "Bulleted list"],
      ["☑", "Add a checklist item"],
      ["✎", "Pen (draw or write by hand)"],
      ["⌫", "Eraser (removes whole strokes)"],
      ["↶", "Undo last ink change"],
    ]);
    await p.close();
  });
});

describe("editor", () => {
  it("shows the placeholder only while empty", async () => {
    const p = await openWithHost(makeNote());
    const placeholder = () => editorOf(p.page).evaluate((el) => getComputedStyle(el, "::before").content);
    expect(await placeholder()).toBe('"Write something…"');
    await editorOf(p.page).click();
    await p.page.keyboard.type("a");
    expect(await placeholder()).toBe("none");
    await p.page.keyboard.press("Backspace");
    expect(await placeholder()).toBe('"Write something…"');
    await p.close();
  });

  it("bold keeps the selection and stores a bare bold element", async () => {
    const p = await openWithHost(makeNote());
    await editorOf(p.page).click();
    await p.page.keyboard.type("hello world");
    await p.page.evaluate(() => {
      const text = document.querySelector(".note-editor")!.firstChild!;
      const range = document.createRange();
      range.setStart(text, 6);
      range.setEnd(text, 11);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
    });
    await p.page.getByRole("button", { name: "Bold" }).click();
    expect(await p.page.evaluate(() => getSelection()!.toString())).toBe("world");
    expect(await p.page.evaluate(() => document.activeElement?.className)).toContain("note-editor");
    await expect.poll(() => saves(p).at(-1)?.html).toBe("hello <b>world</b>");
    await p.close();
  });

  it("Ctrl+U underlines the selection", async () => {
    const p = await openWithHost(makeNote());
    await editorOf(p.page).click();
    await p.page.keyboard.type("hello world");
    await p.page.keyboard.press("Shift+Home");
    await p.page.keyboard.press("Control+u");
    await expect.poll(() => saves(p).at(-1)?.html).toBe("<u>hello world</u>");
    await p.close();
  });

  it("Enter breaks the line so the first line stays a line of its own; in a list it adds an item", async () => {
    const p = await openWithHost(makeNote());
    await editorOf(p.page).click();
    await p.page.keyboard.type("Groceries");
    await p.page.keyboard.press("Enter");
    await p.page.keyboard.type("Milk");
    await expect.poll(() => saves(p).at(-1)?.html).toBe("Groceries<br>Milk");
    expect(await editorOf(p.page).innerText()).toBe("Groceries\nMilk");

    await p.page.keyboard.press("Enter");
    await p.page.getByRole("button", { name: "Bulleted list" }).click();
    await p.page.keyboard.type("eggs");
    await p.page.keyboard.press("Enter");
    await p.page.keyboard.type("flour");
    await expect.poll(() => saves(p).at(-1)?.html).toMatch(/<ul><li>eggs<\/li><li>flour<\/li><\/ul>/);
    await p.close();
  });

  const paste = (page: Page, html: string, text: string) =>
    page.evaluate(
      ([html, text]) => {
        const ed = document.querySelector<HTMLElement>(".note-editor")!;
        ed.focus();
        const dt = new DataTransfer();
        if (html) dt.setData("text/html", html);
        dt.setData("text/plain", text);
        ed.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
      },
      [html, text] as const,
    );

  it.each([
    [
      "a web fragment keeps only the link's text",
      '<p>See <a href="https://x.example/" onclick="boom()">the site</a><img src="x.png"><script>alert(1)</script> now</p>',
      "ignored",
      "See the site now",
    ],
    ["plain text with markup characters stays text", "", "a<b & c", "a<b & c"],
    ["two plain lines get a line break", "", "one\ntwo", "one\ntwo"],
  ])("paste: %s", async (_name, html, text, shown) => {
    const p = await openWithHost(makeNote());
    await paste(p.page, html, text);
    expect(await editorOf(p.page).innerText()).toBe(shown);
    await expect.poll(() => saves(p).length).toBeGreaterThan(0);
    const saved = saves(p).at(-1)!.html as string;
    expect(saved).not.toMatch(/<a|<img|<script|href|onclick|alert/);
    if (text === "a<b & c" && !html) expect(saved).toBe("a&lt;b &amp; c");
    if (text === "one\ntwo") expect(saved).toBe("one<br>two");
    await p.close();
  });
});

describe("checklist", () => {
  const items = (page: Page) =>
    page.locator(".note-checklist .item-text").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
  const focused = (page: Page) =>
    page.evaluate(() => {
      const el = document.activeElement as HTMLInputElement | null;
      const all = [...document.querySelectorAll(".note-checklist .item-text")];
      return el ? all.indexOf(el) : -1;
    });

  it("adds from the toolbar with the focus on the new item, types with the autosave, ticks and removes at once", async () => {
    const p = await openWithHost(makeNote());
    expect(await p.page.locator(".note-checklist").count()).toBe(0);
    await p.page.getByRole("button", { name: "Add a checklist item" }).click();
    await expect.poll(() => focused(p.page)).toBe(0);
    await expect.poll(() => saves(p).length).toBe(1);
    const added = saves(p)[0]!.checklist as Array<{ id: string; text: string; done: boolean }>;
    expect(added).toEqual([{ id: expect.stringMatching(/^c[0-9a-z]+$/), text: "", done: false }]);

    await stillClock(p.page);
    await p.page.keyboard.insertText("  Milk ");
    await p.page.clock.runFor(300);
    await sleep(100);
    expect(saves(p)).toHaveLength(1);
    await p.page.clock.runFor(100);
    await expect.poll(() => saves(p).length).toBe(2);
    expect((saves(p)[1]!.checklist as Array<{ text: string }>)[0]!.text).toBe("  Milk ");

    await p.page.getByRole("checkbox", { name: "Done" }).check();
    await expect.poll(() => saves(p).length).toBe(3);
    expect((saves(p)[2]!.checklist as Array<{ done: boolean }>)[0]!.done).toBe(true);

    await p.page.getByRole("button", { name: "Remove item" }).click();
    await expect.poll(() => saves(p).length).toBe(4);
    expect(saves(p)[3]!.checklist).toEqual([]);
    expect(await p.page.locator(".note-checklist").count()).toBe(0);
    await p.close();
  });

  it("Enter adds at the end and Backspace in an empty item moves back", async () => {
    const list = [
      { id: "c1", text: "one", done: false },
      { id: "c2", text: "two", done: false },
      { id: "c3", text: "", done: false },
    ];
    const p = await openWithHost(makeNote({ checklist: list }));
    await p.page.locator("#hv-c2").click();
    await p.page.keyboard.press("Enter");
    await expect.poll(() => items(p.page)).toEqual(["one", "two", "", ""]);
    await expect.poll(() => focused(p.page)).toBe(3);

    await p.page.keyboard.press("Backspace"); // empty fourth: removed, focus on the third
    await expect.poll(() => items(p.page)).toEqual(["one", "two", ""]);
    await expect.poll(() => focused(p.page)).toBe(2);
    await p.page.keyboard.press("Backspace"); // empty third: removed, focus on "two"
    await expect.poll(() => items(p.page)).toEqual(["one", "two"]);
    await expect.poll(() => focused(p.page)).toBe(1);
    await p.page.keyboard.press("Backspace"); // a field with text edits normally
    await expect.poll(() => items(p.page)).toEqual(["one", "tw"]);
    await p.close();
  });

  it("items sharing an id (from an old file) are edited and removed one at a time", async () => {
    const twins = [
      { id: "", text: "a", done: false },
      { id: "", text: "b", done: false },
    ];
    const p = await openWithHost(makeNote({ checklist: twins }));
    await p.page.locator(".note-checklist .item-text").nth(1).click();
    await p.page.keyboard.press("End");
    await p.page.keyboard.type("!");
    await expect.poll(() => items(p.page)).toEqual(["a", "b!"]);
    await p.page.getByRole("checkbox", { name: "Done" }).first().check();
    await expect.poll(() => saves(p).length).toBeGreaterThan(0);
    expect(saves(p).at(-1)!.checklist).toEqual([
      { id: "", text: "a", done: true },
      { id: "", text: "b!", done: false },
    ]);
    await p.page.getByRole("button", { name: "Remove item" }).first().click();
    await expect.poll(() => items(p.page)).toEqual(["b!"]);
    await expect.poll(() => saves(p).at(-1)!.checklist).toEqual([{ id: "", text: "b!", done: false }]);
    await p.close();
  });

  it("Backspace in an empty first item removes it", async () => {
    const p = await openWithHost(
      makeNote({
        checklist: [
          { id: "a", text: "", done: false },
          { id: "b", text: "x", done: true },
        ],
      }),
    );
    await p.page.locator("#hv-a").click();
    await p.page.keyboard.press("Backspace");
    await expect.poll(() => items(p.page)).toEqual(["x"]);
    await expect.poll(() => saves(p).map((n) => (n.checklist as unknown[]).length)).toEqual([1]);
    await p.close();
  });
});

// Typing into notes of the real program under a window manager: a note
// opened from the board takes the keyboard at once, with the caret at the
// end of its text; and a kill during steady typing loses at most the last
// second of it.

import { spawnSync, type ChildProcess } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { launchApp, sleep, startWindowManager, stopWindowManager, tempDir, waitFor, type App } from "./harness";
import { typeThenKill } from "./steady-typing";
import { T0, storedNote } from "../fixtures/notes";

let app: App | null = null;
let wm: ChildProcess | null = null;
const cleanups: Array<() => void> = [];

afterEach(async () => {
  await app?.stop();
  app = null;
  await stopWindowManager(wm);
  wm = null;
  while (cleanups.length) cleanups.pop()!();
});

/** Which window gets the keyboard is the window manager's call: run a real one. */
async function withWindowManager(): Promise<void> {
  wm = await startWindowManager();
}

const xdotool = (...args: string[]) => spawnSync("xdotool", args, { encoding: "utf8" });
const activeWindow = () => xdotool("getactivewindow").stdout.trim();

/** A data home whose notes.json (and layout.json, when given) hold these. */
function dataHomeWith(notes: unknown[], layout?: Record<string, unknown>): string {
  const home = tempDir();
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  const dir = join(home, "com.paperwick.app");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "notes.json"), JSON.stringify({ notes, version: 1 }, null, 2));
  if (layout) writeFileSync(join(dir, "layout.json"), JSON.stringify(layout, null, 2));
  return home;
}

const NOTES = [
  storedNote("n-list", { html: "Groceries<br>milk", updatedAt: T0 + 2000 }),
  // Opened where it stood last time (a placed window is shown after placing).
  storedNote("n-placed", { html: "Trip", checklist: [{ id: "c1", text: "tickets", done: false }], updatedAt: T0 + 1000 }),
];
const LAYOUT = { "n-placed": { x: 300, y: 200, w: 320, h: 340, open: false } };

/** Opens a card's note the way a user would: a double click with the mouse, or the Open button and Enter. */
async function openFromBoard(a: App, id: string, how: "double-click" | "Open and Enter"): Promise<void> {
  const board = await a.waitForWindow((w) => w.name === "Paperwick");
  xdotool("windowactivate", "--sync", board.id);
  await waitFor(() => activeWindow() === board.id, 10000, "the board focused");
  if (how === "double-click") {
    const at = await a.execute<{ x: number; y: number }>(
      `const r = document.querySelector('[data-note-id="${id}"] .card-title').getBoundingClientRect();
       return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    );
    xdotool("mousemove", "--window", board.id, String(at.x), String(at.y));
    await sleep(150);
    xdotool("click", "--repeat", "2", "--delay", "80", "1");
  } else {
    await a.execute(
      `[...document.querySelectorAll('[data-note-id="${id}"] button')].find((b) => b.textContent.trim() === "Open").focus();`,
    );
    xdotool("key", "Return");
  }
}

describe("a note opened from the board", () => {
  test.each([
    ["double-click", "n-list", "Groceries<br>milkZZZ"],
    ["Open and Enter", "n-list", "Groceries<br>milkZZZ"],
    ["double-click", "n-placed", "TripZZZ"],
    ["Open and Enter", "n-placed", "TripZZZ"],
  ] as const)("%s on %s: typing lands at the end of its text", async (how, id, want) => {
    await withWindowManager();
    app = await launchApp({ dataHome: dataHomeWith(NOTES, LAYOUT) });
    const a = app;
    await waitFor(() => a.execute<number>("return document.querySelectorAll('.card').length;"), 15000, "the cards");
    await openFromBoard(a, id, how);
    const win = await a.waitForWindow((w) => w.name === "Paperwick note");
    await waitFor(() => activeWindow() === win.id, 10000, "the note window active");
    await a.switchToWindow("note-" + id);
    await waitFor(
      () => a.execute<boolean>("return document.hasFocus() && document.activeElement?.classList.contains('note-editor') === true;"),
      10000,
      "the caret in the editor",
    );
    xdotool("type", "--delay", "40", "ZZZ");
    await waitFor(() => a.readNotes()?.notes.find((n) => n.id === id)?.html === want, 10000, "the typed text in notes.json").catch(
      (err) => {
        throw new Error(`${String(err)}; stored: ${JSON.stringify(a.readNotes()?.notes.find((n) => n.id === id))}`);
      },
    );
  });
});

describe("steady typing", () => {
  test("a kill -9 while typing goes on loses at most the last second", async () => {
    await withWindowManager();
    app = await launchApp({ dataHome: dataHomeWith([storedNote("n-typed")]) });
    const a = app;
    await a.invoke("open_note_window", { id: "n-typed" });
    const win = await a.waitForWindow((w) => w.name === "Paperwick note");
    await waitFor(() => activeWindow() === win.id, 10000, "the note window active");
    await a.switchToWindow("note-n-typed");
    await waitFor(
      () => a.execute<boolean>("return document.activeElement?.classList.contains('note-editor') === true;"),
      10000,
      "the caret",
    );

    // About 50 keys at 60 ms: no pause of 350 ms comes before the kill.
    const run = await typeThenKill(a, "n-typed", 3000);
    console.log(
      `kill during steady typing: ${run.received} characters received, ${run.stored} stored; ` +
        `the oldest lost one arrived ${run.oldestLostMs} ms before the kill`,
    );
    expect(run.received).toBeGreaterThan(20);
    expect(run.prefix).toBe(true);
    expect(run.stored).toBeGreaterThanOrEqual(run.olderThan(1000));
  });
});

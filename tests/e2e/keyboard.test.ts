// The real program by keyboard alone, under a window manager: search the
// board, open a card, type into the note, close it, and delete the card, with
// the confirmation cancelled by Enter and confirmed by its Delete button.

import { spawnSync, type ChildProcess } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, expect, test } from "vitest";
import { key, launchApp, sleep, startWindowManager, stopWindowManager, tempDir, waitFor, type App } from "./harness";
import { T0, storedNote } from "../fixtures/notes";

let app: App | null = null;
let wm: ChildProcess | null = null;
let home: string | null = null;

afterEach(async () => {
  await app?.stop();
  app = null;
  await stopWindowManager(wm);
  wm = null;
  if (home) rmSync(home, { recursive: true, force: true });
  home = null;
});

const activeWindow = () => spawnSync("xdotool", ["getactivewindow"], { encoding: "utf8" }).stdout.trim();

/** What has the focus in the window the driver looks at: its accessible name. */
const focusedName = (a: App) =>
  a.execute<string>("const el = document.activeElement; return el ? (el.getAttribute('aria-label') ?? el.textContent ?? '') : '';");

/** Presses `combo` until the focused element's name is `name` (at most `tries` times). */
async function pressUntil(a: App, combo: string, name: string, tries: number): Promise<void> {
  for (let i = 0; i < tries; i++) {
    if ((await focusedName(a)) === name) return;
    key(combo);
    await sleep(120);
  }
  expect(await focusedName(a)).toBe(name);
}

test("search, open, type, close and delete with the keyboard alone", async () => {
  wm = await startWindowManager();
  home = tempDir();
  mkdirSync(join(home, "com.paperwick.app"), { recursive: true });
  const notes = [
    storedNote("n-groceries", { html: "Groceries", updatedAt: T0 + 3000 }),
    storedNote("n-budget", { html: "Grocery budget", updatedAt: T0 + 2000 }),
    storedNote("n-plumber", { html: "Call the plumber", updatedAt: T0 + 1000 }),
  ];
  writeFileSync(join(home, "com.paperwick.app", "notes.json"), JSON.stringify({ notes, version: 1 }, null, 2));
  app = await launchApp({ dataHome: home });
  const a = app;
  const board = await a.waitForWindow((w) => w.name === "Paperwick");
  await waitFor(() => a.execute<number>("return document.querySelectorAll('.card').length;"), 15000, "the cards");
  spawnSync("xdotool", ["windowactivate", "--sync", board.id]);
  await waitFor(() => activeWindow() === board.id, 10000, "the board focused");

  // Search: Ctrl+F, then the words.
  key("ctrl+f");
  await waitFor(() => a.execute<boolean>("return document.activeElement?.id === 'search';"), 5000, "the search field");
  spawnSync("xdotool", ["type", "--delay", "40", "groc"]);
  await waitFor(
    () =>
      a
        .execute<string>("return [...document.querySelectorAll('.card .card-title')].map((e) => e.textContent).join('|');")
        .then((t) => t === "Groceries|Grocery budget"),
    5000,
    "the search's cards",
  );

  // Into the grid (one tab stop), and open the first card with Enter.
  await pressUntil(a, "Tab", "Groceries", 8);
  key("Return");
  const note = await a.waitForWindow((w) => w.name === "Paperwick note");
  await waitFor(() => activeWindow() === note.id, 10000, "the note window active");
  await a.switchToWindow("note-n-groceries");
  await waitFor(
    () => a.execute<boolean>("return document.activeElement?.classList.contains('note-editor') === true;"),
    10000,
    "the caret in the editor",
  );

  // Type: it lands at the end of the note's text and is stored.
  spawnSync("xdotool", ["type", "--delay", "40", " list"]);
  await waitFor(() => a.readNotes()?.notes.find((n) => n.id === "n-groceries")?.html === "Groceries list", 10000, "the typed text stored");

  // Close with its ✕ button, reached by Shift+Tab.
  await pressUntil(a, "shift+Tab", "Close (the note is kept)", 20);
  key("Return");
  await waitFor(() => activeWindow() === board.id, 10000, "the board active again");
  await a.switchToWindow("main");
  expect(await focusedName(a)).toBe("Groceries list");

  // Delete: Enter alone in the confirmation cancels it...
  key("Delete");
  await a.waitForWindow((w) => w.name === "Paperwick" && w.id !== board.id, 10000);
  await sleep(300);
  key("Return");
  await waitFor(() => activeWindow() === board.id, 10000, "the board active after Cancel");
  await sleep(500);
  expect(a.readNotes()?.notes.map((n) => n.id)).toContain("n-groceries");

  // ...and its Delete button (Alt+D) deletes; the focus goes on to the next card.
  key("Delete");
  await a.waitForWindow((w) => w.name === "Paperwick" && w.id !== board.id, 10000);
  await sleep(300);
  key("alt+d");
  await waitFor(() => !a.readNotes()?.notes.some((n) => n.id === "n-groceries"), 10000, "the note deleted");
  await waitFor(() => focusedName(a).then((n) => n === "Grocery budget"), 10000, "the next card focused");
});

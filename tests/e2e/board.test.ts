// The board in the real program: it lists what notes.json holds, follows
// changes, opens a card's note window, and reopens at start the windows that
// were open at the last run.
//
// With PAPERWICK_SHOTS set to a folder, it also leaves a screenshot of the
// whole display there (board-real.png).
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { launchApp, sleep, tempDir, waitFor, type App } from "./harness";
import { T0, storedNote } from "../fixtures/notes";

let app: App | undefined;
const cleanups: Array<() => void> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) cleanups.pop()!();
});

const note = (id: string, fields: Record<string, unknown> = {}) => storedNote(id, fields);

/** A data home holding these files in its com.paperwick.app folder. */
function dataHomeWith(files: Record<string, unknown>): string {
  const home = tempDir();
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));
  const dir = join(home, "com.paperwick.app");
  mkdirSync(dir, { recursive: true });
  for (const [name, value] of Object.entries(files)) writeFileSync(join(dir, name), JSON.stringify(value, null, 2));
  return home;
}

const titles = (a: App) =>
  a.execute<string[]>("return [...document.querySelectorAll('.card .card-title')].map((e) => e.textContent);");

const NOTES = [
  note("n-shop", {
    html: "<div>Groceries</div><div>for the weekend</div>",
    checklist: [
      { id: "c1", text: "Milk", done: true },
      { id: "c2", text: "Bread", done: false },
    ],
    tags: ["home"],
    color: "mint",
    updatedAt: T0 + 3000,
  }),
  note("n-plan", { html: "Plan the trip", tags: ["travel"], color: "sky", pinned: true }),
  note("n-night", { html: "<p>Night notes</p><p>dark card</p>", color: "slate", updatedAt: T0 + 2000 }),
  { id: "", html: "no id: never listed" },
];

describe("board", () => {
  test("lists what notes.json holds, follows changes, and a card's Open opens that note's window", async () => {
    app = await launchApp({ dataHome: dataHomeWith({ "notes.json": { notes: NOTES, version: 1 } }) });
    const a = app;
    await waitFor(async () => (await titles(a)).length === 3, 15000, "three cards");
    expect(await titles(a)).toEqual(["Plan the trip", "Groceries", "Night notes"]);
    expect(await a.execute<string>("return document.querySelector('.board-footer').textContent")).toMatch(
      /^3 notes · saved only on this computer · quick capture Ctrl\+Shift\+N$/,
    );
    expect(await a.execute<string>("return document.documentElement.dataset.view")).toBe("board");

    // A change made elsewhere (here: a save from the page) reaches the board.
    await a.invoke("save_note", { note: note("n-new", { html: "Added later", updatedAt: T0 + 9000 }) });
    await waitFor(async () => (await titles(a))[1] === "Added later", 10000, "the new card");

    if (process.env.PAPERWICK_SHOTS) {
      await sleep(500);
      mkdirSync(process.env.PAPERWICK_SHOTS, { recursive: true });
      spawnSync("import", ["-window", "root", join(process.env.PAPERWICK_SHOTS, "board-real.png")]);
    }

    expect(a.windows().filter((w) => w.name === "Paperwick note")).toHaveLength(0);
    await a.click('[data-note-id="n-night"] .card-foot .btn-small:not([title])');
    await a.waitForWindow((w) => w.name === "Paperwick note");
    await a.switchToWindow("note-n-night");
    await a.waitForLoad();
    expect(await a.execute<string>("return new URLSearchParams(location.search).get('note')")).toBe("n-night");
    expect(await a.execute<string>("return document.documentElement.dataset.view")).toBe("note");
  });

  test("reopens at start the windows that were open, inside today's screen", async () => {
    const layout = {
      "n-plan": { x: 6000, y: 200, w: 300, h: 260, open: true },
      "n-shop": { x: 40, y: 60, w: 300, h: 260, open: false },
      "n-gone": { x: 40, y: 60, w: 300, h: 260, open: true },
    };
    app = await launchApp({ dataHome: dataHomeWith({ "notes.json": { notes: NOTES, version: 1 }, "layout.json": layout }) });
    const a = app;
    const win = await a.waitForWindow((w) => w.name === "Paperwick note");
    await sleep(1500);
    const notes = a.windows().filter((w) => w.name === "Paperwick note");
    expect(notes).toHaveLength(1);
    // Remembered far off to the right of a 1920-wide screen: pulled back on screen.
    expect(win.x + win.width).toBeLessThanOrEqual(1920);
    expect(win.x).toBeGreaterThanOrEqual(0);
    await a.switchToWindow("note-n-plan");
  });
});

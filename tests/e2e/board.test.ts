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

const titles = (a: App) => a.execute<string[]>("return [...document.querySelectorAll('.card .card-title')].map((e) => e.textContent);");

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

describe("board header", () => {
  test("every control is reachable at 520, 700 and 960 px; one menu at a time, each item on one line", async () => {
    app = await launchApp({ dataHome: dataHomeWith({ "notes.json": { notes: NOTES, version: 1 } }) });
    const a = app;
    await waitFor(async () => (await titles(a)).length === 3, 15000, "three cards");
    for (const width of [520, 700, 960]) {
      await a.invoke("window_set_size", { width, height: 500 });
      await waitFor(() => a.execute<boolean>("return window.innerWidth === arguments[0];", width), 5000, `width ${width}`);
      await sleep(200);
      // Each control is inside the window and is what a click at its centre hits.
      const unreachable = await a.execute<string[]>(
        `return [...document.querySelectorAll(".board-header button, .board-header input")].filter((el) => {
           const r = el.getBoundingClientRect();
           const x = r.left + r.width / 2, y = r.top + r.height / 2;
           return r.width === 0 || r.left < 0 || r.right > window.innerWidth || r.top < 0 || r.bottom > window.innerHeight ||
             !el.contains(document.elementFromPoint(x, y));
         }).map((el) => el.textContent || el.getAttribute("aria-label"));`,
      );
      expect(unreachable, `at ${width} px`).toEqual([]);
    }

    const menus = () => a.execute<string[]>("return [...document.querySelectorAll('.menu')].map((m) => m.getAttribute('aria-label'));");
    await a.click('button[aria-haspopup="menu"]:not(:disabled)');
    expect(await menus()).toEqual(["Export"]);
    const oneLine = await a.execute<boolean>(
      "return [...document.querySelectorAll('.menu-item')].every((el) => el.getBoundingClientRect().height < 40 && el.getBoundingClientRect().right <= window.innerWidth);",
    );
    expect(oneLine).toBe(true);
    await a.execute("[...document.querySelectorAll('button[aria-haspopup=\"menu\"]')][1].click();");
    // Opening one menu closes the other once the page has handled the click.
    await a.waitFor(async () => JSON.stringify(await menus()) === '["Import"]', 5000, "only the Import menu open");
  });
});

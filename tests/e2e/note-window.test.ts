// A note window of the real program: typing reaches notes.json, a move is
// written to layout.json once it has settled, closing records open false, and
// a pinned note stays above other windows.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { statSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { launchApp, listWindows, sleep, stopWindowManager, waitFor, xprop, type App, type XWindow } from "./harness";
import { storedNote } from "../fixtures/notes";

let app: App | null = null;
let wm: ChildProcess | null = null;

afterEach(async () => {
  await app?.stop();
  app = null;
  await stopWindowManager(wm);
  wm = null;
});

/** Stores a note, opens its window at `geo` and makes its page the driven one. */
async function openNote(a: App, id: string, geo: { x: number; y: number; w: number; h: number }): Promise<XWindow> {
  const now = Date.now();
  const note = storedNote(id, { createdAt: now, updatedAt: now });
  await a.switchToWindow("main");
  await a.invoke("save_note", { note });
  await a.invoke("open_note_window", { id, geo });
  const win = await a.waitForWindow((w) => w.name === "Paperwick note" && w.x === geo.x && w.y === geo.y);
  await a.switchToWindow("note-" + id);
  await a.waitForLoad();
  await a.waitFor(() => a.execute<boolean>("return document.querySelector('.note-editor') !== null;"), 15000, "editor");
  return win;
}

const entry = (a: App, id: string) => a.readLayout()?.[id] as Record<string, unknown> | undefined;
const noteIn = (a: App, id: string) => a.readNotes()?.notes.find((n) => n.id === id);

/** Identity of the current layout.json: every write replaces the file. */
function layoutStamp(a: App): string {
  try {
    const st = statSync(join(a.dataDir, "layout.json"));
    return `${st.ino}:${st.mtimeMs}:${st.size}`;
  } catch {
    return "";
  }
}

describe("note window", () => {
  test("typed text lands in notes.json; a move is written once after it settles; closing writes open false", async () => {
    app = await launchApp();
    const a = app;
    const win = await openNote(a, "e2e1", { x: 100, y: 150, w: 320, h: 340 });

    await a.click(".note-editor");
    // "\uE007" is WebDriver's Enter key.
    await a.type(".note-editor", "Hello from a note\uE007second line");
    const saved = await waitFor(
      () => (noteIn(a, "e2e1")?.html === "Hello from a note<br>second line" ? noteIn(a, "e2e1") : null),
      10000,
      "the typed text",
    );
    expect(saved.updatedAt).toBeGreaterThan(saved.createdAt);

    // The geometry recorded at start.
    await waitFor(() => entry(a, "e2e1")?.open === true, 10000, "the first layout entry");
    expect(entry(a, "e2e1")).toEqual({ x: 100, y: 150, w: 320, h: 340, open: true });
    await sleep(800);

    // Three moves in quick succession, then watch the file for a while.
    const before = layoutStamp(a);
    const stamps = new Set<string>();
    const watching = (async () => {
      const end = Date.now() + 2500;
      while (Date.now() < end) {
        const s = layoutStamp(a);
        if (s !== before) stamps.add(s);
        await sleep(10);
      }
    })();
    for (const x of [200, 300, 400]) {
      spawn("xdotool", ["windowmove", win.id, String(x), "300"]);
      await sleep(100);
    }
    await watching;
    expect(stamps.size).toBe(1);
    expect(entry(a, "e2e1")).toEqual({ x: 400, y: 300, w: 320, h: 340, open: true });

    await a.click('button[title="Close (the note is kept)"]');
    await waitFor(() => entry(a, "e2e1")?.open === false, 10000, "the closing layout entry");
    expect(entry(a, "e2e1")).toEqual({ x: 400, y: 300, w: 320, h: 340, open: false });
    await waitFor(() => !listWindows(a.pid).some((w) => w.id === win.id), 10000, "the window to close");
    expect(noteIn(a, "e2e1")?.html).toBe("Hello from a note<br>second line");
  });

  test("the shortcut's new note takes the typing at once", async () => {
    // Which window gets the keyboard is the window manager's call; run a real one.
    wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    await sleep(800);
    app = await launchApp();
    const a = app;
    a.key("ctrl+shift+n");
    const win = await a.waitForWindow((w) => w.name === "Paperwick note");
    await waitFor(
      () => spawnSync("xdotool", ["getactivewindow"], { encoding: "utf8" }).stdout.trim() === win.id,
      10000,
      "the note window active",
    );
    // The page puts the caret in the editor once the note has loaded.
    const id = (await waitFor(() => a.readNotes()?.notes[0]?.id, 10000, "the note")) as string;
    await a.switchToWindow("note-" + id);
    await a.waitFor(
      () => a.execute<boolean>("return document.activeElement?.classList.contains('note-editor') === true;"),
      10000,
      "the caret in the editor",
    );
    spawnSync("xdotool", ["type", "--delay", "30", "Buy milk"]);
    await waitFor(() => a.readNotes()?.notes[0]?.html === "Buy milk", 10000, "the typed text in notes.json");
  });

  test("dragging the bottom-right corner grows the window, and layout.json gets the new size once", async () => {
    // The resize itself is the window manager's work; run a real one.
    wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    await sleep(800);
    app = await launchApp();
    const a = app;
    const win = await openNote(a, "grow", { x: 100, y: 150, w: 320, h: 340 });
    await waitFor(() => entry(a, "grow")?.open === true, 10000, "the first layout entry");
    expect(
      await a.execute(
        "return [...document.querySelectorAll('.resize-handle')].map((e) => e.dataset.edge + ':' + getComputedStyle(e).cursor).sort()",
      ),
    ).toEqual(["e:e-resize", "n:n-resize", "ne:ne-resize", "nw:nw-resize", "s:s-resize", "se:se-resize", "sw:sw-resize", "w:w-resize"]);
    await sleep(800);

    const before = layoutStamp(a);
    const stamps = new Set<string>();
    const watching = (async () => {
      const end = Date.now() + 4000;
      while (Date.now() < end) {
        const s = layoutStamp(a);
        if (s !== before) stamps.add(s);
        await sleep(10);
      }
    })();
    const x = win.x + win.width - 3;
    const y = win.y + win.height - 3;
    spawnSync("xdotool", ["mousemove", String(x), String(y)]);
    await sleep(200);
    spawnSync("xdotool", ["mousedown", "1"]);
    for (let step = 1; step <= 4; step++) {
      await sleep(80);
      spawnSync("xdotool", ["mousemove", String(x + 30 * step), String(y + 20 * step)]);
    }
    await sleep(200);
    spawnSync("xdotool", ["mouseup", "1"]);
    await watching;

    const grown = listWindows(a.pid).find((w) => w.id === win.id)!;
    expect(grown.width).toBeGreaterThan(400);
    expect(grown.height).toBeGreaterThan(380);
    expect(stamps.size).toBe(1);
    expect(entry(a, "grow")).toEqual({ x: 100, y: 150, w: grown.width, h: grown.height, open: true });
  });

  test("a tap whose pointer comes back to its spot stores one spot and paints a dot", async () => {
    app = await launchApp();
    const a = app;
    const win = await openNote(a, "dot", { x: 100, y: 150, w: 320, h: 340 });
    await a.click('button[title="Pen (draw or write by hand)"]');
    await sleep(300);
    // A spot in the middle of the body, in screen and page coordinates.
    const spot = await a.execute<{ x: number; y: number }>(
      "const r = document.querySelector('.ink-layer').getBoundingClientRect(); return { x: Math.round(r.left + 120), y: Math.round(r.top + 80) };",
    );
    const [sx, sy] = [win.x + spot.x, win.y + spot.y];
    spawnSync("xdotool", ["mousemove", String(sx), String(sy)]);
    await sleep(100);
    spawnSync("xdotool", ["mousedown", "1"]);
    spawnSync("xdotool", ["mousemove", String(sx + 1), String(sy)]);
    spawnSync("xdotool", ["mousemove", String(sx), String(sy)]);
    spawnSync("xdotool", ["mouseup", "1"]);
    const stroke = await waitFor(() => noteIn(a, "dot")?.strokes?.[0], 10000, "the stroke in notes.json");
    const points = stroke.points as number[][];
    expect(points.length).toBeGreaterThan(1);
    expect(points.every((p) => p[0] === points[0]![0] && p[1] === points[0]![1])).toBe(true);
    // The canvas has ink on that spot.
    const alpha = await a.execute<number>(
      `const c = document.querySelector('.ink-layer');
       const k = c.width / c.getBoundingClientRect().width;
       const [x, y] = arguments[0];
       return c.getContext('2d').getImageData(Math.round(x * k), Math.round(y * k), 1, 1).data[3];`,
      [points[0]![0], points[0]![1]],
    );
    expect(alpha).toBeGreaterThan(0);
  });

  test("a note's delete confirmation opens above a pinned note", async () => {
    wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    await sleep(800);
    app = await launchApp();
    const a = app;
    const under = await openNote(a, "under", { x: 100, y: 100, w: 320, h: 340 });
    const pinned = await openNote(a, "over", { x: 60, y: 60, w: 700, h: 600 });
    await a.click('button[title="Keep on top"]');
    await waitFor(() => xprop(pinned.id, "_NET_WM_STATE").includes("_NET_WM_STATE_ABOVE"), 10000, "the above state");
    await a.switchToWindow("note-under");
    await a.execute("document.querySelector('button[title=\"Delete note\"]').click();");
    const box = await a.waitForWindow((w) => w.name === "Paperwick" && w.width < 700, 10000);
    await sleep(500);
    const stacking = spawnSync("xprop", ["-root", "_NET_CLIENT_LIST_STACKING"], { encoding: "utf8" })
      .stdout.replace(/^[^#]*#\s*/, "")
      .split(/,\s*/)
      .map((hex) => Number.parseInt(hex, 16));
    expect(stacking.indexOf(Number(box.id))).toBeGreaterThan(stacking.indexOf(Number(pinned.id)));
    spawnSync("xdotool", ["key", "Escape"]);
    // Cancelled: the note stays, and its window is an ordinary one again.
    await waitFor(() => !xprop(under.id, "_NET_WM_STATE").includes("_NET_WM_STATE_ABOVE"), 10000, "the ordinary state back");
    expect(noteIn(a, "under")).toBeDefined();
  });

  test("a pinned note stays above another window that is raised", async () => {
    // Keeping a window above is the window manager's job; run a real one.
    wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    await sleep(800);
    app = await launchApp();
    const a = app;
    const other = await openNote(a, "below", { x: 160, y: 160, w: 320, h: 340 });
    const pinned = await openNote(a, "above", { x: 100, y: 100, w: 320, h: 340 });

    await a.click('button[title="Keep on top"]');
    await waitFor(() => noteIn(a, "above")?.pinned === true, 10000, "the pinned note saved");
    await waitFor(() => xprop(pinned.id, "_NET_WM_STATE").includes("_NET_WM_STATE_ABOVE"), 10000, "the above state");

    spawn("xdotool", ["windowactivate", other.id]);
    spawn("xdotool", ["windowraise", other.id]);
    await sleep(800);
    // Client windows from bottom to top, as the window manager keeps them.
    const stacking = () =>
      spawnSync("xprop", ["-root", "_NET_CLIENT_LIST_STACKING"], { encoding: "utf8" })
        .stdout.replace(/^[^#]*#\s*/, "")
        .split(/,\s*/)
        .map((hex) => Number.parseInt(hex, 16));
    const order = await waitFor(
      () => {
        const s = stacking();
        return s.includes(Number(pinned.id)) && s.includes(Number(other.id)) ? s : null;
      },
      5000,
      "the stacking list",
    );
    expect(order.indexOf(Number(pinned.id))).toBeGreaterThan(order.indexOf(Number(other.id)));

    // Unpinned, the other window can come on top.
    await a.click('button[title="Unpin (stop keeping on top)"]');
    await waitFor(() => !xprop(pinned.id, "_NET_WM_STATE").includes("_NET_WM_STATE_ABOVE"), 10000, "the above state gone");
    spawn("xdotool", ["windowactivate", other.id]);
    spawn("xdotool", ["windowraise", other.id]);
    await waitFor(
      () => {
        const s = stacking();
        return s.indexOf(Number(other.id)) > s.indexOf(Number(pinned.id));
      },
      5000,
      "the other window on top",
    );
  });
});

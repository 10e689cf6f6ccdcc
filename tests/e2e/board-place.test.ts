// The board comes back where it stood and at its size after a restart, as
// the note windows do; layout.json keeps holding the notes' windows only.

import { spawnSync, type ChildProcess } from "node:child_process";
import { rmSync } from "node:fs";
import { afterEach, expect, test } from "vitest";
import { launchApp, sleep, startWindowManager, stopWindowManager, tempDir, waitFor, type App, type XWindow } from "./harness";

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

const box = (w: XWindow) => ({ x: w.x, y: w.y, width: w.width, height: w.height });

test("the board comes back at the place and size it had", async () => {
  // Placing windows is the window manager's work: run a real one.
  wm = await startWindowManager();
  const home = tempDir();
  cleanups.push(() => rmSync(home, { recursive: true, force: true }));

  app = await launchApp({ dataHome: home });
  const first = await app.waitForWindow((w) => w.name === "Paperwick");
  spawnSync("xdotool", ["windowsize", "--sync", first.id, "700", "500"]);
  spawnSync("xdotool", ["windowmove", "--sync", first.id, "240", "160"]);
  const moved = await waitFor(
    () => app!.windows().find((w) => w.id === first.id && w.width === 700 && w.height === 500),
    10000,
    "the board resized",
  );
  await waitFor(() => app!.readJson("board.json")?.w === 700, 10000, "board.json");
  await app.stop();
  app = null;

  app = await launchApp({ dataHome: home });
  const again = await app.waitForWindow((w) => w.name === "Paperwick");
  await sleep(500);
  expect(box(app.windows().find((w) => w.id === again.id)!)).toEqual(box(moved));
  // The notes' layout is untouched: the board keeps its place in a file of its own.
  expect(app.readLayout()).toBeNull();
});

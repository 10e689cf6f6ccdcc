// What a screen reader finds: the real program's accessibility tree over
// AT-SPI on the test's own session bus (the program started with the
// accessibility bridge on, which the other tests leave off).

import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, expect, test } from "vitest";
import { launchApp, ROOT, tempDir, waitFor, type App } from "./harness";
import { T0, storedNote } from "../fixtures/notes";

let app: App | null = null;
let home: string | null = null;
let busPid = 0;

afterEach(async () => {
  await app?.stop();
  app = null;
  if (home) rmSync(home, { recursive: true, force: true });
  home = null;
  if (busPid > 0) {
    try {
      process.kill(busPid, "SIGTERM");
    } catch {
      // already gone
    }
  }
  busPid = 0;
});

test("the board's cards and their buttons are exposed with their names", async () => {
  home = tempDir();
  mkdirSync(join(home, "com.paperwick.app"), { recursive: true });
  const notes = [
    storedNote("n-groceries", { html: "Groceries", updatedAt: T0 + 2000 }),
    storedNote("n-plumber", { html: "Call the plumber", updatedAt: T0 + 1000 }),
  ];
  writeFileSync(join(home, "com.paperwick.app", "notes.json"), JSON.stringify({ notes, version: 1 }, null, 2));
  // A session bus of this test's own, so that the accessibility bus is started
  // afresh: one left by an earlier program on this display has the same socket
  // path, which another bus's launcher may already have taken away, and its
  // address may still stand on the root window.
  const daemon = spawnSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1"], { encoding: "utf8" });
  const [address, pid] = daemon.stdout.trim().split("\n");
  expect(address, daemon.stderr).toMatch(/^unix:/);
  busPid = Number(pid);
  spawnSync("xprop", ["-root", "-remove", "AT_SPI_BUS"]);
  const bus = { DBUS_SESSION_BUS_ADDRESS: address! };
  app = await launchApp({ dataHome: home, env: { NO_AT_BRIDGE: "0", ...bus } });
  const a = app;
  await waitFor(() => a.execute<number>("return document.querySelectorAll('.card').length;"), 15000, "the cards");

  // Debian's own Python, where python3-pyatspi is installed.
  const run = spawnSync("/usr/bin/python3", [join(ROOT, "tests/e2e/atspi-tree.py"), "30"], {
    encoding: "utf8",
    timeout: 60000,
    env: { ...process.env, ...bus },
  });
  expect(run.status, run.stderr).toBe(0);
  const found = JSON.parse(run.stdout) as Array<{ role: string; name: string }>;
  const named = (role: string) => found.filter((f) => f.role === role).map((f) => f.name);
  expect(named("article")).toEqual(["Groceries", "Call the plumber"]);
  expect(named("push button")).toEqual(
    expect.arrayContaining([
      "Open note “Groceries”",
      "Delete note “Groceries”",
      "Open note “Call the plumber”",
      "Delete note “Call the plumber”",
      "+ New note",
    ]),
  );
});

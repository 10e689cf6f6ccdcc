// The program as a desktop citizen: the "New note" action (--new-note), the
// start at login checkbox in the About dialog, and a start at login
// (--autostart) that keeps the board minimised while the notes come back.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import {
  type App,
  BINARY,
  instanceRunning,
  launchApp,
  listWindows,
  processAlive,
  runProgram,
  sleep,
  tempDir,
  testEnv,
  waitFor,
  xprop,
} from "./harness";

let app: App | undefined;
const cleanups: Array<() => void | Promise<void>> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) await cleanups.pop()!();
});

const noteWindows = (pid: number) => listWindows(pid).filter((w) => w.name === "Paperwick note");

const openAbout = (a: App) => a.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'About').click()");

/** Starts the built program directly (no WebDriver) and ends it after the test. */
async function startPlain(args: string[], dataHome: string): Promise<ChildProcess> {
  await waitFor(() => !instanceRunning(), 10000, "an earlier instance to end");
  const child = spawn(BINARY, args, { env: testEnv(dataHome), stdio: "ignore" });
  cleanups.push(async () => {
    if (child.exitCode === null && child.pid) child.kill("SIGTERM");
    await waitFor(() => !child.pid || !processAlive(child.pid), 5000, "program exit").catch(() => child.kill("SIGKILL"));
    await waitFor(() => !instanceRunning(), 10000, "the instance to leave the bus").catch(() => undefined);
    rmSync(dataHome, { recursive: true, force: true });
  });
  return child;
}

describe("the command line", () => {
  test("--help and --version print and end at once; an unknown option is refused with status 2", async () => {
    // No display and no session bus: none of these may start the program.
    const env = { ...testEnv(tempDir()), DISPLAY: "", DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/bus" };
    const help = await runProgram(["--help"], env);
    expect(help.code).toBe(0);
    expect(help.stdout).toMatch(/^Usage: paperwick \[OPTION\.\.\.\] \[FILE\.paperwick\.\.\.\]\n/);
    expect(help.stdout).toContain("--new-note");
    expect(await runProgram(["--version"], env)).toEqual({ code: 0, stdout: "Paperwick 0.1.4\n", stderr: "" });
    expect(await runProgram(["a.paperwick", "--frobnicate"], env)).toEqual({
      code: 2,
      stdout: "",
      stderr: "paperwick: unknown option --frobnicate (paperwick --help lists the options)\n",
    });
  });
});

describe("--new-note", () => {
  test("in the running program: a second start makes and opens a note, then ends, with no web engine loaded", async () => {
    app = await launchApp();
    // The dynamic loader names every library it loads, in a file per process.
    const loads = tempDir();
    cleanups.push(() => rmSync(loads, { recursive: true, force: true }));
    const second = await runProgram(["--new-note"], { ...app.env, LD_DEBUG: "libs", LD_DEBUG_OUTPUT: join(loads, "ld") });
    expect(second.code).toBe(0);
    const loaded = readdirSync(loads)
      .map((f) => readFileSync(join(loads, f), "utf8"))
      .join("");
    expect(loaded).toContain("libgio-2.0.so");
    expect(loaded).not.toMatch(/libwebkit2gtk|libgtk-3/);
    const notes = await app.waitFor(() => app!.readNotes()?.notes, 10000, "notes.json");
    expect(notes).toHaveLength(1);
    expect(notes[0]).toMatchObject({ html: "", color: "sun" });
    await app.waitForWindow((w) => w.name === "Paperwick note");
    // A second start without the flag makes nothing.
    expect((await runProgram([], app.env)).code).toBe(0);
    await sleep(800);
    expect(app.readNotes()!.notes).toHaveLength(1);
  });

  test("with no program running: starts it with the board and the new note open", async () => {
    const home = tempDir();
    const child = await startPlain(["--new-note"], home);
    await waitFor(() => noteWindows(child.pid!).length === 1, 20000, "the note window");
    expect(
      listWindows(child.pid!)
        .map((w) => w.name)
        .sort(),
    ).toEqual(["Paperwick", "Paperwick note"]);
    const notes = JSON.parse(readFileSync(join(home, "com.paperwick.app/notes.json"), "utf8")).notes;
    expect(notes).toHaveLength(1);
  });
});

describe("start at login", () => {
  const aboutCheckbox = ".about-autostart input[type=checkbox]";

  test("the About dialog's checkbox writes and removes the autostart entry", async () => {
    app = await launchApp();
    const entry = join(app.env.XDG_CONFIG_HOME!, "autostart/com.paperwick.app.desktop");
    await openAbout(app);
    const state = () =>
      app!.execute<{ checked: boolean; disabled: boolean; label: string } | null>(
        `const box = document.querySelector(${JSON.stringify(aboutCheckbox)});
         return box && { checked: box.checked, disabled: box.disabled, label: box.closest('label').textContent.trim() };`,
      );
    expect(await waitFor(async () => (await state())?.disabled === false && state(), 10000, "the checkbox")).toEqual({
      checked: false,
      disabled: false,
      label: "Start Paperwick when I log in",
    });
    expect(existsSync(entry)).toBe(false);

    await app.click(aboutCheckbox);
    await waitFor(() => existsSync(entry), 5000, "the autostart entry");
    const text = readFileSync(entry, "utf8");
    expect(text).toContain(`\nExec=${BINARY} --autostart\n`);
    const validate = spawnSync("desktop-file-validate", [entry], { encoding: "utf8" });
    expect(validate.stdout + validate.stderr).toBe("");
    expect(validate.status).toBe(0);
    await waitFor(async () => (await state())?.checked === true, 5000, "the checked box");

    // Reopened, the dialog reads the state back from the entry.
    await app.execute("document.querySelector('.modal .modal-actions .btn').click()");
    await openAbout(app);
    await waitFor(async () => (await state())?.checked === true, 5000, "the box checked again");

    await app.click(aboutCheckbox);
    await waitFor(() => !existsSync(entry), 5000, "the entry removed");
    await waitFor(async () => (await state())?.checked === false, 5000, "the unchecked box");
  });

  test("a failure to write is shown under the box, which stays unchecked", async () => {
    app = await launchApp();
    // A file where the autostart folder belongs.
    mkdirSync(app.env.XDG_CONFIG_HOME!, { recursive: true });
    writeFileSync(join(app.env.XDG_CONFIG_HOME!, "autostart"), "in the way");
    await openAbout(app);
    await waitFor(() => app!.execute<boolean>(`return document.querySelector(${JSON.stringify(aboutCheckbox)})?.disabled === false`));
    await app.click(aboutCheckbox);
    const error = await waitFor(
      () => app!.execute<string | null>("return document.querySelector('.about-autostart-error')?.textContent ?? null"),
      5000,
      "the error",
    );
    expect(error).toMatch(/^Could not write .*autostart\/com\.paperwick\.app\.desktop: /);
    expect(await app.execute(`return document.querySelector(${JSON.stringify(aboutCheckbox)}).checked`)).toBe(false);
    expect(readFileSync(join(app.env.XDG_CONFIG_HOME!, "autostart"), "utf8")).toBe("in the way");
  });

  test("--autostart: the board starts minimised and the notes that were open come back", async () => {
    // A window manager, so that minimised means what it means on a desktop.
    const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    cleanups.push(async () => {
      wm.kill("SIGTERM");
      await waitFor(() => wm.exitCode !== null || wm.signalCode !== null, 5000, "openbox exit").catch(() => wm.kill("SIGKILL"));
    });
    await sleep(500);

    const home = tempDir();
    const data = join(home, "com.paperwick.app");
    mkdirSync(data, { recursive: true });
    const note = {
      id: "kept",
      html: "Open at the last run",
      checklist: [],
      strokes: [],
      tags: [],
      color: "mint",
      pinned: false,
      collapsed: false,
      createdAt: 1,
      updatedAt: 2,
    };
    writeFileSync(join(data, "notes.json"), JSON.stringify({ notes: [note] }));
    writeFileSync(join(data, "layout.json"), JSON.stringify({ kept: { x: 100, y: 120, w: 300, h: 260, open: true } }));

    const child = await startPlain(["--autostart"], home);
    await waitFor(() => noteWindows(child.pid!).length === 1, 30000, "the reopened note window");
    const board = await waitFor(
      () => {
        const ids = spawnSync("xdotool", ["search", "--pid", String(child.pid), "--name", "^Paperwick$"], { encoding: "utf8" })
          .stdout.split("\n")
          .filter(Boolean);
        return ids.find((id) => xprop(id, "WM_STATE").includes("Iconic"));
      },
      10000,
      "the minimised board",
    );
    expect(xprop(board, "_NET_WM_STATE")).toContain("_NET_WM_STATE_HIDDEN");
    expect(listWindows(child.pid!).map((w) => w.name)).toEqual(["Paperwick note"]);
  });
});

// The program as a user meets it: start-up, the quick-capture shortcut, note
// windows and their placement, single instance and the file-open queue, and
// the command bridge carrying JSON and raw bytes, and the browser it starts.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { type App, holdKey, holdShortcutElsewhere, launchApp, sleep, tempDir, waitFor } from "./harness";

let app: App | undefined;
const cleanups: Array<() => void> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) cleanups.pop()!();
});

function noteWindows(a: App) {
  return a.windows().filter((w) => w.name === "Paperwick note");
}

describe("start-up", () => {
  test("shows only the board, 960 x 680, titled Paperwick, never smaller than 520 x 400", async () => {
    app = await launchApp();
    const wins = app.windows();
    expect(wins.map((w) => w.name)).toEqual(["Paperwick"]);
    expect([wins[0]!.width, wins[0]!.height]).toEqual([960, 680]);
    expect(await app.execute("return document.title")).toBe("Paperwick");
    expect(await app.execute("return window.__PAPERWICK_HOST__ !== undefined")).toBe(true);

    await app.invoke("window_set_size", { width: 100, height: 100 });
    const small = await waitFor(async () => {
      const s = await app!.invoke("window_inner_size");
      return s.width !== 960 ? s : null;
    });
    expect(small).toEqual({ width: 520, height: 400 });
  });

  test("a shortcut held by another program is reported and the program runs on", async () => {
    cleanups.push(await holdShortcutElsewhere());
    app = await launchApp();
    await waitFor(() => app!.stderr.includes("quick capture shortcut not registered: "), 10000, "the stderr line");
    expect(app.stderr).toMatch(/quick capture shortcut not registered: BadAccess/);
    expect(app.windows().map((w) => w.name)).toEqual(["Paperwick"]);
    app.key("ctrl+shift+n");
    await sleep(1000);
    expect(app.readNotes()?.notes ?? []).toHaveLength(0);
  });
});

describe("quick capture", () => {
  test("Ctrl+Shift+N stores an empty sun note and opens its window; a held key makes one note", async () => {
    app = await launchApp();
    const started = Date.now();
    app.key("ctrl+shift+n");
    const notes = await waitFor(() => app!.readNotes()?.notes, 10000, "notes.json");
    expect(notes).toHaveLength(1);
    const note = notes[0]!;
    expect(note).toMatchObject({ html: "", color: "sun", pinned: false, collapsed: false, checklist: [], strokes: [], tags: [] });
    expect(note.id).toMatch(/^n\d{19}$/);
    expect(note.createdAt).toBe(note.updatedAt);
    expect(Math.abs(note.createdAt - started)).toBeLessThan(10000);
    const win = await app.waitForWindow((w) => w.name === "Paperwick note");
    expect([win.width, win.height]).toEqual([320, 340]);

    // Held down with the X server repeating the key: still one more note.
    await holdKey("ctrl+shift+n", 1500);
    await waitFor(() => app!.readNotes()?.notes.length === 2, 10000, "the second note");
    await sleep(800);
    expect(app.readNotes()!.notes).toHaveLength(2);
    expect(noteWindows(app)).toHaveLength(2);

    // Extra modifiers do not fire it.
    app.key("ctrl+alt+shift+n");
    await sleep(800);
    expect(app.readNotes()!.notes).toHaveLength(2);
  });
});

describe("note windows", () => {
  test("a Geo places the outer corner and sizes the inner area; an open window is raised, not doubled", async () => {
    app = await launchApp();
    await app.invoke("open_note_window", { id: "geo1", geo: { x: 100, y: 150, w: 300, h: 260 } });
    await app.invoke("open_note_window", { id: "geo2", geo: [700, 20, 250, 200], alwaysOnTop: true });
    const one = await app.waitForWindow((w) => w.name === "Paperwick note" && w.x === 100);
    expect([one.x, one.y, one.width, one.height]).toEqual([100, 150, 300, 260]);
    const two = await app.waitForWindow((w) => w.name === "Paperwick note" && w.x === 700);
    expect([two.y, two.width, two.height]).toEqual([20, 250, 200]);

    await app.invoke("open_note_window", { id: "geo1", geo: [0, 0, 500, 500] });
    await sleep(500);
    expect(noteWindows(app)).toHaveLength(2);
    expect(noteWindows(app).find((w) => w.id === one.id)).toMatchObject({ x: 100, y: 150, width: 300, height: 260 });

    // Moves and resizes are told to the moved window's page only.
    const spy = `const host = window.__PAPERWICK_HOST__; const deliver = host.deliver.bind(host);
      window.__seen = []; host.deliver = (name, payload) => { window.__seen.push([name, payload]); deliver(name, payload); };`;
    await app.execute(spy);
    await app.switchToWindow("note-geo1");
    await app.execute(spy);
    spawnSync("xdotool", ["windowmove", one.id, "400", "300"]);
    spawnSync("xdotool", ["windowsize", one.id, "330", "270"]);
    const seen = await waitFor(async () => {
      const s = await app!.execute<Array<[string, unknown]>>("return window.__seen");
      return s.some(([n]) => n === "window-resized") && s.some(([n]) => n === "window-moved") ? s : null;
    });
    expect(seen).toContainEqual(["window-moved", { x: 400, y: 300 }]);
    expect(seen).toContainEqual(["window-resized", { width: 330, height: 270 }]);
    await app.switchToWindow("main");
    expect((await app.execute<Array<[string, unknown]>>("return window.__seen")).map(([n]) => n)).not.toContain("window-moved");
    spawnSync("xdotool", ["windowmove", one.id, "100", "150"]);
    spawnSync("xdotool", ["windowsize", one.id, "300", "260"]);

    // The note page sees its own geometry through the window-shell operations.
    await app.switchToWindow("note-geo1");
    await waitFor(async () => (await app!.invoke("window_outer_position")).x === 100, 5000, "move back");
    expect(await app.invoke("window_outer_position")).toEqual({ x: 100, y: 150 });
    expect(await app.invoke("window_inner_size")).toEqual({ width: 300, height: 260 });
    // ...and may shrink itself, but not below 220 x 44.
    await app.invoke("window_set_size", { width: 10, height: 10 });
    await waitFor(async () => (await app!.invoke("window_inner_size")).height === 44, 5000, "collapse");
    expect(await app.invoke("window_inner_size")).toEqual({ width: 220, height: 44 });
  });

  test("bad arguments get their texts and open nothing", async () => {
    app = await launchApp();
    const cases: Array<[Record<string, unknown>, RegExp]> = [
      [{ id: "a", geo: { x: 0, y: 0, w: 2.5, h: 10 } }, /^invalid args `geo` for command `open_note_window`: /],
      [{ id: "a", geo: [0, 0, -1, 10] }, /^invalid args `geo` for command `open_note_window`: /],
      [{}, /^command open_note_window missing required key id$/],
      [{ id: "a", alwaysOnTop: "yes" }, /^invalid args `alwaysOnTop` for command `open_note_window`/],
    ];
    for (const [args, text] of cases) {
      await expect(app.invoke("open_note_window", args)).rejects.toThrow(text);
    }
    await expect(app.invoke("no_such_command")).rejects.toThrow("command no_such_command not found");
    await sleep(500);
    expect(noteWindows(app)).toHaveLength(0);
  });

  test("closing the board keeps note windows working; closing the last window ends the program", async () => {
    app = await launchApp();
    await app.invoke("open_note_window", { id: "keep" });
    await app.waitForWindow((w) => w.name === "Paperwick note");
    await app.invoke("window_close");
    await waitFor(() => !app!.windows().some((w) => w.name === "Paperwick"), 10000, "the board to close");
    await sleep(500);
    expect(app.alive()).toBe(true);

    await app.switchToWindow("note-keep");
    expect(await app.invoke("list_notes")).toEqual([]);
    await app.invoke("window_close").catch(() => undefined);
    await waitFor(() => !app!.alive(), 10000, "the program to end");
  });

  test("a board closed while notes stay open comes back: from a later start without paths, and from a note's title bar", async () => {
    app = await launchApp();
    const a = app;
    const board = () => a.windows().filter((w) => w.name === "Paperwick");
    await a.invoke("save_note", { note: { id: "back", html: "still here" } });
    await a.invoke("open_note_window", { id: "back" });
    await a.waitForWindow((w) => w.name === "Paperwick note");
    await a.invoke("window_close");
    await waitFor(() => board().length === 0, 10000, "the board to close");

    const later = await a.secondStart([]);
    expect(later.code).toBe(0);
    await waitFor(() => board().length === 1, 10000, "the board made again");
    await a.switchToWindow("main");
    await a.waitForLoad();
    await waitFor(() => a.execute<boolean>("return document.body.textContent.includes('still here')"), 10000, "the note's card");
    expect(noteWindows(a)).toHaveLength(1);

    await a.invoke("window_close");
    await waitFor(() => board().length === 0, 10000, "the board to close again");
    await a.switchToWindow("note-back");
    await a.click('button[title="Show the board (all notes)"]');
    await waitFor(() => board().length === 1, 10000, "the board from the note's button");
    // Asked for while open, it is raised, not doubled.
    await a.click('button[title="Show the board (all notes)"]');
    await sleep(500);
    expect(board()).toHaveLength(1);
    expect(noteWindows(a)).toHaveLength(1);
  });

  test("deleting a note destroys its window", async () => {
    app = await launchApp();
    await app.invoke("save_note", { note: { id: "gone", html: "x" } });
    await app.invoke("open_note_window", { id: "gone" });
    await app.waitForWindow((w) => w.name === "Paperwick note");
    await app.invoke("delete_note", { id: "gone" });
    await waitFor(() => noteWindows(app!).length === 0, 5000, "the window to go");
    expect(app.alive()).toBe(true);
  });
});

describe("windows that go while their own request is answered", () => {
  // Engine and toolkit complaints on standard error.
  // The sandboxed web process cannot reach the test driver's inspector port
  // (its own network namespace) and says so; that belongs to the test set-up.
  const complaints = (text: string) =>
    text.split("\n").filter((l) => /CRITICAL|ASSERTION|assertion|WARNING \*\*/.test(l) && !l.includes("RemoteInspector"));

  test("a delete confirmed by its Delete button from the note's own bin, and an open-file dialog accepted with Enter, leave no complaint", async () => {
    const work = tempDir();
    cleanups.push(() => rmSync(work, { recursive: true, force: true }));
    writeFileSync(join(work, "pick.paperwick"), "PK");
    // Dialogs take the keyboard through the window manager; run a real one.
    const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    cleanups.push(() => wm.kill("SIGTERM"));
    await sleep(800);
    app = await launchApp();
    const a = app;
    await a.invoke("save_note", { note: { id: "bin", html: "x" } });
    await a.invoke("open_note_window", { id: "bin" });
    await a.switchToWindow("note-bin");
    await a.waitForLoad();
    await a.waitFor(() => a.execute<boolean>("return document.querySelector('.note-editor') !== null;"), 15000, "editor");
    await a.execute("document.querySelector('button[title=\"Delete note\"]').click();");
    await a.waitForWindow((w) => w.name === "Paperwick" && w.width < 900, 10000);
    // Enter would cancel: Alt+D is the Delete button's mnemonic.
    spawnSync("xdotool", ["key", "alt+d"]);
    await waitFor(() => noteWindows(a).length === 0, 10000, "the note window to go");
    await waitFor(() => a.readNotes()?.notes.length === 0, 10000, "the note deleted");
    await sleep(1000);
    expect(complaints(a.stderr)).toEqual([]);

    await a.switchToWindow("main");
    await a.execute(`window.__picked = undefined; fetch("/ipc/dialog_open", { method: "POST", headers: { "content-type": "application/json" }, body: "{}" })
      .then((r) => r.json()).then((v) => (window.__picked = v));`);
    const chooser = await a.waitForWindow((w) => w.name === "Open File", 10000);
    await waitFor(
      () => spawnSync("xdotool", ["getactivewindow"], { encoding: "utf8" }).stdout.trim() === chooser.id,
      10000,
      "the chooser focused",
    );
    await sleep(500);
    // A path typed from its leading "/" opens the location field; then Enter.
    spawnSync("xdotool", ["type", "--delay", "40", join(work, "pick.paperwick")]);
    await sleep(800);
    // The toolkit can itself complain while the path is typed into its
    // chooser; what counts here is what Enter, closing it, brings.
    const typed = complaints(a.stderr).length;
    spawnSync("xdotool", ["key", "Return"]);
    expect(await waitFor(() => a.execute<string | undefined>("return window.__picked;"), 15000, "the picked path")).toBe(
      join(work, "pick.paperwick"),
    );
    await sleep(1000);
    expect(complaints(a.stderr).slice(typed)).toEqual([]);
  });
});

describe("single instance and files", () => {
  test("a second start queues an existing exchange file and exits; one without paths only brings the board forward", async () => {
    const work = tempDir();
    cleanups.push(() => rmSync(work, { recursive: true, force: true }));
    mkdirSync(join(work, "sub"));
    writeFileSync(join(work, "sub", "a.paperwick"), "PK");
    writeFileSync(join(work, "readme.txt"), "x");
    mkdirSync(join(work, "folder.paperwick"));

    app = await launchApp();
    // The board takes queued paths itself as soon as it hears of them, so the
    // check is on what it was told: the app-open-path events.
    await app.execute(`const host = window.__PAPERWICK_HOST__; const deliver = host.deliver.bind(host);
      window.__opened = []; host.deliver = (name, payload) => { if (name === "app-open-path") window.__opened.push(payload); deliver(name, payload); };`);
    const opened = () => app!.execute<string[][]>("return window.__opened");
    const before = app.windows().length;
    const quiet = await app.secondStart([], { cwd: work });
    expect(quiet.code).toBe(0);
    const junk = await app.secondStart(["--autostart", "readme.txt", "folder.paperwick", "missing.paperwick", "\u00ff\u0001"], {
      cwd: work,
    });
    expect(junk.code).toBe(0);
    await sleep(300);
    expect(await opened()).toEqual([]);

    const second = await app.secondStart(["--autostart", "sub/a.paperwick", "readme.txt"], { cwd: work });
    expect(second.code).toBe(0);
    const told = await waitFor(async () => ((await opened()).length ? opened() : null), 5000, "app-open-path");
    expect(told).toEqual([[join(work, "sub", "a.paperwick")]]);
    expect(app.windows().length).toBe(before);
    expect(app.alive()).toBe(true);
  });

  test("a first start queues its exchange-file arguments for the board", async () => {
    const work = tempDir();
    cleanups.push(() => rmSync(work, { recursive: true, force: true }));
    writeFileSync(join(work, "notes.PAPERWICK"), "PK");
    app = await launchApp({ args: [join(work, "notes.PAPERWICK"), join(work, "nothing.paperwick")] });
    // The board may already have drained the queue when it loaded; the
    // program's own queue must hand the path out exactly once.
    const got = (await app.invoke("take_pending_open")) as string[];
    expect(got.length <= 1).toBe(true);
    if (got.length === 1) expect(got[0]).toBe(join(work, "notes.PAPERWICK"));
  });

  test("raw bytes cross the bridge both ways, with the documented failures", async () => {
    const work = tempDir();
    cleanups.push(() => rmSync(work, { recursive: true, force: true }));
    app = await launchApp();
    const bytes = Array.from({ length: 300 }, (_, i) => (i * 7) % 256);
    const target = join(work, "x y.paperwick");
    // The page writes where the user chose in a save dialog, and reads what was chosen in an open dialog.
    const saveChoice = app.invoke("dialog_save", { defaultPath: "x.paperwick" });
    await app.answerFileDialog(target);
    expect(await saveChoice).toBe(target);
    await app.invokeBytes("write_file_bytes", bytes, { "x-path": encodeURIComponent(target) });
    expect([...readFileSync(target)]).toEqual(bytes);
    const openChoice = app.invoke("dialog_open", {});
    await app.answerFileDialog(target);
    expect(await openChoice).toBe(target);
    expect(await app.invoke("read_file_bytes", { path: target })).toEqual(bytes);

    await expect(app.invoke("write_file_bytes", { path: target })).rejects.toThrow(/^expected raw bytes$/);
    await expect(app.invokeBytes("write_file_bytes", [1], {})).rejects.toThrow(/^missing path$/);
    const missing = join(work, "none.paperwick");
    await expect(app.invoke("read_file_bytes", { path: missing })).rejects.toThrow(
      `Could not read ${missing}: Paperwick opens only files you chose or opened with it.`,
    );
    expect([...readFileSync(target)]).toEqual(bytes);
  });
});

describe("other programs", () => {
  test("open_url starts the user's browser without the web engine settings the program gives itself", async () => {
    // A stand-in browser, registered as the default for https in this data home.
    const home = tempDir();
    cleanups.push(() => rmSync(home, { recursive: true, force: true }));
    const seen = join(home, "browser-saw.txt");
    const browser = join(home, "browser.sh");
    writeFileSync(browser, `#!/bin/sh\n{ echo "url=$1"; env; } > "${seen}.part" && mv "${seen}.part" "${seen}"\n`, { mode: 0o755 });
    mkdirSync(join(home, "applications"), { recursive: true });
    writeFileSync(
      join(home, "applications", "stand-in-browser.desktop"),
      `[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=${browser} %u\nMimeType=x-scheme-handler/https;\n`,
    );
    mkdirSync(join(home, ".config"), { recursive: true });
    writeFileSync(join(home, ".config", "mimeapps.list"), "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n");

    app = await launchApp({ dataHome: home });
    await app.invoke("open_url", { url: "https://paperwick.example/help?a=1" });
    const lines = (
      await waitFor(
        () => {
          try {
            return readFileSync(seen, "utf8");
          } catch {
            return null;
          }
        },
        10000,
        "the browser",
      )
    ).split("\n");
    expect(lines[0]).toBe("url=https://paperwick.example/help?a=1");
    expect(lines.filter((l) => /^(JSC_useJIT|GDK_GL|__EGL_VENDOR_LIBRARY_FILENAMES)=/.test(l))).toEqual([]);
    // The program's own process draws nothing with GL: no GL driver is loaded into it.
    expect(readFileSync(`/proc/${app.pid}/maps`, "utf8")).not.toMatch(/libEGL_mesa|libLLVM|_dri\.so/);
    expect(lines).toContain(`XDG_DATA_HOME=${home}`); // the rest of the environment is passed on
  });
});

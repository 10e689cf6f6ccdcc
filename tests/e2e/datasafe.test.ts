// The real program never loses a note to bad input or a failing disk: too
// deep input is refused before it reaches a data file, a failed save is shown
// in the note window and tried again, an unreadable notes.json is named on the
// board, and a start without a display says why it stopped.

import { spawnSync } from "node:child_process";
import { closeSync, mkdirSync, openSync, readFileSync, rmSync, unlinkSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { buildExchangeFile } from "../../ui/exchange/codec";
import type { Note } from "../../ui/model";
import { storedNote } from "../fixtures/notes";
import { launchApp, runProgram, sleep, tempDir, testEnv, type App } from "./harness";

let app: App | undefined;
const cleanups: Array<() => void> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) cleanups.pop()!();
});

const text = (a: App, css: string) => a.execute<string | null>("return document.querySelector(arguments[0])?.textContent ?? null", css);

/** `levels` arrays, one inside the other, around 0. */
function nested(levels: number): unknown {
  let v: unknown = 0;
  for (let i = 0; i < levels; i++) v = [v];
  return v;
}

/** Mounts a small file system of its own over `dir`; false where this machine does not allow it. */
function mountTmpfs(dir: string, size: string): boolean {
  mkdirSync(dir, { recursive: true });
  return spawnSync("mount", ["-t", "tmpfs", "-o", `size=${size}`, "tmpfs", dir]).status === 0;
}
function mount(...args: string[]): void {
  const r = spawnSync("mount", args);
  if (r.status !== 0) throw new Error(`mount ${args.join(" ")}: ${r.stderr}`);
}

const probe = tempDir("paperwick-mount-probe-");
const canMount = mountTmpfs(probe, "64k");
if (canMount) spawnSync("umount", [probe]);
rmSync(probe, { recursive: true, force: true });

describe("input too deep for the data files", () => {
  test("is refused by the bridge and the writer, and an import keeps only the drawn ink", async () => {
    const dir = tempDir("paperwick-deep-");
    cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
    const file = join(dir, "deep.paperwick");
    const deepNote = storedNote("deep1", {
      html: "Deep ink",
      strokes: [{ color: "#000000", size: 2, points: [[1, 2, 0.5, nested(200)]] }],
    }) as unknown as Note;
    writeFileSync(file, buildExchangeFile([deepNote]));

    app = await launchApp({ args: [file] });
    const a = app;
    await a.invoke("save_note", { note: storedNote("kept") });
    await a.invoke("set_layout_entry", { id: "kept", entry: { x: 1, y: 2, w: 300, h: 200, open: false } });

    const calls: Array<[string, Record<string, unknown>]> = [
      ["save_note", { note: storedNote("d1", { strokes: [{ color: "#000", size: 2, points: [[1, 2, 3, nested(200)]] }] }) }],
      ["set_layout_entry", { id: "d2", entry: nested(200) }],
    ];
    for (const [name, args] of calls) {
      await expect(a.invoke(name, args)).rejects.toThrow(/^invalid arguments: nesting deeper than 128 levels at line 1 column \d+$/);
    }

    // A request past the bridge's cap is refused in words the note window can show.
    const tooLarge = await a.executeAsync<string>(
      `const done = arguments[arguments.length - 1];
       const note = { id: "big", html: "x".repeat(81 * 1024 * 1024) };
       fetch("/ipc/save_note", { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ note }) })
         .then((res) => res.text().then((t) => done(res.status + " " + t)), (err) => done(String(err)));`,
    );
    expect(tooLarge).toBe("400 This is too large for Paperwick to take at once (more than 80 MB).");

    await a.waitFor(async () => (await text(a, ".modal h2")) === "Import 1 note?", 20000, "the preview");
    await a.click(".import-actions .btn-primary");
    await a.waitFor(async () => (await text(a, ".toast")) === "Imported 1 note.", 10000, "the toast");

    const listed = (await a.invoke("list_notes")) as Array<Record<string, any>>;
    expect(listed.map((n) => n.id)).toEqual(["kept", "deep1"]);
    expect(listed[1]!.strokes).toEqual([{ color: "#000000", size: 2, points: [[1, 2, 0.5]] }]);
    expect(Object.keys(a.readLayout() ?? {})).toEqual(["kept"]);
    expect(await a.execute<number>("return document.querySelectorAll('.card').length")).toBe(2);
  });
});

describe("an unreadable notes.json", () => {
  test("is named on the board with the reason, kept as it is, and a new note says why it cannot be saved", async () => {
    const damaged: Array<[string, Buffer, RegExp]> = [
      ["truncated", Buffer.from('{"notes": [{"id": "a"'), / at line 1 column \d+$/],
      ["invalid UTF-8", Buffer.from([0x7b, 0x22, 0xff, 0x22, 0x3a, 0x31, 0x7d]), / at line 1 column \d+$/],
      ["byte-order mark", Buffer.from('\ufeff{"notes": []}'), /^a byte-order mark is not allowed at line 1 column 1$/],
      ["too deep", Buffer.from('{"notes": ' + JSON.stringify(nested(140)) + "}"), /^nesting deeper than 128 levels/],
      ["1e400", Buffer.from('{"notes": [1e400]}'), / at line 1 column \d+$/],
      ["lone surrogate", Buffer.from('{"notes": [{"id": "\\ud83d"}]}'), / at line 1 column \d+$/],
    ];
    // The first damaged file is there from the start; each further one is read on Try again.
    const dataHome = tempDir();
    cleanups.push(() => rmSync(dataHome, { recursive: true, force: true }));
    const path = join(dataHome, "com.paperwick.app", "notes.json");
    mkdirSync(join(dataHome, "com.paperwick.app"));
    writeFileSync(path, damaged[0]![1]);
    app = await launchApp({ dataHome });
    const a = app;
    for (const [kind, bytes, reason] of damaged) {
      if (kind !== damaged[0]![0]) {
        writeFileSync(path, bytes);
        await a.click(".load-failure .btn");
      }
      const shown = await a.waitFor(
        async () => {
          const t = await text(a, ".load-failure-text");
          return t !== null && reason.test(/could not be read: (.*)\. Your notes/.exec(t)?.[1] ?? "") ? t : null;
        },
        10000,
        `the notice for ${kind}`,
      );
      expect(await text(a, ".load-failure-title")).toBe("Your notes could not be read.");
      const m =
        /^The file (.*) could not be read: (.*)\. Your notes are kept in it as they are, and Paperwick will not change it\. Repair or move that file, then choose Try again\.$/.exec(
          shown,
        );
      expect(m, `${kind}: ${shown}`).not.toBeNull();
      expect(m![1]).toBe(path);
      expect(m![2]).toMatch(reason);
      expect(await text(a, ".empty-title")).toBeNull();

      await a.click(".board-header .btn-primary"); // + New note
      const toast = await a.waitFor(() => text(a, ".toast"), 10000, `the toast for ${kind}`);
      expect(toast.startsWith("The note could not be created: ")).toBe(true);
      expect(readFileSync(path).equals(bytes)).toBe(true);
    }

    // Quick capture cannot store its note either: it says so in a message box
    // and opens no window that would only say the note was deleted.
    const boards = a.windows().filter((w) => w.name === "Paperwick").length;
    a.key("ctrl+shift+n");
    await a.waitFor(() => a.windows().filter((w) => w.name === "Paperwick").length === boards + 1, 10000, "the message box");
    await sleep(1500);
    expect(a.windows().filter((w) => w.name === "Paperwick note")).toEqual([]);
    expect(readFileSync(path).equals(damaged[damaged.length - 1]![1])).toBe(true);

    // Repaired: the notice goes with the next reading.
    writeFileSync(path, JSON.stringify({ notes: [storedNote("back", { html: "Back again" })], version: 1 }));
    await a.click(".load-failure .btn");
    await a.waitFor(async () => (await text(a, ".load-failure")) === null, 10000, "the notice to go");
    expect(await a.execute<number>("return document.querySelectorAll('.card').length")).toBe(1);
  });
});

describe.skipIf(!canMount)("a note window whose save fails", () => {
  test("shows Not saved with the reason, keeps the text, and saves once the disk takes it again", async () => {
    const dataHome = tempDir();
    const folder = join(dataHome, "com.paperwick.app");
    expect(mountTmpfs(folder, "512k")).toBe(true);
    // Only the note files sit on the failing file system: the web view's own
    // storage (where the account and sync keep their page storage) is bound
    // to a folder elsewhere, so its open files do not keep the folder busy.
    const webview = join(folder, "webview");
    mkdirSync(webview);
    mount("--bind", tempDir(), webview);
    cleanups.push(() => {
      spawnSync("umount", [webview]);
      spawnSync("umount", [folder]);
      rmSync(dataHome, { recursive: true, force: true });
    });
    const filler = join(folder, "filler");
    const cases: Array<{ name: string; reason: string; fail: () => void; mend: () => void }> = [
      {
        name: "read-only folder",
        reason: "Read-only file system",
        fail: () => mount("-o", "remount,ro", folder),
        mend: () => mount("-o", "remount,rw", folder),
      },
      {
        name: "full file system",
        reason: "No space left on device",
        fail: () => {
          const fd = openSync(filler, "w");
          const block = Buffer.alloc(4096, 120);
          try {
            for (;;) writeSync(fd, block);
          } catch {
            // full
          } finally {
            closeSync(fd);
          }
        },
        mend: () => unlinkSync(filler),
      },
    ];

    app = await launchApp({ dataHome });
    const a = app;
    await a.invoke("save_note", { note: storedNote("w1") });
    await a.invoke("open_note_window", { id: "w1" });
    await a.switchToWindow("note-w1");
    await a.waitForLoad();
    await a.waitFor(() => a.execute<boolean>("return document.querySelector('.note-editor') !== null;"), 15000, "editor");
    await a.click(".note-editor");
    let typed = "";
    for (const c of cases) {
      c.fail();
      const word = c.name.split(" ")[0]!.replace("-", "");
      await a.type(".note-editor", word);
      typed += word;
      const mark = await a.waitFor(() => text(a, ".note-unsaved"), 10000, `the mark (${c.name})`);
      expect(mark).toBe(`Not saved ${c.reason}`);
      // What was typed stays in the window, and more typing goes on there.
      await a.type(".note-editor", "!");
      typed += "!";
      expect(await text(a, ".note-editor")).toBe(typed);

      c.mend();
      // The retry stores it without any further typing.
      await a.waitFor(() => a.readNotes()?.notes.find((n) => n.id === "w1")?.html === typed, 15000, `the retried save (${c.name})`);
      await a.waitFor(async () => (await text(a, ".note-unsaved")) === null, 5000, "the mark to go");
    }
  });
});

test("a note with any id opens from its card, takes typing, and its window goes when it is deleted", async () => {
  app = await launchApp();
  const a = app;
  const ids = ["a b", "café", "日記3", "x&note=y#z", "📝"];
  for (const id of ids) await a.invoke("save_note", { note: storedNote(id) });
  await a.waitFor(
    async () => (await a.execute<number>("return document.querySelectorAll('.card').length")) === ids.length,
    10000,
    "the cards",
  );

  for (const [i, id] of ids.entries()) {
    await a.switchToWindow("main");
    await a.execute("document.querySelector('.card[data-note-id=\"' + CSS.escape(arguments[0]) + '\"] .btn-small').click();", id);
    await a.switchToWindow("note-" + id);
    await a.waitForLoad();
    await a.waitFor(() => a.execute<boolean>("return document.querySelector('.note-editor') !== null;"), 15000, `editor of ${id}`);
    await a.click(".note-editor");
    await a.type(".note-editor", `word${i}`);
    await a.waitFor(() => a.readNotes()?.notes.find((n) => n.id === id)?.html === `word${i}`, 10000, `the save of ${id}`);
  }
  expect(a.windows().filter((w) => w.name === "Paperwick note")).toHaveLength(ids.length);

  await a.switchToWindow("main");
  await a.invoke("delete_note", { id: "a b" });
  await a.waitFor(() => a.windows().filter((w) => w.name === "Paperwick note").length === ids.length - 1, 10000, "the window to go");
});

test("a start without a display says why it stopped and exits non-zero", async () => {
  const dataHome = tempDir();
  cleanups.push(() => rmSync(dataHome, { recursive: true, force: true }));
  const env = testEnv(dataHome);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = await runProgram([], env);
  expect(run.code).not.toBe(0);
  expect(run.stderr).toMatch(/^error while building Paperwick: cannot open the display/m);
});

// Typing straight after asking for a new note, and ending the program while
// an edit waits for its autosave: in both, every key the user typed ends up
// in notes.json.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { afterEach, describe, expect, test } from "vitest";
import { BINARY, launchApp, processAlive, sleep, waitFor, type App } from "./harness";
import { storedNote } from "../fixtures/notes";

let app: App | null = null;
const children: ChildProcess[] = [];

afterEach(async () => {
  await app?.stop();
  app = null;
  for (const c of children.splice(0)) {
    if (c.exitCode === null && c.signalCode === null) {
      c.kill("SIGTERM");
      await waitFor(() => c.exitCode !== null || c.signalCode !== null, 5000, "helper exit").catch(() => {});
    }
  }
});

/** Starts a helper program that the test ends afterwards. */
function startChild(cmd: string, args: string[]): ChildProcess {
  const c = spawn(cmd, args, { stdio: "ignore" });
  children.push(c);
  return c;
}

/** Which window gets the keyboard is the window manager's call: run a real one. */
async function withWindowManager(): Promise<void> {
  startChild("openbox", ["--sm-disable"]);
  await sleep(800);
}

const xdotool = (...args: string[]) => spawnSync("xdotool", args, { encoding: "utf8" });
const activeWindow = () => xdotool("getactivewindow").stdout.trim();

/** A note's text as typed: markup and the non-breaking spaces an editor uses at a line's end taken out. */
const plain = (html: unknown) =>
  String(html ?? "")
    .replace(/<br>/g, "\n")
    .replace(/<[^>]*>/g, "")
    .replace(/&nbsp;|\u00a0/g, " ");

// Sixteen characters, as a user would type them: capitals, spaces, digits.
const WORD = "Quick thought 42";

/** Presses `combo` and types WORD at 50 ms a key straight after, in one go. */
const shortcutThenType = (combo: string) => () => {
  xdotool("key", "--clearmodifiers", combo, "type", "--delay", "50", WORD);
};

/** Runs `paperwick --new-note`, as the desktop's keybinding does, and types WORD as soon as it has ended. */
const commandThenType = (a: App) => {
  spawnSync(BINARY, ["--new-note"], { env: a.env });
  xdotool("type", "--delay", "50", WORD);
};

describe("typing right after asking for a new note", () => {
  test.each([
    ["Ctrl+Shift+N from another program", shortcutThenType("ctrl+shift+n"), true],
    ["Ctrl+N on the board", shortcutThenType("ctrl+n"), false],
    ["paperwick --new-note from another program", commandThenType, true],
  ])("%s: all 16 keys land in the new note", async (_name, ask: (a: App) => void, fromOther) => {
    await withWindowManager();
    app = await launchApp();
    const a = app;
    const board = await a.waitForWindow((w) => w.name === "Paperwick");
    let focused = board.id;
    if (fromOther) {
      startChild("xmessage", ["-geometry", "400x120+500+500", "another program"]);
      focused = await waitFor(
        () => xdotool("search", "--onlyvisible", "--class", "xmessage").stdout.trim().split("\n")[0],
        10000,
        "the other program",
      );
    }
    xdotool("windowactivate", "--sync", focused);
    await waitFor(() => activeWindow() === focused, 10000, "the focus");

    ask(a);
    const note = await waitFor(
      () => {
        const n = a.readNotes()?.notes ?? [];
        return n.length === 1 && plain(n[0]!.html) === WORD ? n[0] : null;
      },
      15000,
      "the typed word in notes.json",
    ).catch((err) => {
      throw new Error(`${String(err)}; stored: ${JSON.stringify(a.readNotes())}`);
    });
    expect(note.color).toBe("sun");
    // Nothing went to the board's search field either.
    await a.switchToWindow("main");
    expect(await a.execute("return document.getElementById('search').value")).toBe("");
  });
});

describe("ending the program", () => {
  test("SIGTERM right after typing: the text waiting for its autosave is in notes.json", async () => {
    app = await launchApp();
    const a = app;
    const now = Date.now();
    await a.invoke("save_note", { note: storedNote("flush1", { createdAt: now, updatedAt: now }) });
    await a.invoke("open_note_window", { id: "flush1" });
    await a.switchToWindow("note-flush1");
    await a.waitForLoad();
    await a.waitFor(() => a.execute<boolean>("return document.querySelector('.note-editor') !== null;"), 15000, "editor");
    await a.type(".note-editor", "Saved before the end");
    // Well inside the 350 ms autosave pause.
    process.kill(a.pid, "SIGTERM");
    await waitFor(() => !processAlive(a.pid), 10000, "the program to end");
    expect(a.readNotes()?.notes.find((n) => n.id === "flush1")?.html).toBe("Saved before the end");
  });
});

// Files in the real program: the open and save dialogs start in the user's
// documents folder, and a file imported a second time offers to leave out
// the notes already here unchanged.

import { spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, expect, test } from "vitest";
import { buildExchangeFile } from "../../ui/exchange/codec";
import type { Note } from "../../ui/model";
import { storedNote } from "../fixtures/notes";
import { key, launchApp, sleep, tempDir, type App } from "./harness";

let app: App | undefined;
const cleanups: Array<() => void> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) cleanups.pop()!();
});

function folder(): string {
  const dir = tempDir("paperwick-files-");
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

/** Accepts the file dialog as it opened: Return on its name field (save) or a bare name (open). */
async function acceptIn(a: App, typed: string | null): Promise<void> {
  const dialog = await a.waitForWindow((w) => w.name === "Open File" || w.name === "Save File");
  spawnSync("xdotool", ["windowfocus", "--sync", dialog.id]);
  await sleep(300);
  if (typed !== null) {
    key("ctrl+l");
    await sleep(200);
    spawnSync("xdotool", ["type", "--delay", "20", typed]);
    await sleep(300);
  }
  key("Return");
  await a.waitFor(() => !a.windows().some((w) => w.id === dialog.id), 15000, "the dialog to close");
}

test("open and save dialogs start in the documents folder, not where the program was started", async () => {
  const home = folder();
  const documents = join(home, "Papers");
  const started = join(home, "started-here");
  mkdirSync(documents);
  mkdirSync(started);
  mkdirSync(join(home, ".config"));
  writeFileSync(join(home, ".config/user-dirs.dirs"), `XDG_DOCUMENTS_DIR="${documents}"\n`);
  writeFileSync(join(documents, "mine.paperwick"), "PK");
  writeFileSync(join(started, "mine.paperwick"), "PK");

  app = await launchApp({ dataHome: home, cwd: started });
  const a = app;
  const saved = a.invoke("dialog_save", { defaultPath: "Paperwick notes.paperwick" });
  await acceptIn(a, null);
  expect(await saved).toBe(join(documents, "Paperwick notes.paperwick"));
  const opened = a.invoke("dialog_open", {});
  await acceptIn(a, "mine.paperwick");
  expect(await opened).toBe(join(documents, "mine.paperwick"));
});

test("the same file imported again leaves out the notes already here unchanged", async () => {
  const dir = folder();
  const file = join(dir, "backup.paperwick");
  writeFileSync(file, buildExchangeFile([storedNote("k1", { html: "One" }), storedNote("k2", { html: "Two" })] as Note[]));

  app = await launchApp({ args: [file] });
  const a = app;
  const heading = () => a.execute<string | null>("return document.querySelector('.modal h2')?.textContent ?? null");
  await a.waitFor(async () => (await heading()) === "Import 2 notes?", 20000, "the first preview");
  await a.click(".import-actions .btn-primary");
  await a.waitFor(() => a.readNotes()?.notes.length === 2, 10000, "two notes");
  // One of them is edited here since.
  await a.invoke("save_note", { note: storedNote("k2", { html: "Two, edited" }) });

  expect((await a.secondStart([file])).code).toBe(0);
  await a.waitFor(async () => (await heading()) === "Import 1 note?", 10000, "the second preview");
  expect(await a.execute<boolean>("return document.querySelector('.import-skip input').checked")).toBe(true);
  await a.click(".import-actions .btn-primary");
  const notes = await a.waitFor(() => (a.readNotes()?.notes.length === 3 ? a.readNotes()!.notes : null), 10000, "three notes");
  expect(notes.map((n) => n.html).sort()).toEqual(["One", "Two", "Two, edited"]);
});

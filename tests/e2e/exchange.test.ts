// Exchange files handed to the real program: on its command line at start,
// and by a second start while it runs.
import { writeFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterEach, expect, test } from "vitest";
import { buildExchangeFile } from "../../ui/exchange/codec";
import type { Note } from "../../ui/model";
import { type App, launchApp, sleep, tempDir } from "./harness";

let app: App | undefined;
const cleanups: Array<() => void> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) cleanups.pop()!();
});

const T = Date.UTC(2026, 4, 1);
const note = (id: string, html: string): Note => ({
  id,
  html,
  checklist: [{ id: `${id}-c`, text: "tick me", done: true }],
  strokes: [
    {
      color: "#1f2937",
      size: 4,
      points: [
        [1, 2, 0.5],
        [3, 4, 0.75],
        [5, 6.5, 1],
      ],
    },
  ],
  tags: ["shared"],
  color: "mint",
  pinned: true,
  collapsed: false,
  createdAt: T,
  updatedAt: T + 1,
});

const heading = (a: App) => a.execute<string | null>("return document.querySelector('.modal h2')?.textContent ?? null");
const from = (a: App) => a.execute<string | null>("return document.querySelector('.import-from')?.textContent ?? null");
const dialogs = (a: App) => a.execute<number>("return document.querySelectorAll('.modal').length");

test("two files on the command line are previewed one after the other; a confirmed import lands in notes.json", async () => {
  const dir = tempDir("paperwick-exchange-");
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  const first = join(dir, "first.paperwick");
  const second = join(dir, "second.paperwick");
  writeFileSync(first, buildExchangeFile([note("a1", "From the first file"), note("a2", "Also first")]));
  writeFileSync(second, buildExchangeFile([note("b1", "From the second file")]));

  app = await launchApp({ args: [first, second] });
  await app.waitFor(async () => (await heading(app!)) === "Import 2 notes?", 20000, "the first preview");
  expect(await from(app)).toBe("From first.paperwick");
  // The second file waits for this dialog to be closed.
  await sleep(1000);
  expect(await heading(app)).toBe("Import 2 notes?");
  expect(await dialogs(app)).toBe(1);

  await app.click(".import-actions .btn:not(.btn-primary)"); // Cancel
  await app.waitFor(async () => (await heading(app!)) === "Import 1 note?", 10000, "the second preview");
  expect(await from(app)).toBe("From second.paperwick");

  await app.click(".import-actions .btn-primary"); // Import
  const stored = await app.waitFor(() => app!.readNotes()?.notes, 10000, "notes.json");
  expect(stored).toEqual([note("b1", "From the second file")]);
  await app.waitFor(
    async () => (await app!.execute<string | null>("return document.querySelector('.toast')?.textContent ?? null")) === "Imported 1 note.",
    5000,
    "the toast",
  );
  expect(await dialogs(app)).toBe(0);

  // A file handed over by a second start while the program runs is offered too.
  const third = join(dir, "third.paperwick");
  writeFileSync(third, buildExchangeFile([note("b1", "Same id as the one just imported")]));
  const started = await app.secondStart([third]);
  expect(started.code).toBe(0);
  await app.waitFor(async () => (await heading(app!)) === "Import 1 note?", 10000, "the third preview");
  expect(await app.execute<string | null>("return document.querySelector('.import-renamed')?.textContent ?? null")).toBe(
    "1 of these is already in your notes, so it will be added as new copies. Your existing notes are not changed.",
  );
  await app.click(".import-actions .btn-primary");
  const after = await app.waitFor(() => (app!.readNotes()?.notes.length === 2 ? app!.readNotes()!.notes : null), 10000, "two notes");
  expect(after.find((n) => n.id === "b1")).toEqual(note("b1", "From the second file"));
  expect(after.find((n) => n.id !== "b1")).toMatchObject({ html: "Same id as the one just imported", color: "mint" });
});

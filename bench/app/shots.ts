// Screenshots of the real program for looking at by eye: the board at its
// minimum width (520 px), 700 and 960 px, its About dialog and account panel,
// a note with text and a checklist, and a dark ("slate") note with ink.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/shots.ts [output folder]
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchApp, sleep, tempDir, waitFor } from "../../tests/e2e/harness";
import { dozen } from "../../tests/browser/board-fixtures";
import { storedNote } from "../../tests/fixtures/notes";

const out = process.argv[2] ?? "/tmp/paperwick-shots";
mkdirSync(out, { recursive: true });
const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
await sleep(800);

const home = tempDir();
const dir = join(home, "com.paperwick.app");
mkdirSync(dir, { recursive: true });
const ink = (color: string, y: number) => ({
  color,
  size: 4,
  points: Array.from({ length: 30 }, (_, i) => [20 + i * 8, y + Math.sin(i / 3) * 10, 0.5]),
});
const slate = storedNote("slate", {
  color: "slate",
  html: "Dark note<br>with some text",
  tags: ["work"],
  strokes: [ink("#1d2433", 140), ink("#d93a2b", 170), ink("#2456c8", 200)],
});
writeFileSync(join(dir, "notes.json"), JSON.stringify({ notes: [...dozen(), slate], version: 1 }));

const shot = (name: string, geometry: string) => {
  spawnSync("import", ["-window", "root", "-crop", geometry, join(out, name + ".png")]);
  console.log(join(out, name + ".png"));
};

const app = await launchApp({ dataHome: home });
try {
  await waitFor(() => app.execute<boolean>("return document.querySelectorAll('.card').length > 0;"), 30000, "cards");
  for (const width of [520, 700, 960]) {
    await app.invoke("window_set_size", { width, height: 500 });
    await sleep(700);
    const board = app.windows().find((w) => w.name === "Paperwick")!;
    shot(`board-${width}`, `${board.width}x${board.height}+${board.x}+${board.y}`);
  }
  const board = () => app.windows().find((w) => w.name === "Paperwick")!;
  const boardShot = (name: string) => shot(name, `${board().width}x${board().height}+${board().x}+${board().y}`);
  const press = (label: string) =>
    app.execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]).click();", label);
  const escape = () => app.execute("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));");
  await app.invoke("window_set_size", { width: 960, height: 680 });
  await sleep(700);
  await press("About");
  await sleep(700);
  boardShot("board-about");
  await escape();
  await press("Account");
  await sleep(700);
  boardShot("board-account");
  await escape();

  await app.invoke("open_note_window", { id: "n-groceries", geo: { x: 1000, y: 60, w: 320, h: 400 } });
  await app.switchToWindow("note-n-groceries");
  await app.waitForLoad();
  await sleep(700);
  const groceries = app.windows().find((w) => w.name === "Paperwick note")!;
  shot("note-checklist", `${groceries.width}x${groceries.height}+${groceries.x}+${groceries.y}`);
  await app.invoke("window_close");

  await app.switchToWindow("main");
  await app.invoke("open_note_window", { id: "slate", geo: { x: 1200, y: 100, w: 320, h: 340 } });
  await app.switchToWindow("note-slate");
  await app.waitForLoad();
  await sleep(700);
  await app.click('button[title="Pen (draw or write by hand)"]');
  await sleep(500);
  const note = app.windows().find((w) => w.name === "Paperwick note")!;
  shot("note-slate", `${note.width}x${note.height}+${note.x}+${note.y}`);
} finally {
  await app.stop();
  rmSync(home, { recursive: true, force: true });
  wm.kill("SIGTERM");
}

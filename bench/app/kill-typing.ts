// The real program under a window manager, killed (SIGKILL) while typing
// goes on steadily (a key every 60 ms, no pause): per run, how many of the
// characters the note window had received are in notes.json, how many
// arrived more than a second before the kill and were lost, and how long
// before the kill the oldest lost character arrived.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/kill-typing.ts   (RUNS=10)
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launchApp, sleep, tempDir, waitFor } from "../../tests/e2e/harness";
import { typeThenKill } from "../../tests/e2e/steady-typing";
import { storedNote } from "../../tests/fixtures/notes";

const RUNS = Number(process.env.RUNS ?? 10);

const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
await sleep(800);
const rows: string[] = [];
let lostOld = 0;
let worstAge = 0;
try {
  for (let run = 1; run <= RUNS; run++) {
    const home = tempDir();
    mkdirSync(join(home, "com.paperwick.app"), { recursive: true });
    writeFileSync(join(home, "com.paperwick.app/notes.json"), JSON.stringify({ notes: [storedNote("typed")], version: 1 }));
    const app = await launchApp({ dataHome: home });
    try {
      await app.invoke("open_note_window", { id: "typed" });
      const win = await app.waitForWindow((w) => w.name === "Paperwick note");
      spawnSync("xdotool", ["windowactivate", "--sync", win.id]);
      await app.switchToWindow("note-typed");
      await waitFor(
        () => app.execute<boolean>("return document.activeElement?.classList.contains('note-editor') === true;"),
        10000,
        "the caret",
      );
      // Kill somewhere between 2 and 4 seconds into the typing.
      const r = await typeThenKill(app, "typed", 2000 + Math.round(Math.random() * 2000));
      const old = Math.max(0, r.olderThan(1000) - r.stored);
      lostOld += old > 0 ? 1 : 0;
      worstAge = Math.max(worstAge, r.oldestLostMs);
      rows.push(
        `run ${String(run).padStart(2)}: received ${r.received}, stored ${r.stored}, lost ${r.received - r.stored}` +
          ` (${old} received over 1 s before the kill), oldest lost ${r.oldestLostMs} ms before the kill`,
      );
      console.log(rows.at(-1));
    } finally {
      await app.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
} finally {
  wm.kill("SIGTERM");
}
console.log(
  `\n${lostOld} of ${RUNS} runs lost characters received over 1 s before the kill; the oldest lost one arrived at most ${worstAge} ms before it`,
);

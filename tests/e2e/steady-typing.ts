// Steady typing into a note window of the real program, ended by SIGKILL
// while the keys still come: what notes.json holds afterwards, against what
// the page had received and when. Shared by the end-to-end test and the
// benchmark (bench/app/kill-typing.ts).

import { spawn } from "node:child_process";
import { processAlive, sleep, waitFor, type App } from "./harness";

/** What one run found. */
export interface KillRun {
  /** Characters the page had received when the program was killed. */
  received: number;
  /** Characters of that text stored in notes.json. */
  stored: number;
  /** The stored text is the start of what was typed. */
  prefix: boolean;
  /** Characters received more than `ageMs` before the kill. */
  olderThan: (ageMs: number) => number;
  /** How long before the kill the oldest lost character arrived (0 when none was lost). */
  oldestLostMs: number;
}

const TEXT = "the quick brown fox jumps over the lazy dog ".repeat(4);

/**
 * Types into the open note window `id` (its page driven, its editor holding
 * the caret, the note empty) at `delayMs` a key, kills the program after
 * `killAfterMs`, and compares notes.json with what the page had received.
 */
export async function typeThenKill(app: App, id: string, killAfterMs: number, delayMs = 60): Promise<KillRun> {
  // The page records when each character arrived; the record is read just
  // before the kill.
  await app.execute(`
    window.__typed = [];
    document.addEventListener("input", () => {
      const ed = document.querySelector(".note-editor");
      window.__typed.push([Date.now(), (ed && ed.textContent || "").length]);
    }, true);`);
  const typist = spawn("xdotool", ["type", "--delay", String(delayMs), TEXT], { stdio: "ignore" });
  try {
    await sleep(killAfterMs);
    const typed = await app.execute<Array<[number, number]>>("return window.__typed;");
    const killedAt = Date.now();
    process.kill(app.pid, "SIGKILL");
    await waitFor(() => !processAlive(app.pid), 10000, "the program to end");
    const html = String(app.readNotes()?.notes.find((n) => n.id === id)?.html ?? "");
    const stored = html.replace(/&nbsp;|\u00a0/g, " ");
    const received = typed.at(-1)?.[1] ?? 0;
    const olderThan = (ageMs: number) => typed.filter(([at]) => at < killedAt - ageMs).reduce((n, [, len]) => Math.max(n, len), 0);
    const firstLost = typed.find(([, len]) => len > stored.length);
    return {
      received,
      stored: stored.length,
      prefix: TEXT.startsWith(stored),
      olderThan,
      oldestLostMs: firstLost ? killedAt - firstLost[0] : 0,
    };
  } finally {
    if (typist.exitCode === null && typist.signalCode === null) typist.kill("SIGTERM");
  }
}

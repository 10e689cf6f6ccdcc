// "New note" from the desktop with the program running: from starting
// `paperwick --new-note` (the command's own process start included) to the
// new note's window mapped, seen from the X server by a small client that
// starts the command itself. With BASE_BIN naming another build of the
// program (an earlier one), both run at once, each on a session bus of its
// own, and the rounds alternate between them.
// Run: bash tools/build
//      BASE_BIN=/path/to/older/paperwick bash tools/with-display npx vite-node bench/app/new-note.ts
import { spawn } from "node:child_process";
import { type App, BINARY, launchApp, sleep, waitFor } from "../../tests/e2e/harness";
import { captureProbe } from "./probe";
import { startSessionBus, type SessionBus } from "../../tests/e2e/session-bus";

const ROUNDS = Number(process.env.ROUNDS ?? 10);

const probe = captureProbe();

/** Runs `binary --new-note` under the probe; from its start to its end, and to the first window mapped. */
function timeNewNote(binary: string, env: NodeJS.ProcessEnv): Promise<{ ended: number; mapped: number }> {
  return new Promise((res, rej) => {
    const child = spawn(probe, ["--run", binary, "--new-note"], { env, stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout!.on("data", (d: Buffer) => (out += d.toString()));
    child.on("exit", () => {
      const start = Number(/^start ([\d.]+)$/m.exec(out)?.[1] ?? NaN);
      const map = Number(/^map ([\d.]+)$/m.exec(out)?.[1] ?? NaN);
      const exit = /^exit (-?\d+) ([\d.]+)$/m.exec(out);
      if (exit?.[1] !== "0" || Number.isNaN(map)) return rej(new Error(`--new-note failed: ${out}`));
      res({ ended: Number(exit[2]) - start, mapped: map - start });
    });
  });
}

const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)]!.toFixed(0)} ms, min ${s[0]!.toFixed(0)}, max ${s[s.length - 1]!.toFixed(0)} (${s.length} runs)`;
};

interface Contender {
  name: string;
  binary: string;
  bus: SessionBus;
  app: App;
  times: number[];
  ends: number[];
}

const builds = [{ name: "this build", binary: BINARY }];
if (process.env.BASE_BIN) builds.push({ name: `base (${process.env.BASE_BIN})`, binary: process.env.BASE_BIN });

const contenders: Contender[] = [];
try {
  for (const b of builds) {
    const bus = await startSessionBus();
    const app = await launchApp({ binary: b.binary, env: { ...bus.env } });
    contenders.push({ ...b, bus, app, times: [], ends: [] });
  }
  for (let round = 0; round < ROUNDS; round++) {
    for (const c of round % 2 ? [...contenders].reverse() : contenders) {
      await sleep(500);
      const known = new Set((c.app.readNotes()?.notes ?? []).map((n) => n.id));
      const t = await timeNewNote(c.binary, c.app.env);
      c.times.push(t.mapped);
      c.ends.push(t.ended);
      const fresh = await waitFor(() => (c.app.readNotes()?.notes ?? []).find((n) => !known.has(n.id)), 20000, "the new note");
      await c.app.switchToWindow("note-" + fresh.id);
      await c.app.invoke("window_close").catch(() => undefined);
      await c.app.switchToWindow("main");
    }
  }
  console.log("paperwick --new-note with the program running: to the note window mapped, and to the command's own end");
  for (const c of contenders) {
    console.log(`  ${c.name}: mapped ${stats(c.times)}`);
    console.log(`  ${" ".repeat(c.name.length)}  ended  ${stats(c.ends)}`);
  }
  if (contenders.length === 2) {
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
    const ratio = (f: (c: Contender) => number[]) => (median(f(contenders[0]!)) / median(f(contenders[1]!))).toFixed(2);
    console.log(`  ratio of medians (this build / base): mapped ${ratio((c) => c.times)}, ended ${ratio((c) => c.ends)}`);
  }
} finally {
  for (const c of contenders) {
    await c.app.stop();
    await c.bus.stop();
  }
}

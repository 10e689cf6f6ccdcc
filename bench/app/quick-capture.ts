// Quick capture in the real program under a window manager (openbox): from
// the key press of Ctrl+Shift+N (another program focused) or Ctrl+N (the
// board focused) to the new window being mapped, and to the first typed
// character being in the note's editor, while a 16-character word is typed
// at 50 ms a key straight after the shortcut. A small X client presses the
// keys (XTest) and watches the root window for the map, so the figures start
// at the press itself.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/quick-capture.ts
import { spawn, spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchApp, ROOT, sleep, waitFor } from "../../tests/e2e/harness";

const ROUNDS = Number(process.env.ROUNDS ?? 5);
const WORD = "Quick thought 42";

const probe = join(tmpdir(), "paperwick-bench-capture-probe");
if (!existsSync(probe)) {
  const r = spawnSync("c++", ["-std=c++20", "-O1", "-o", probe, join(ROOT, "bench/app/capture-probe.cpp"), "-lX11", "-lXtst"], {
    encoding: "utf8",
  });
  if (r.status !== 0) throw new Error(`cannot build the capture probe: ${r.stderr}`);
}

/** Presses the shortcut, types the word; resolves to the press time and the map times after it. */
function pressAndType(combo: string): Promise<{ press: number; maps: number[] }> {
  return new Promise((res, rej) => {
    const child = spawn(probe, [combo, WORD], { stdio: ["ignore", "pipe", "inherit"] });
    let out = "";
    child.stdout!.on("data", (d: Buffer) => (out += d.toString()));
    child.on("exit", (code) => {
      const press = Number(/^press ([\d.]+)$/m.exec(out)?.[1] ?? NaN);
      if (code !== 0 || Number.isNaN(press)) return rej(new Error(`capture probe failed (${code}): ${out}`));
      res({ press, maps: [...out.matchAll(/^map ([\d.]+)$/gm)].map((m) => Number(m[1])) });
    });
  });
}

const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
await sleep(800);
const other = spawn("xmessage", ["-geometry", "400x120+900+600", "another program"], { stdio: "ignore" });

const xdotool = (...args: string[]) => spawnSync("xdotool", args, { encoding: "utf8" });
const stats = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[Math.floor(s.length / 2)]!.toFixed(0)} ms, min ${s[0]!.toFixed(0)}, max ${s[s.length - 1]!.toFixed(0)} (${s.length} runs)`;
};

const app = await launchApp();
try {
  const board = await app.waitForWindow((w) => w.name === "Paperwick");
  const otherId = await waitFor(
    () => xdotool("search", "--onlyvisible", "--class", "xmessage").stdout.trim().split("\n")[0],
    10000,
    "xmessage",
  );
  for (const [name, combo, focus] of [
    ["Ctrl+Shift+N from another program", "ctrl+shift+n", otherId],
    ["Ctrl+N on the board", "ctrl+n", board.id],
  ] as const) {
    const mapped: number[] = [];
    const typed: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      xdotool("windowactivate", "--sync", focus);
      await sleep(500);
      const known = new Set((app.readNotes()?.notes ?? []).map((n) => n.id));
      const { press: t0, maps } = await pressAndType(combo);
      const fresh = await waitFor(
        () => (app.readNotes()?.notes ?? []).find((n) => !known.has(n.id) && String(n.html).includes("42")),
        20000,
        "the typed note",
      );
      if (maps.length > 0) mapped.push(maps[0]! - t0);
      await app.switchToWindow("note-" + fresh.id);
      const first = await app.execute<number | null>(
        "const m = performance.getEntriesByName('paperwick:first-text')[0]; return m ? performance.timeOrigin + m.startTime : null;",
      );
      if (first !== null) typed.push(first - t0);
      const lost = String(fresh.html).replace(/&nbsp;|\u00a0/g, " ") !== WORD;
      if (lost) console.log(`  ${name}: stored ${JSON.stringify(fresh.html)}`);
      await app.invoke("window_close").catch(() => undefined);
      await app.switchToWindow("main");
      await sleep(300);
    }
    console.log(`${name}`);
    console.log(`  key press to window mapped:             ${stats(mapped)}`);
    console.log(`  key press to first character in editor: ${stats(typed)}`);
  }
} finally {
  await app.stop();
  other.kill("SIGTERM");
  wm.kill("SIGTERM");
}

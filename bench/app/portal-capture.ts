// The desktop portal's global shortcut on Wayland (weston, headless, with
// XWayland, and the stand-in portal of the tests on a session bus of its
// own): from the portal sending Activated to the new note's window mapped,
// seen from the X server by the capture probe.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/portal-capture.ts
import { spawn } from "node:child_process";
import { launchApp, sleep, waitFor } from "../../tests/e2e/harness";
import { captureProbe } from "./probe";
import { startSessionBus } from "../../tests/e2e/session-bus";
import { type Cleanups, startPortal, startWeston } from "../../tests/e2e/wayland-session";

const ROUNDS = Number(process.env.ROUNDS ?? 8);
const probe = captureProbe();

const cleanups: Cleanups = [];
const times: number[] = [];
try {
  const bus = await startSessionBus();
  cleanups.push(() => bus.stop());
  const weston = await startWeston(cleanups);
  const portal = await startPortal(bus.env, [], cleanups);
  const display = process.env.DISPLAY;
  process.env.DISPLAY = weston.env.DISPLAY;
  cleanups.push(() => {
    process.env.DISPLAY = display;
  });
  const app = await launchApp({ env: { ...bus.env, ...weston.env } });
  cleanups.push(() => app.stop());
  await waitFor(() => portal.lines().some((l) => l.startsWith("bind ")), 20000, "the shortcut bound");
  for (let round = 0; round < ROUNDS; round++) {
    await sleep(500);
    const known = new Set((app.readNotes()?.notes ?? []).map((n) => n.id));
    const watcher = spawn(probe, ["--watch", "4000"], {
      env: { ...process.env, DISPLAY: weston.env.DISPLAY },
      stdio: ["ignore", "pipe", "inherit"],
    });
    let out = "";
    watcher.stdout!.on("data", (d: Buffer) => (out += d.toString()));
    await waitFor(() => out.includes("ready\n"), 10000, "the probe");
    const sent = portal.lines().length;
    portal.send("activate new-note");
    const activated = Number(
      (
        await waitFor(
          () =>
            portal
              .lines()
              .slice(sent)
              .find((l) => l.startsWith("activated ")),
          10000,
          "Activated sent",
        )
      ).split(" ")[2],
    );
    const fresh = await waitFor(() => (app.readNotes()?.notes ?? []).find((n) => !known.has(n.id)), 20000, "the new note");
    await new Promise((res) => watcher.on("exit", res));
    const map = Number(/^map ([\d.]+)$/m.exec(out)?.[1] ?? NaN);
    if (!Number.isNaN(map)) times.push(map - activated);
    await app.switchToWindow("note-" + fresh.id);
    await app.invoke("window_close").catch(() => undefined);
    await app.switchToWindow("main");
  }
  const s = [...times].sort((a, b) => a - b);
  console.log("Activated from the portal to the note window mapped (weston + XWayland)");
  console.log(
    `  median ${s[Math.floor(s.length / 2)]!.toFixed(0)} ms, min ${s[0]!.toFixed(0)}, max ${s[s.length - 1]!.toFixed(0)} (${s.length} runs)`,
  );
} finally {
  while (cleanups.length) await cleanups.pop()!();
}

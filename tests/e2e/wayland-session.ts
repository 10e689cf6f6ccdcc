// A Wayland session for tests and benchmarks: weston on its headless back
// end with XWayland, and a stand-in for the desktop portal's global shortcuts
// (portal-standin.py) on a session bus. Each start adds its own ending to the
// caller's list of clean-ups.
import { spawn, type ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { ROOT, tempDir, waitFor } from "./harness";

export type Cleanups = Array<() => void | Promise<void>>;

export async function ended(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  await waitFor(() => child.exitCode !== null || child.signalCode !== null, 5000, "a helper to end").catch(() => child.kill("SIGKILL"));
}

/** weston on the headless back end with XWayland; its Wayland socket and X display. */
export async function startWeston(cleanups: Cleanups): Promise<{ env: Record<string, string> }> {
  const runtime = tempDir("paperwick-wl-");
  chmodSync(runtime, 0o700);
  mkdirSync("/tmp/.X11-unix", { recursive: true, mode: 0o1777 });
  const log = join(runtime, "weston.log");
  const weston = spawn(
    "weston",
    ["--backend=headless-backend.so", "--xwayland", "--socket=wayland-paperwick", "--idle-time=0", `--log=${log}`],
    { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, stdio: "ignore" },
  );
  cleanups.push(async () => {
    await ended(weston);
    rmSync(runtime, { recursive: true, force: true });
  });
  const display = await waitFor(
    () => /xserver listening on display (:\d+)/.exec(readFileSync(log, "utf8"))?.[1],
    20000,
    "weston's X display",
  );
  return { env: { XDG_RUNTIME_DIR: runtime, WAYLAND_DISPLAY: "wayland-paperwick", DISPLAY: display, XDG_SESSION_TYPE: "wayland" } };
}

/** The portal stand-in on the bus `env` names; what it printed, and a way to send it commands. */
export async function startPortal(env: Record<string, string>, args: string[], cleanups: Cleanups) {
  const child = spawn("/usr/bin/python3", [join(ROOT, "tests/e2e/portal-standin.py"), ...args], {
    env: { ...process.env, ...env },
    stdio: ["pipe", "pipe", "inherit"],
  });
  cleanups.push(() => ended(child));
  let out = "";
  child.stdout!.on("data", (d: Buffer) => (out += d.toString()));
  await waitFor(() => out.includes("ready\n"), 10000, "the portal stand-in");
  return { lines: () => out.split("\n").filter(Boolean), send: (line: string) => child.stdin!.write(line + "\n") };
}

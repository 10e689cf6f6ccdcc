// End-to-end harness: the real program, started as a user would (through
// WebKitWebDriver, so tests can also look into its pages), on the virtual
// display and D-Bus session that tools/with-display provides.
//
//   const app = await launchApp();                 // fresh data folder, board shown
//   const board = await app.waitForWindow((w) => w.name === "Paperwick");
//   await app.key("ctrl+shift+n");                 // xdotool, to whatever has focus
//   const notes = await app.waitFor(() => app.readNotes()?.notes.length === 1 && app.readNotes());
//   await app.invoke("open_note_window", { id: "x", geo: [10, 20, 300, 260] }); // from the current page
//   await app.switchToWindow("note-x");            // WebDriver now drives that window's page
//   const second = await app.secondStart(["a.paperwick"], { cwd });  // exits, hands over its paths
//   await app.stop();                              // in afterEach: ends everything it started
//
// Run the suite with `bash tools/with-display npx vitest run --project e2e`.
// The binary is build/src/shell/paperwick unless PAPERWICK_BIN names another.

import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = resolve(fileURLToPath(new URL("../..", import.meta.url)));
export const BINARY = process.env.PAPERWICK_BIN ?? join(ROOT, "build/src/shell/paperwick");
const DRIVER = "/usr/bin/WebKitWebDriver";
// PAPERWICK_E2E_TRACE=1 prints the steps of starting and stopping the program.
const trace = (...what: unknown[]) => {
  if (process.env.PAPERWICK_E2E_TRACE) console.error(new Date().toISOString().slice(11, 23), "[e2e]", ...what);
};

export function sleep(ms: number): Promise<void> {
  return new Promise((r) => setTimeout(r, ms));
}

/** Polls `fn` until it returns a truthy value (which it then returns), or throws after `timeoutMs`. */
export async function waitFor<T>(fn: () => T | Promise<T>, timeoutMs = 15000, what = "condition"): Promise<NonNullable<T>> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v as NonNullable<T>;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    }
    await sleep(100);
  }
}

async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", rej);
    srv.listen(0, "127.0.0.1", () => {
      const addr = srv.address();
      const port = typeof addr === "object" && addr ? addr.port : 0;
      srv.close(() => res(port));
    });
  });
}

/** A top-level X window of the program, as xdotool sees it. */
export interface XWindow {
  id: string;
  name: string;
  pid: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

function run(cmd: string, args: string[]): string {
  const r = spawnSync(cmd, args, { encoding: "utf8" });
  return r.status === 0 ? r.stdout : "";
}

/** Every visible window of processes with this pid (any when pid is 0). */
export function listWindows(pid = 0): XWindow[] {
  const ids = run("xdotool", ["search", "--onlyvisible", "--name", "."]).split("\n").filter(Boolean);
  const out: XWindow[] = [];
  for (const id of ids) {
    const wpid = Number(run("xdotool", ["getwindowpid", id]).trim() || "0");
    if (pid && wpid !== pid) continue;
    const name = run("xdotool", ["getwindowname", id]).replace(/\n$/, "");
    const geo = run("xdotool", ["getwindowgeometry", "--shell", id]);
    const val = (k: string) => Number(new RegExp(`^${k}=(-?\\d+)`, "m").exec(geo)?.[1] ?? NaN);
    out.push({ id, name, pid: wpid, x: val("X"), y: val("Y"), width: val("WIDTH"), height: val("HEIGHT") });
  }
  return out;
}

/** The value of an X property of a window, as xprop prints it (without the name). */
export function xprop(windowId: string, property: string): string {
  const line = run("xprop", ["-id", windowId, property]).trim();
  const eq = line.indexOf("=");
  return eq >= 0 ? line.slice(eq + 1).trim() : line.includes(":") ? line.slice(line.indexOf(":") + 1).trim() : "";
}

/** True while the process exists and has not ended (zombies count as ended). */
export function processAlive(pid: number): boolean {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const state = stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
    return state !== "Z" && state !== "X";
  } catch {
    return false;
  }
}

/**
 * True while some process holds the program's name on the session bus (a
 * running instance): the test's own bus, or the one `env` names.
 */
export function instanceRunning(env: NodeJS.ProcessEnv = process.env): boolean {
  const r = spawnSync(
    "gdbus",
    [
      "call",
      "--session",
      "--dest",
      "org.freedesktop.DBus",
      "--object-path",
      "/org/freedesktop/DBus",
      "--method",
      "org.freedesktop.DBus.NameHasOwner",
      "com.paperwick.app",
    ],
    { encoding: "utf8", env },
  );
  return r.status === 0 && r.stdout.includes("true");
}

// One program at a time per display: it is a single-instance program, and
// keys pressed with xdotool go to whatever has the focus. Test files running
// in parallel wait here for each other's program to stop. A test that runs
// two programs at once (each on a session bus of its own) holds it twice.
const LOCK = join(tmpdir(), `paperwick-e2e-display${(process.env.DISPLAY ?? "").replace(/[^0-9]/g, "_")}.lock`);
let lockHeld = 0;

async function acquireDisplay(timeoutMs = 100000): Promise<void> {
  if (lockHeld > 0) {
    lockHeld++;
    return;
  }
  await waitFor(
    () => {
      try {
        mkdirSync(LOCK);
        writeFileSync(join(LOCK, "owner"), String(process.pid));
        return true;
      } catch {
        // Held: take it over only when its owner has ended.
        let owner = 0;
        try {
          owner = Number(readFileSync(join(LOCK, "owner"), "utf8"));
        } catch {
          return false; // being written just now
        }
        if (owner && owner !== process.pid && !processAlive(owner)) rmSync(LOCK, { recursive: true, force: true });
        return false;
      }
    },
    timeoutMs,
    "the display (another test's program is running)",
  );
  lockHeld = 1;
}

function releaseDisplay(): void {
  if (lockHeld === 0 || --lockHeld > 0) return;
  try {
    if (Number(readFileSync(join(LOCK, "owner"), "utf8")) === process.pid) rmSync(LOCK, { recursive: true, force: true });
  } catch {
    // not held
  }
}

/** Presses keys with xdotool, e.g. "ctrl+shift+n". */
export function key(combo: string): void {
  spawnSync("xdotool", ["key", "--clearmodifiers", combo]);
}

/** Starts openbox: which window gets the keyboard is a window manager's call. */
export async function startWindowManager(): Promise<ChildProcess> {
  const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
  await sleep(800);
  return wm;
}

/** Stops a window manager from `startWindowManager` and waits for it to end. */
export async function stopWindowManager(wm: ChildProcess | null): Promise<void> {
  if (!wm || wm.exitCode !== null) return;
  wm.kill("SIGTERM");
  await waitFor(() => wm.exitCode !== null || wm.signalCode !== null, 5000, "window manager exit").catch(() => {});
}

/** Holds keys down for `ms`, e.g. "ctrl+shift+n" (the X server's auto-repeat runs meanwhile). */
export async function holdKey(combo: string, ms: number): Promise<void> {
  spawnSync("xdotool", ["keydown", combo]);
  await sleep(ms);
  spawnSync("xdotool", ["keyup", combo]);
}

export interface LaunchOptions {
  /** Extra command-line arguments (after --automation). */
  args?: string[];
  /** Working directory of the program. */
  cwd?: string;
  /** A data home to reuse (XDG_DATA_HOME); a fresh one by default. */
  dataHome?: string;
  /** Extra environment. */
  env?: Record<string, string>;
  /** Wait until the board page has loaded (default true). */
  waitForBoard?: boolean;
  /** The program to start, when not the one built in build/ (an installed copy). */
  binary?: string;
}

export interface SecondStart {
  code: number | null;
  stdout: string;
  stderr: string;
}

/** The running program and the WebDriver session attached to it. */
export class App {
  /** The program's process id (from its board window). */
  pid = 0;
  private stderrText = "";
  private released = false;

  constructor(
    readonly dataHome: string,
    readonly env: NodeJS.ProcessEnv,
    private readonly driver: ChildProcess,
    private readonly base: string,
    private readonly session: string,
    private readonly ownsDataHome: boolean,
  ) {
    driver.stderr?.on("data", (d: Buffer) => (this.stderrText += d.toString()));
    driver.stdout?.on("data", (d: Buffer) => (this.stderrText += d.toString()));
  }

  /** What the program (and the driver) wrote to standard error and output so far. */
  get stderr(): string {
    return this.stderrText;
  }

  /** The data folder, $XDG_DATA_HOME/com.paperwick.app. */
  get dataDir(): string {
    return join(this.dataHome, "com.paperwick.app");
  }

  /** A data file parsed, or null when it does not exist (or is not JSON). */
  readJson(name: string): any {
    try {
      return JSON.parse(readFileSync(join(this.dataDir, name), "utf8"));
    } catch {
      return null;
    }
  }
  readNotes(): { notes: Array<Record<string, any>> } | null {
    return this.readJson("notes.json");
  }
  readLayout(): Record<string, any> | null {
    return this.readJson("layout.json");
  }

  // ---- WebDriver

  async wd(method: string, path: string, body?: unknown): Promise<any> {
    const res = await fetch(`${this.base}/session/${this.session}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const data = (await res.json()) as { value: any };
    if (!res.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(data.value)}`);
    return data.value;
  }

  /** Runs a script in the current window's page; `args` become `arguments`. */
  execute<T = any>(script: string, ...args: unknown[]): Promise<T> {
    return this.wd("POST", "/execute/sync", { script, args });
  }

  /** Runs an async script: it ends by calling `arguments[arguments.length - 1](value)`. */
  executeAsync<T = any>(script: string, ...args: unknown[]): Promise<T> {
    return this.wd("POST", "/execute/async", { script, args });
  }

  /**
   * Calls a host command from the current window's page through the real
   * bridge. Resolves to the JSON answer (raw answers as an array of bytes);
   * rejects with the failure text.
   */
  async invoke(name: string, args: Record<string, unknown> = {}): Promise<any> {
    const r = await this.executeAsync<{ ok: boolean; value: any }>(
      `const [name, args, done] = arguments;
       fetch("/ipc/" + encodeURIComponent(name), { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(args) })
         .then(async (res) => {
           const type = res.headers.get("content-type") || "";
           if (!res.ok) return done({ ok: false, value: await res.text() });
           if (type.startsWith("application/octet-stream")) return done({ ok: true, value: Array.from(new Uint8Array(await res.arrayBuffer())) });
           const text = type.startsWith("application/x-paperwick-json-gzip")
             ? await new Response(res.body.pipeThrough(new DecompressionStream("gzip"))).text()
             : await res.text();
           done({ ok: true, value: text === "" ? null : JSON.parse(text) });
         })
         .catch((err) => done({ ok: false, value: "bridge: " + String(err) }));`,
      name,
      args,
    );
    if (!r.ok) throw new Error(r.value);
    return r.value;
  }

  /** Calls a command with a raw body and headers (write_file_bytes). */
  async invokeBytes(name: string, bytes: number[], headers: Record<string, string>): Promise<any> {
    const r = await this.executeAsync<{ ok: boolean; value: any }>(
      `const [name, bytes, headers, done] = arguments;
       fetch("/ipc/" + encodeURIComponent(name), { method: "POST", headers: { ...headers, "content-type": "application/octet-stream" }, body: new Uint8Array(bytes) })
         .then(async (res) => done({ ok: res.ok, value: await res.text() }), (err) => done({ ok: false, value: String(err) }));`,
      name,
      bytes,
      headers,
    );
    if (!r.ok) throw new Error(r.value);
    return r.value === "" ? null : JSON.parse(r.value);
  }

  /** WebDriver handles of the program's pages. */
  windowHandles(): Promise<string[]> {
    return this.wd("GET", "/window/handles");
  }

  /**
   * Makes the page of the window with this label ("main", "note-<id>") the
   * one WebDriver drives. Waits for it to appear.
   */
  async switchToWindow(label: string, timeoutMs = 15000): Promise<void> {
    const wanted = label === "main" ? null : label.slice("note-".length);
    await waitFor(
      async () => {
        for (const handle of await this.windowHandles()) {
          await this.wd("POST", "/window", { handle });
          const note = await this.execute<string | null>("return new URLSearchParams(location.search).get('note');");
          if (note === wanted) return true;
        }
        return false;
      },
      timeoutMs,
      `window ${label}`,
    );
  }

  /** Waits until the current page has loaded. */
  async waitForLoad(timeoutMs = 20000): Promise<void> {
    await waitFor(() => this.execute<boolean>("return document.readyState === 'complete';"), timeoutMs, "page load");
  }

  /** Finds one element by CSS selector in the current page; returns its WebDriver id. */
  async find(css: string): Promise<string> {
    const el = await this.wd("POST", "/element", { using: "css selector", value: css });
    return Object.values(el as Record<string, string>)[0]!;
  }
  async click(css: string): Promise<void> {
    await this.wd("POST", `/element/${await this.find(css)}/click`, {});
  }
  async type(css: string, text: string): Promise<void> {
    await this.wd("POST", `/element/${await this.find(css)}/value`, { text });
  }

  // ---- windows and keys

  /** The program's visible windows. */
  windows(): XWindow[] {
    return listWindows(this.pid);
  }

  /** Waits for a visible window of the program matching `pred`. */
  waitForWindow(pred: (w: XWindow) => boolean, timeoutMs = 15000): Promise<XWindow> {
    return waitFor(() => this.windows().find(pred), timeoutMs, "window");
  }

  key(combo: string): void {
    key(combo);
  }

  /**
   * Answers the next file dialog of the program ("Open File" or "Save File")
   * with `path`, typed as a user would, and waits for the dialog to go.
   */
  async answerFileDialog(path: string, timeoutMs = 15000): Promise<void> {
    const dialog = await this.waitForWindow((w) => w.name === "Open File" || w.name === "Save File", timeoutMs);
    spawnSync("xdotool", ["windowfocus", "--sync", dialog.id]);
    await sleep(300);
    // The open dialog takes a typed path in its location field; the save
    // dialog in its name field, which holds the suggested name.
    key(dialog.name === "Open File" ? "ctrl+l" : "ctrl+a");
    await sleep(200);
    spawnSync("xdotool", ["type", "--delay", "20", path]);
    await sleep(300);
    key("Return");
    await waitFor(() => !this.windows().some((w) => w.id === dialog.id), timeoutMs, "the file dialog to close");
  }

  waitFor<T>(fn: () => T | Promise<T>, timeoutMs = 15000, what?: string): Promise<NonNullable<T>> {
    return waitFor(fn, timeoutMs, what);
  }

  /** True while the program's process runs. */
  alive(): boolean {
    return this.pid > 0 && processAlive(this.pid);
  }

  /**
   * Starts the program a second time, with the same data folder and session
   * bus, as the system would when the user opens a file. Resolves when that
   * process has ended.
   */
  secondStart(args: string[], opts: { cwd?: string; timeoutMs?: number } = {}): Promise<SecondStart> {
    return runProgram(args, this.env, opts.cwd, opts.timeoutMs);
  }

  /** Ends the session, the program and the driver, and removes a fresh data folder. */
  async stop(): Promise<void> {
    try {
      await Promise.race([fetch(`${this.base}/session/${this.session}`, { method: "DELETE" }).catch(() => undefined), sleep(5000)]);
    } catch {
      // The program may be gone already.
    }
    if (this.pid && processAlive(this.pid)) {
      try {
        process.kill(this.pid, "SIGTERM");
      } catch {
        // already ended
      }
      await waitFor(() => !processAlive(this.pid), 5000, "program exit").catch(() => {
        try {
          process.kill(this.pid, "SIGKILL");
        } catch {
          // already ended
        }
      });
    }
    if (this.driver.exitCode === null && this.driver.pid) {
      this.driver.kill("SIGTERM");
      await waitFor(() => this.driver.exitCode !== null || this.driver.signalCode !== null, 5000, "driver exit").catch(() =>
        this.driver.kill("SIGKILL"),
      );
    }
    // The next start must not find this instance still on the bus and hand over to it.
    await waitFor(() => !instanceRunning(this.env), 10000, "the instance to leave the session bus").catch(() => undefined);
    if (this.ownsDataHome) rmSync(this.dataHome, { recursive: true, force: true });
    if (!this.released) releaseDisplay();
    this.released = true;
  }
}

/** The environment the program runs in for tests: its own data, cache and config folders. */
export function testEnv(dataHome: string, extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    XDG_DATA_HOME: dataHome,
    XDG_CACHE_HOME: join(dataHome, ".cache"),
    XDG_CONFIG_HOME: join(dataHome, ".config"),
    NO_AT_BRIDGE: "1",
    GTK_USE_PORTAL: "0",
    GDK_BACKEND: "x11",
    // The board's update check asks a closed loopback port, so that test
    // traffic stays on this machine (the built-in endpoint is a real address).
    PAPERWICK_UPDATE_ENDPOINT: "http://127.0.0.1:9/latest.json",
    ...extra,
  };
  // The web process sandbox needs namespaces that some test machines (root
  // inside a container) cannot make; only there do the tests turn it off.
  if (!sandboxRuns()) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = "1";
  return env;
}

let sandboxWorks: boolean | undefined;

/** Whether bubblewrap can make the namespaces the program's web process runs in here. */
export function sandboxRuns(): boolean {
  if (sandboxWorks === undefined) {
    const r = spawnSync(
      "bwrap",
      [
        "--die-with-parent",
        "--unshare-pid",
        "--unshare-ipc",
        "--unshare-uts",
        "--unshare-net",
        "--ro-bind",
        "/",
        "/",
        "--proc",
        "/proc",
        "--dev",
        "/dev",
        "--",
        "/bin/true",
      ],
      { stdio: "ignore" },
    );
    sandboxWorks = r.status === 0;
  }
  return sandboxWorks;
}

/** Runs the binary directly to its end (a second start, or a start that must fail). */
export function runProgram(args: string[], env: NodeJS.ProcessEnv, cwd?: string, timeoutMs = 20000): Promise<SecondStart> {
  return new Promise((res, rej) => {
    const child = spawn(BINARY, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (d: Buffer) => (stdout += d.toString()));
    child.stderr.on("data", (d: Buffer) => (stderr += d.toString()));
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      rej(new Error(`paperwick ${args.join(" ")} did not end within ${timeoutMs} ms`));
    }, timeoutMs);
    child.on("exit", (code) => {
      clearTimeout(timer);
      res({ code, stdout, stderr });
    });
  });
}

/** A fresh temporary folder (removed by the caller). */
export function tempDir(prefix = "paperwick-e2e-"): string {
  return mkdtempSync(join(tmpdir(), prefix));
}

/**
 * Starts the program through WebKitWebDriver with a fresh data folder (or the
 * one given) and waits for its board window and, unless told otherwise, for
 * the board page to load.
 */
export async function launchApp(opts: LaunchOptions = {}): Promise<App> {
  const binary = opts.binary ?? BINARY;
  if (!existsSync(binary)) throw new Error(`${binary} is not built (run bash tools/build)`);
  if (!process.env.DISPLAY) throw new Error("no DISPLAY: run under bash tools/with-display");
  await acquireDisplay();
  try {
    await waitFor(() => !instanceRunning({ ...process.env, ...opts.env }), 10000, "an earlier instance to end");
  } catch (err) {
    releaseDisplay();
    throw err;
  }
  const ownsDataHome = !opts.dataHome;
  const dataHome = opts.dataHome ?? tempDir();
  const env = testEnv(dataHome, opts.env);
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`, "--host=127.0.0.1"], {
    env,
    cwd: opts.cwd,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const base = `http://127.0.0.1:${port}`;
  const before = new Set(listWindows().map((w) => w.id));
  let session = "";
  try {
    await waitFor(
      () =>
        fetch(`${base}/status`)
          .then((r) => r.ok)
          .catch(() => false),
      10000,
      "WebKitWebDriver",
    );
    trace("driver up; new session");
    const res = await fetch(`${base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary, args: ["--automation", ...(opts.args ?? [])] },
          },
        },
      }),
    });
    const data = (await res.json()) as { value: { sessionId?: string; message?: string } };
    if (!res.ok || !data.value.sessionId) throw new Error(`new session failed: ${JSON.stringify(data.value)}`);
    session = data.value.sessionId;
    trace("session", session);
  } catch (err) {
    driver.kill("SIGKILL");
    if (ownsDataHome) rmSync(dataHome, { recursive: true, force: true });
    releaseDisplay();
    throw err;
  }
  const app = new App(dataHome, env, driver, base, session, ownsDataHome);
  const board = await waitFor(
    () => listWindows().find((w) => !before.has(w.id) && w.name === "Paperwick"),
    20000,
    "the board window",
  ).catch(async (err) => {
    await app.stop();
    throw err;
  });
  app.pid = board.pid;
  trace("board window", board.id, "pid", board.pid);
  if (opts.waitForBoard !== false) {
    await app.waitForLoad();
    // The board's own code loads after the page: wait until it has drawn and
    // listens to the host, so that a test sees the board and its events.
    await app.waitFor(
      () =>
        app.execute<boolean>(
          "return (document.getElementById('root')?.childElementCount ?? 0) > 0 && !!(window.__PAPERWICK_HOST__ && window.__PAPERWICK_HOST__.__attached);",
        ),
      15000,
      "the board's view",
    );
  }
  trace("board loaded");
  return app;
}

/** Files in the data folder (names only), for checks that nothing extra was written. */
export function dataFiles(app: App): string[] {
  try {
    return readdirSync(app.dataDir)
      .filter((n) => n !== "webview")
      .sort();
  } catch {
    return [];
  }
}

/**
 * Compiles (once) and starts a small X client that holds a passive grab of
 * Ctrl+Shift+N, as another program owning the shortcut would. Returns a
 * function that ends it.
 */
export async function holdShortcutElsewhere(): Promise<() => void> {
  const exe = join(tmpdir(), "paperwick-e2e-grab-key");
  if (!existsSync(exe)) {
    const r = spawnSync("cc", ["-O1", "-o", exe, join(ROOT, "tests/e2e/grab-key.c"), "-lX11"], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`cannot build the key-grab helper: ${r.stderr}`);
  }
  const child = spawn(exe, [], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise<void>((res, rej) => {
    child.stdout!.once("data", () => res());
    child.once("exit", (code) => rej(new Error(`key-grab helper ended (${code})`)));
  });
  return () => {
    child.kill("SIGTERM");
  };
}

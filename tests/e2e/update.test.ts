// Updating a per-user install: version A, installed by install.sh into a
// fresh home, finds version B on a loopback update server (made by
// tools/release and signed with this build's test key), installs it and
// restarts into it with the same notes and windows. A package signed by
// another key is refused with the dialog showing why, and an offer of the
// running version shows nothing.
import { spawn, spawnSync } from "node:child_process";
import { createServer, type Server } from "node:http";
import { existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { type App, ROOT, launchApp, listWindows, processAlive, sleep, tempDir, waitFor } from "./harness";
import { storedNote } from "../fixtures/notes";

function ok(cmd: string, args: string[], env: NodeJS.ProcessEnv = process.env): string {
  const r = spawnSync(cmd, args, { encoding: "utf8", env, cwd: ROOT });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}):\n${r.stdout}${r.stderr}`);
  return r.stdout;
}

/** The same without blocking the worker (the release build takes minutes). */
function okAsync(cmd: string, args: string[]): Promise<string> {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { cwd: ROOT, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d: Buffer) => (out += d.toString()));
    child.stderr.on("data", (d: Buffer) => (out += d.toString()));
    child.on("error", rej);
    child.on("close", (status) => (status === 0 ? res(out) : rej(new Error(`${cmd} ${args.join(" ")} failed (${status}):\n${out}`))));
  });
}

const cache = readFileSync(join(ROOT, "build/CMakeCache.txt"), "utf8");
const VERSION_A = /^CMAKE_PROJECT_VERSION:STATIC=(.*)$/m.exec(cache)![1]!;
const VERSION_B = VERSION_A.replace(/\d+$/, (n) => String(Number(n) + 1));
const KEYS = join(ROOT, "build/update-test-key");

let work: string;
let bundleA: string;
let server: Server;
let base: string;
const requests: string[] = [];
const served = new Map<string, Buffer>();

beforeAll(async () => {
  work = tempDir("paperwick-update-");
  server = createServer((req, res) => {
    const path = (req.url ?? "/").split("?")[0]!;
    requests.push(path);
    const body = served.get(path);
    if (!body) return void res.writeHead(404).end();
    res.writeHead(200, { "content-length": body.length }).end(body);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", () => ok()));
  const address = server.address();
  base = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}/`;

  // Version A: the build under test, as its per-user bundle.
  bundleA = ok("bash", [join(ROOT, "tools/bundle"), join(ROOT, "build"), join(work, "a")]).trim();
  // Version B: a release of the next version, as a release is made, signed
  // with the key A trusts.
  const release = join(work, "release");
  await okAsync("bash", [
    join(ROOT, "tools/release"),
    "--url-base",
    base,
    "--key",
    join(KEYS, "test.key"),
    "--trust",
    join(KEYS, "test.pub"),
    "--version",
    VERSION_B,
    "--out",
    release,
    "--build",
    join(ROOT, "build/e2e-update-release"),
  ]);
  const latest = JSON.parse(readFileSync(join(release, "latest.json"), "utf8"));
  const bundleB = join(release, basename(latest.platforms["linux-x86_64"].url));
  served.set(`/${basename(bundleB)}`, readFileSync(bundleB));
  served.set("/latest.json", Buffer.from(JSON.stringify(latest)));

  // The same package signed by a key nobody trusts.
  ok("minisign", ["-G", "-W", "-p", join(work, "other.pub"), "-s", join(work, "other.key")]);
  ok("minisign", ["-S", "-s", join(work, "other.key"), "-m", bundleB, "-x", join(work, "other.minisig")]);
  const other = {
    ...latest,
    platforms: { "linux-x86_64": { ...latest.platforms["linux-x86_64"], signature: readFileSync(join(work, "other.minisig"), "utf8") } },
  };
  served.set("/other/latest.json", Buffer.from(JSON.stringify(other)));
  served.set("/same/latest.json", Buffer.from(JSON.stringify({ ...latest, version: VERSION_A })));
}, 1500000);

afterAll(async () => {
  await new Promise<void>((ok) => (server ? server.close(() => ok()) : ok()));
  if (work) rmSync(work, { recursive: true, force: true });
});

let app: App | undefined;
afterEach(async () => {
  await app?.stop();
  app = undefined;
});

/** A fresh home with version A installed by its install.sh, and notes. */
function installA(name: string) {
  const home = join(work, name);
  mkdirSync(home, { recursive: true });
  const unpack = join(home, "download");
  mkdirSync(unpack);
  ok("tar", ["-xzf", bundleA, "-C", unpack]);
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
  for (const k of ["XDG_DATA_HOME", "XDG_CONFIG_HOME"]) delete env[k];
  ok("sh", [join(unpack, readdirSync(unpack)[0]!, "install.sh")], env);
  const lib = join(home, ".local/lib/paperwick");
  const data = join(home, "data");
  mkdirSync(join(data, "com.paperwick.app"), { recursive: true });
  const notes = {
    notes: [storedNote("u1", { html: "Kept across the update" }), storedNote("u2", { html: "Open in its window" })],
    version: 1,
  };
  writeFileSync(join(data, "com.paperwick.app/notes.json"), JSON.stringify(notes, null, 2));
  writeFileSync(join(data, "com.paperwick.app/layout.json"), JSON.stringify({ u2: { x: 200, y: 150, w: 300, h: 260, open: true } }));
  return { home, lib, data, program: join(lib, "current/bin/paperwick") };
}

/** Every name under the install folder, with where links point. */
function installTree(lib: string): string[] {
  const out: string[] = [];
  const walk = (dir: string, rel: string) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isSymbolicLink()) out.push(`${r} -> ${readlinkSync(join(dir, e.name))}`);
      else if (e.isDirectory()) walk(join(dir, e.name), r);
      else out.push(r);
    }
  };
  walk(lib, "");
  return out.sort();
}

/** The installed versions and the link between them, without the updater's own notes beside them. */
const versionsOnly = (tree: string[]) => tree.filter((f) => f !== ".highest-version" && f !== ".paperwick-update.lock");
const versionsTree = (lib: string) => versionsOnly(installTree(lib));

async function startA(install: ReturnType<typeof installA>, endpoint: string): Promise<App> {
  app = await launchApp({
    binary: install.program,
    dataHome: install.data,
    env: { HOME: install.home, PAPERWICK_UPDATE_ENDPOINT: base.replace(/\/$/, "") + endpoint },
  });
  return app;
}

const dialogText = (a: App) => a.execute<string | null>("return document.querySelector('.update-prompt')?.innerText ?? null");

describe("self-update of a per-user install", () => {
  test("a package signed by another key: the dialog says so, A keeps running, nothing changes on disk", async () => {
    const install = installA("home-other");
    const before = installTree(install.lib);
    const a = await startA(install, "/other/latest.json");
    await a.waitFor(async () => (await dialogText(a))?.includes(`Paperwick ${VERSION_B} is ready to install.`), 20000, "the update dialog");
    await a.click(".update-prompt .btn-primary");
    const error = await a.waitFor(
      () => a.execute<string | null>("return document.querySelector('.update-error')?.textContent ?? null"),
      20000,
      "the error",
    );
    expect(error).toMatch(
      /^The update is signed with another key \(key ID [0-9A-F]{16}\) than the one this copy of Paperwick trusts \(key ID [0-9A-F]{16}\)\.$/,
    );
    expect(await a.execute("return document.querySelector('.update-prompt .btn-primary').textContent")).toBe("Install update");
    expect(await a.execute("return [...document.querySelectorAll('.update-prompt button')].map((b) => b.textContent)")).toEqual([
      "Install update",
      "Later",
    ]);
    expect(a.alive()).toBe(true);
    expect(realpathSync(`/proc/${a.pid}/exe`)).toBe(join(install.lib, VERSION_A, "libexec/paperwick/paperwick"));
    // The updater's own notes (the highest version seen, its lock) come with any start.
    expect(versionsTree(install.lib)).toEqual(versionsOnly(before));
    // Refused before any download.
    expect(requests.filter((r) => r.endsWith(".tar.gz"))).toEqual([]);
  });

  test("an offer of the running version shows nothing", async () => {
    const install = installA("home-same");
    const a = await startA(install, "/same/latest.json");
    await waitFor(() => requests.includes("/same/latest.json"), 20000, "the check");
    await sleep(1500);
    expect(await dialogText(a)).toBeNull();
  });

  test("install: B comes up as the running program with the same notes and windows; A goes after B's first start", async () => {
    const install = installA("home-update");
    const notesBefore = readFileSync(join(install.data, "com.paperwick.app/notes.json"), "utf8");
    const a = await startA(install, "/latest.json");
    await a.waitForWindow((w) => w.name === "Paperwick note", 20000);
    await a.waitFor(async () => (await dialogText(a))?.includes(`Paperwick ${VERSION_B} is ready to install.`), 20000, "the update dialog");
    const checks = requests.filter((r) => r === "/latest.json").length;
    await a.click(".update-prompt .btn-primary");

    const programB = join(install.lib, VERSION_B, "libexec/paperwick/paperwick");
    const pid = a.pid;
    // The process becomes B; its board and the note window come back.
    await waitFor(
      () => {
        try {
          return realpathSync(`/proc/${pid}/exe`) === programB;
        } catch {
          return false;
        }
      },
      60000,
      "the program to become B",
    );
    await waitFor(() => listWindows(pid).some((w) => w.name === "Paperwick"), 30000, "B's board");
    await waitFor(() => listWindows(pid).filter((w) => w.name === "Paperwick note").length === 1, 30000, "B's note window");
    expect(processAlive(pid)).toBe(true);
    expect(readlinkSync(join(install.lib, "current"))).toBe(VERSION_B);
    expect(readlinkSync(join(install.home, ".local/bin/paperwick"))).toBe(install.program);
    // B has started once: A's folder goes, nothing else is left over but the
    // note of the highest version installed and the update lock.
    await waitFor(() => !existsSync(join(install.lib, VERSION_A)), 20000, "A's folder to go");
    expect(readdirSync(install.lib).sort()).toEqual([".highest-version", ".paperwick-update.lock", VERSION_B, "current"]);
    expect(readFileSync(join(install.lib, ".highest-version"), "utf8")).toBe(`${VERSION_B}\n`);
    expect(readFileSync(join(install.data, "com.paperwick.app/notes.json"), "utf8")).toBe(notesBefore);
    expect(JSON.parse(readFileSync(join(install.data, "com.paperwick.app/layout.json"), "utf8")).u2.open).toBe(true);
    // B is a release build: it checks its own update server, not the test's.
    await sleep(2000);
    expect(requests.filter((r) => r === "/latest.json").length).toBe(checks);
  });
});

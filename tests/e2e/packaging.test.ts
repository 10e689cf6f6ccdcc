// The installed program: the tree `cmake --install` lays out, the Debian
// package, and the per-user bundle installed into a fresh home, from which a
// .paperwick file handed over the way a file manager does it opens in the
// program.
import { spawn, spawnSync, type SpawnSyncOptions } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { buildExchangeFile } from "../../ui/exchange/codec";
import { type App, ROOT, instanceRunning, launchApp, listWindows, processAlive, tempDir, waitFor } from "./harness";
import { startSessionBus } from "./session-bus";

const VERSION = "0.1.4";
const APP_ID = "com.paperwick.app";
const ICON_SIZES = [16, 24, 32, 48, 64, 128, 256];

function sh(cmd: string, args: string[], opts: SpawnSyncOptions = {}): { status: number | null; out: string } {
  const r = spawnSync(cmd, args, { encoding: "utf8", ...opts });
  return { status: r.status, out: `${r.stdout ?? ""}${r.stderr ?? ""}` };
}
function ok(cmd: string, args: string[], opts: SpawnSyncOptions = {}): string {
  const r = sh(cmd, args, opts);
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}):\n${r.out}`);
  return r.out;
}

/**
 * The same without blocking: long steps (building the packages, lintian) must
 * leave the test worker's event loop free, or the runner loses touch with it.
 */
function shAsync(cmd: string, args: string[], opts: { cwd?: string } = {}): Promise<{ status: number | null; out: string }> {
  return new Promise((res, rej) => {
    const child = spawn(cmd, args, { cwd: opts.cwd, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d: Buffer) => (out += d.toString()));
    child.stderr.on("data", (d: Buffer) => (out += d.toString()));
    child.on("error", rej);
    child.on("close", (status) => res({ status, out }));
  });
}
async function okAsync(cmd: string, args: string[], opts: { cwd?: string } = {}): Promise<string> {
  const r = await shAsync(cmd, args, opts);
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}):\n${r.out}`);
  return r.out;
}

function filesUnder(dir: string): string[] {
  const out: string[] = [];
  const walk = (d: string) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(relative(dir, p));
    }
  };
  walk(dir);
  return out.sort();
}

const EXPECTED_TREE = [
  "bin/paperwick",
  "libexec/paperwick/paperwick",
  `share/dbus-1/services/${APP_ID}.service`,
  `share/applications/${APP_ID}.desktop`,
  "share/doc/paperwick/changelog.gz",
  "share/doc/paperwick/copyright",
  ...ICON_SIZES.map((n) => `share/icons/hicolor/${n}x${n}/apps/${APP_ID}.png`),
  ...ICON_SIZES.map((n) => `share/icons/hicolor/${n}x${n}/mimetypes/application-x-paperwick.png`),
  "share/man/man1/paperwick.1.gz",
  `share/metainfo/${APP_ID}.metainfo.xml`,
  `share/mime/packages/${APP_ID}.xml`,
].sort();

const exchangeFile = () =>
  buildExchangeFile([
    {
      id: "p1",
      html: "Opened from the file manager",
      checklist: [],
      strokes: [],
      tags: [],
      color: "sky",
      pinned: false,
      collapsed: false,
      createdAt: 1,
      updatedAt: 2,
    },
  ]);

let work: string;
let packages: string;
beforeAll(async () => {
  work = tempDir("paperwick-packaging-");
  packages = join(work, "packages");
  await okAsync("bash", [join(ROOT, "tools/package"), packages], { cwd: ROOT });
}, 600000);
afterAll(() => {
  if (work) rmSync(work, { recursive: true, force: true });
});

describe("cmake --install", () => {
  let prefix: string;
  beforeAll(() => {
    prefix = join(work, "prefix");
    ok("cmake", ["--install", join(ROOT, "build"), "--prefix", prefix]);
  });

  test("lays out the program and its desktop files under the prefix, and nothing outside it", () => {
    expect(filesUnder(prefix)).toEqual(EXPECTED_TREE);
    // With DESTDIR every file must land under DESTDIR + prefix.
    const dest = join(work, "destdir");
    ok("cmake", ["--install", join(ROOT, "build"), "--prefix", "/opt/pw"], { env: { ...process.env, DESTDIR: dest } });
    expect(filesUnder(dest)).toEqual(EXPECTED_TREE.map((f) => `opt/pw/${f}`));
    // The bus starts the command where it will be, not where it was staged.
    expect(readFileSync(join(dest, `opt/pw/share/dbus-1/services/${APP_ID}.service`), "utf8")).toBe(
      `[D-BUS Service]\nName=${APP_ID}\nExec=/opt/pw/bin/paperwick --gapplication-service\n`,
    );
    for (const n of ICON_SIZES) {
      const png = readFileSync(join(prefix, `share/icons/hicolor/${n}x${n}/apps/${APP_ID}.png`));
      expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([n, n]);
    }
  });

  test("the desktop entry and the AppStream file validate", () => {
    const desktop = join(prefix, `share/applications/${APP_ID}.desktop`);
    expect(ok("desktop-file-validate", [desktop])).toBe("");
    const entry = readFileSync(desktop, "utf8");
    expect(entry).toContain("\nExec=paperwick %F\n");
    expect(entry).toContain("\nMimeType=application/x-paperwick;\n");
    expect(entry).toMatch(/\[Desktop Action new-note\]\nName=New note\nExec=paperwick --new-note\n/);
    expect(entry).toContain("\nDBusActivatable=true\n");
    expect(readFileSync(join(prefix, `share/dbus-1/services/${APP_ID}.service`), "utf8")).toBe(
      `[D-BUS Service]\nName=${APP_ID}\nExec=${prefix}/bin/paperwick --gapplication-service\n`,
    );
    ok("appstreamcli", ["validate", "--no-net", "--pedantic", join(prefix, `share/metainfo/${APP_ID}.metainfo.xml`)]);
  });

  test("xdg-mime: .paperwick files and our ZIPs are application/x-paperwick, handled by our entry", () => {
    const share = join(prefix, "share");
    ok("update-mime-database", [join(share, "mime")]);
    ok("update-desktop-database", [join(share, "applications")]);
    const home = join(work, "mime-home");
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "share"),
      XDG_DATA_DIRS: `${share}:/usr/share`,
      XDG_CONFIG_HOME: join(home, "config"),
    };
    delete env.XDG_CURRENT_DESKTOP;
    delete env.DESKTOP_SESSION;
    const files = join(work, "files");
    ok("mkdir", ["-p", files]);
    writeFileSync(join(files, "notes.paperwick"), exchangeFile());
    writeFileSync(join(files, "NOTES.PAPERWICK"), exchangeFile());
    writeFileSync(join(files, "renamed.bin"), exchangeFile());
    ok("zip", ["-q", "-j", join(files, "other.zip"), join(ROOT, "package.json")]);
    const byXdgMime = (name: string) => ok("xdg-mime", ["query", "filetype", join(files, name)], { env }).trim();
    expect(byXdgMime("notes.paperwick")).toBe("application/x-paperwick");
    expect(byXdgMime("NOTES.PAPERWICK")).toBe("application/x-paperwick");
    expect(byXdgMime("other.zip")).toBe("application/zip");
    // By content, as GIO (file managers, GTK) reads it: a ZIP that starts with
    // the manifest is ours whatever its name; another ZIP stays a ZIP.
    const byContent = (name: string) =>
      /standard::content-type: (\S+)/.exec(ok("gio", ["info", "-a", "standard::content-type", join(files, name)], { env }))?.[1];
    expect(byContent("renamed.bin")).toBe("application/x-paperwick");
    expect(byContent("other.zip")).toBe("application/zip");
    // Shown with the program's own icon, installed under the type's icon name.
    const icons = /standard::icon: (.*)/.exec(ok("gio", ["info", "-a", "standard::icon", join(files, "notes.paperwick")], { env }))?.[1];
    expect(icons?.split(",")[0]?.trim()).toBe("application-x-paperwick");
    expect(ok("xdg-mime", ["query", "default", "application/x-paperwick"], { env }).trim()).toBe(`${APP_ID}.desktop`);
  });
});

describe("Debian package", () => {
  const deb = () => join(packages, `paperwick_${VERSION}_${ok("dpkg", ["--print-architecture"]).trim()}.deb`);

  test("names its dependencies and holds the installed tree under /usr", () => {
    const info = ok("dpkg-deb", ["--info", deb()]);
    expect(info).toMatch(/^ Package: paperwick$/m);
    expect(info).toMatch(new RegExp(`^ Version: ${VERSION.replace(/\./g, "\\.")}$`, "m"));
    const depends = /^ Depends: (.*)$/m.exec(info)?.[1] ?? "";
    for (const lib of ["libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libglib2.0-0", "libstdc++6"]) {
      expect(depends, lib).toMatch(new RegExp(`(^|, )${lib.replace(/[.+]/g, "\\$&")} \\(>= `));
    }
    const contents = ok("dpkg-deb", ["--contents", deb()])
      .split("\n")
      .filter(Boolean)
      .map((l) => l.slice(l.indexOf("./")));
    const files = contents
      .filter((p) => !p.endsWith("/"))
      .map((p) => p.slice("./usr/".length))
      .sort();
    expect(files).toEqual(EXPECTED_TREE);
    expect(contents.every((p) => p.startsWith("./usr/") || p === "./")).toBe(true);
    // The program is stripped for the package.
    const unpacked = join(work, "deb-unpacked");
    ok("dpkg-deb", ["-x", deb(), unpacked]);
    expect(ok("file", [join(unpacked, "usr/bin/paperwick")])).toMatch(/, stripped/);
    expect(ok("file", [join(unpacked, "usr/libexec/paperwick/paperwick")])).toMatch(/, stripped/);
    expect(readFileSync(join(unpacked, `usr/share/dbus-1/services/${APP_ID}.service`), "utf8")).toBe(
      `[D-BUS Service]\nName=${APP_ID}\nExec=/usr/bin/paperwick --gapplication-service\n`,
    );
  });

  test("apt can install it here, and lintian finds no errors", async () => {
    await okAsync("apt-get", ["install", "--simulate", "-qq", deb()]);
    const lint = await shAsync("lintian", ["--tag-display-limit", "0", deb()]);
    const lines = lint.out.split("\n").filter((l) => /^[EWIP]: /.test(l));
    console.log(`lintian on ${deb()}:\n${lines.join("\n") || "(nothing)"}`);
    expect(lines.filter((l) => l.startsWith("E: "))).toEqual([]);
  });
});

describe("per-user bundle", () => {
  let app: App | undefined;
  afterEach(async () => {
    await app?.stop();
    app = undefined;
  });

  const bundle = () => join(packages, `paperwick-${VERSION}-linux-${ok("uname", ["-m"]).trim()}.tar.gz`);

  test("install.sh into a fresh home; the session bus starts it for gio open, and xdg-open hands it .paperwick files; uninstall.sh removes it", async () => {
    const unpack = join(work, "bundle");
    ok("mkdir", ["-p", unpack]);
    ok("tar", ["-xzf", bundle(), "-C", unpack]);
    const top = readdirSync(unpack);
    expect(top).toEqual([`paperwick-${VERSION}-linux-${ok("uname", ["-m"]).trim()}`]);
    const home = join(work, "home");
    ok("mkdir", ["-p", home]);
    const base: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_DATA_DIRS: "/usr/share" };
    for (const k of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"]) delete base[k];
    ok("sh", [join(unpack, top[0]!, "install.sh")], { env: base });

    const lib = join(home, ".local/lib/paperwick");
    const program = join(lib, "current/bin/paperwick");
    expect(readlinkSync(join(lib, "current"))).toBe(VERSION);
    expect(readlinkSync(join(home, ".local/bin/paperwick"))).toBe(program);
    const share = join(home, ".local/share");
    const entry = join(share, `applications/${APP_ID}.desktop`);
    expect(ok("desktop-file-validate", [entry])).toBe("");
    expect(readFileSync(entry, "utf8")).toContain(`\nExec=${program} %F\n`);
    expect(readFileSync(entry, "utf8")).toContain(`\nExec=${program} --new-note\n`);
    expect(existsSync(join(share, `icons/hicolor/48x48/apps/${APP_ID}.png`))).toBe(true);
    expect(existsSync(join(share, "icons/hicolor/48x48/mimetypes/application-x-paperwick.png"))).toBe(true);
    expect(existsSync(join(share, "mime/mime.cache"))).toBe(true);
    const service = join(share, `dbus-1/services/${APP_ID}.service`);
    expect(readFileSync(service, "utf8")).toBe(`[D-BUS Service]\nName=${APP_ID}\nExec=${program} --gapplication-service\n`);

    const files = join(work, "downloads");
    ok("mkdir", ["-p", files]);
    const first = join(files, "first.paperwick");
    const second = join(files, "second.paperwick");
    writeFileSync(first, exchangeFile());
    writeFileSync(second, exchangeFile());

    // gio open with nothing running: the entry is DBusActivatable, so the
    // session bus of this home, which reads the service file installed
    // there, starts the installed program and hands it the file.
    await waitFor(() => !instanceRunning(), 10000, "an earlier instance to end");
    const env: NodeJS.ProcessEnv = { ...base, NO_AT_BRIDGE: "1", GTK_USE_PORTAL: "0", GDK_BACKEND: "x11" };
    if (process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = "1";
    // The bus finds the home's services through XDG_DATA_HOME (its own
    // default is the home folder of the user's account, not HOME).
    const bus = await startSessionBus({ ...env, XDG_DATA_HOME: share });
    try {
      const before = new Set(listWindows().map((w) => w.id));
      spawn("gio", ["open", first], { env: { ...env, ...bus.env }, stdio: "ignore" });
      const board = await waitFor(() => listWindows().find((w) => !before.has(w.id) && w.name === "Paperwick"), 30000, "the board");
      try {
        expect(realpathSync(`/proc/${board.pid}/exe`)).toBe(realpathSync(join(lib, "current/libexec/paperwick/paperwick")));
        expect(readFileSync(`/proc/${board.pid}/cmdline`, "utf8").split("\0")).toEqual([program, "--gapplication-service", ""]);
      } finally {
        process.kill(board.pid, "SIGTERM");
        await waitFor(() => !processAlive(board.pid), 5000, "program exit").catch(() => process.kill(board.pid, "SIGKILL"));
      }
    } finally {
      await bus.stop();
    }

    // xdg-open while the installed program runs: the file reaches its board.
    app = await launchApp({ binary: program, dataHome: share, env: { HOME: home, XDG_DATA_DIRS: "/usr/share" } });
    const opened = spawnSync("xdg-open", [second], { env: { ...env, XDG_DATA_HOME: share }, encoding: "utf8", timeout: 30000 });
    expect(opened.status, opened.stderr).toBe(0);
    await app.waitFor(
      async () =>
        (await app!.execute<string | null>("return document.querySelector('.import-from')?.textContent ?? null")) ===
        "From second.paperwick",
      20000,
      "the import preview",
    );
    await app.stop();
    app = undefined;

    ok("sh", [join(lib, "current/uninstall.sh")], { env: base });
    expect(existsSync(lib)).toBe(false);
    expect(existsSync(join(home, ".local/bin/paperwick"))).toBe(false);
    expect(existsSync(entry)).toBe(false);
    expect(existsSync(service)).toBe(false);
    expect(existsSync(join(share, `mime/packages/${APP_ID}.xml`))).toBe(false);
    expect(readdirSync(join(share, "icons/hicolor/48x48/apps"))).toEqual([]);
    expect(readdirSync(join(share, "icons/hicolor/48x48/mimetypes"))).toEqual([]);
    // The notes stay.
    expect(statSync(join(share, APP_ID)).isDirectory()).toBe(true);
  });

  test("a home with a space and a percent sign gets a quoted entry; installing again is harmless; missing libraries stop it first", () => {
    const unpack = join(work, "bundle2");
    ok("mkdir", ["-p", unpack]);
    ok("tar", ["-xzf", bundle(), "-C", unpack]);
    const dir = join(unpack, readdirSync(unpack)[0]!);
    const home = join(work, "my home 100%");
    ok("mkdir", ["-p", home]);
    const env: NodeJS.ProcessEnv = { ...process.env, HOME: home };
    for (const k of ["XDG_DATA_HOME", "XDG_CONFIG_HOME"]) delete env[k];
    ok("sh", [join(dir, "install.sh")], { env });
    ok("sh", [join(dir, "install.sh")], { env });
    const entry = join(home, `.local/share/applications/${APP_ID}.desktop`);
    expect(ok("desktop-file-validate", [entry])).toBe("");
    const program = join(home, ".local/lib/paperwick/current/bin/paperwick");
    expect(readFileSync(entry, "utf8")).toContain(`\nExec="${program.replace("%", "%%")}" %F\n`);
    // The bus reads its Exec as a shell would.
    expect(readFileSync(join(home, `.local/share/dbus-1/services/${APP_ID}.service`), "utf8")).toContain(
      `\nExec='${program}' --gapplication-service\n`,
    );
    expect(readdirSync(join(home, ".local/lib/paperwick")).sort()).toEqual([VERSION, "current"]);

    // A program whose libraries are not on this system: nothing is installed.
    const broken = join(work, "broken");
    ok("cp", ["-R", dir, broken]);
    const lib = join(work, "libgone.so");
    writeFileSync(join(work, "gone.c"), "int gone(void) { return 1; }\n");
    writeFileSync(join(work, "main.c"), "int gone(void);\nint main(void) { return gone(); }\n");
    ok("cc", ["-shared", "-fPIC", "-o", lib, join(work, "gone.c")]);
    ok("cc", ["-o", join(broken, "bin/paperwick"), join(work, "main.c"), lib]);
    rmSync(lib);
    const other = join(work, "other-home");
    ok("mkdir", ["-p", other]);
    const refused = sh("sh", [join(broken, "install.sh")], { env: { ...env, HOME: other } });
    expect(refused.status).toBe(1);
    expect(refused.out).toMatch(/^install\.sh: these libraries are missing: .*libgone\.so/);
    expect(readdirSync(other)).toEqual([]);
  });
});

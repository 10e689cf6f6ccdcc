// The program's second line of defence, in the real program: page script
// reaches only the files the user handed over, the pages run under a strict
// Content-Security-Policy, the scheme answers only the program's own pages,
// the web process is sandboxed, and --automation alone drives nothing.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { buildExchangeFile, readExchangeFile } from "../../ui/exchange/codec";
import type { Note } from "../../ui/model";
import { BINARY, ROOT, type App, instanceRunning, key, launchApp, listWindows, processAlive, tempDir, testEnv, waitFor } from "./harness";

let app: App | undefined;
const cleanups: Array<() => void> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) cleanups.pop()!();
});

function workDir(): string {
  const dir = tempDir("paperwick-defence-");
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const T = Date.UTC(2026, 4, 1);
const note = (id: string, html: string): Note => ({
  id,
  html,
  checklist: [],
  strokes: [],
  tags: [],
  color: "sky",
  pinned: false,
  collapsed: false,
  createdAt: T,
  updatedAt: T,
});

const READ_REFUSED = ": Paperwick opens only files you chose or opened with it.";
const WRITE_REFUSED = ": Paperwick saves only to files you chose in its save dialog.";

/** Clicks the menu button whose text starts with `button`, then its item starting with `item`. */
async function chooseMenu(a: App, button: string, item: string): Promise<void> {
  await a.execute(
    `const [button, item] = arguments;
     [...document.querySelectorAll("button")].find((b) => b.textContent.startsWith(button)).click();`,
    button,
    item,
  );
  await a.waitFor(
    () =>
      a.execute<boolean>(
        `const el = [...document.querySelectorAll("[role=menuitem]")].find((e) => e.textContent.startsWith(arguments[0]));
         if (!el) return false; el.click(); return true;`,
        item,
      ),
    5000,
    `menu item ${item}`,
  );
}

const toast = (a: App) => a.execute<string | null>("return document.querySelector('.toast')?.textContent ?? null");
const heading = (a: App) => a.execute<string | null>("return document.querySelector('.modal h2')?.textContent ?? null");

/** Lines of the pages' console that report a policy violation. */
const violations = (a: App) => a.stderr.split("\n").filter((l) => /Content Security Policy|Refused to/i.test(l));

describe("files", () => {
  test("export and import by menu go through the dialogs; page script gets nothing it was not handed", async () => {
    const work = workDir();
    const incoming = join(work, "incoming.paperwick");
    writeFileSync(incoming, buildExchangeFile([note("in1", "Brought in by the menu")]));
    const victim = join(work, "victim.paperwick");
    writeFileSync(victim, "keep me");

    app = await launchApp();
    await app.invoke("save_note", { note: note("n1", "Written here") });
    await app.waitFor(() => app!.execute<number>("return document.querySelectorAll('.card').length"), 10000, "the card");

    // Nothing handed over yet: no reading, no writing.
    await expect(app.invoke("read_file_bytes", { path: "/etc/passwd" })).rejects.toThrow(`Could not read /etc/passwd${READ_REFUSED}`);
    await expect(app.invoke("read_file_bytes", { path: incoming })).rejects.toThrow(`Could not read ${incoming}${READ_REFUSED}`);
    const planted = join(work, "planted.paperwick");
    await expect(app.invokeBytes("write_file_bytes", [1, 2, 3], { "x-path": encodeURIComponent(planted) })).rejects.toThrow(
      `Could not write ${planted}${WRITE_REFUSED}`,
    );
    await expect(app.invokeBytes("write_file_bytes", [1], { "x-path": encodeURIComponent(victim) })).rejects.toThrow(WRITE_REFUSED);
    expect(existsSync(planted)).toBe(false);
    expect(readFileSync(victim, "utf8")).toBe("keep me");
    // The shapes of a call are still checked first.
    await expect(app.invoke("write_file_bytes", { path: planted })).rejects.toThrow(/^expected raw bytes$/);
    await expect(app.invokeBytes("write_file_bytes", [1], {})).rejects.toThrow(/^missing path$/);

    // Export: a name typed without the extension gets it, and is written.
    await chooseMenu(app, "Export", "All notes");
    await app.answerFileDialog(join(work, "out put"));
    const out = join(work, "out put.paperwick");
    await app.waitFor(async () => (await toast(app!)) === "Saved 1 note.", 10000, "the export toast");
    expect(readExchangeFile(readFileSync(out)).notes.map((n) => n.id)).toEqual(["n1"]);
    // The save choice lets the page write there, not read.
    await expect(app.invoke("read_file_bytes", { path: out })).rejects.toThrow(READ_REFUSED);

    // Import by menu: the open choice is read and previewed.
    await chooseMenu(app, "Import", "From a Paperwick file");
    await app.answerFileDialog(incoming);
    await app.waitFor(async () => (await heading(app!)) === "Import 1 note?", 10000, "the preview");
    await app.click(".import-actions .btn-primary");
    await app.waitFor(() => app!.readNotes()?.notes.some((n) => n.id === "in1"), 10000, "the imported note");
    // Chosen for reading only.
    await expect(app.invokeBytes("write_file_bytes", [1], { "x-path": encodeURIComponent(incoming) })).rejects.toThrow(WRITE_REFUSED);
    expect(readExchangeFile(readFileSync(incoming)).notes.map((n) => n.id)).toEqual(["in1"]);
    // A granted file that has gone reports the system's reason.
    rmSync(incoming);
    await expect(app.invoke("read_file_bytes", { path: incoming })).rejects.toThrow(
      `Could not read ${incoming}: No such file or directory (os error 2)`,
    );

    expect(violations(app)).toEqual([]);
  });

  test("a note window exports its note through its own save dialog", async () => {
    const work = workDir();
    app = await launchApp();
    await app.invoke("save_note", { note: note("n2", "Only this one") });
    await app.invoke("open_note_window", { id: "n2" });
    await app.switchToWindow("note-n2");
    await app.waitForLoad();
    await app.waitFor(
      () => app!.execute<boolean>("return !!document.querySelector('[aria-label^=\"Export this note\"]')"),
      10000,
      "the button",
    );
    await app.click("[aria-label^='Export this note']");
    const target = join(work, "one note.paperwick");
    await app.answerFileDialog(target);
    await app.waitFor(() => existsSync(target), 10000, "the exported file");
    expect(readExchangeFile(readFileSync(target)).notes.map((n) => n.id)).toEqual(["n2"]);
    expect(violations(app)).toEqual([]);
  });

  test("a name typed without the extension asks before an existing file of the full name is replaced", async () => {
    const work = workDir();
    const kept = join(work, "kept.paperwick");
    writeFileSync(kept, "keep me");
    app = await launchApp();
    await app.invoke("save_note", { note: note("n3", "Exported") });
    await app.waitFor(() => app!.execute<number>("return document.querySelectorAll('.card').length"), 10000, "the card");

    const typeName = async (dialogId: string, name: string) => {
      spawnSync("xdotool", ["windowfocus", "--sync", dialogId]);
      await new Promise((r) => setTimeout(r, 300));
      key("ctrl+a");
      spawnSync("xdotool", ["type", "--delay", "20", name]);
      await new Promise((r) => setTimeout(r, 300));
      key("Return");
    };
    await chooseMenu(app, "Export", "All notes");
    const dialog = await app.waitForWindow((w) => w.name === "Save File");
    await typeName(dialog.id, join(work, "kept"));
    // Asked; the default answer keeps the file and the chooser stays open.
    const ask = await app.waitForWindow((w) => w.name === "Replace File");
    spawnSync("xdotool", ["windowfocus", "--sync", ask.id]);
    key("Return");
    await app.waitFor(() => !app!.windows().some((w) => w.id === ask.id), 10000, "the question to close");
    expect(app.windows().some((w) => w.id === dialog.id)).toBe(true);
    expect(readFileSync(kept, "utf8")).toBe("keep me");

    // Asked again, and this time replaced.
    await typeName(dialog.id, join(work, "kept"));
    const again = await app.waitForWindow((w) => w.name === "Replace File");
    spawnSync("xdotool", ["windowfocus", "--sync", again.id]);
    key("alt+r");
    await app.waitFor(async () => (await toast(app!)) === "Saved 1 note.", 10000, "the export toast");
    expect(readExchangeFile(readFileSync(kept)).notes.map((n) => n.id)).toEqual(["n3"]);
  });

  test("a file handed over on the command line is readable as it was named, relative paths too", async () => {
    const work = workDir();
    writeFileSync(join(work, "rel.paperwick"), buildExchangeFile([note("r1", "Relative")]));
    writeFileSync(join(work, "beside.paperwick"), "not handed over");
    app = await launchApp({ cwd: work, args: ["rel.paperwick"] });
    await app.waitFor(async () => (await heading(app!)) === "Import 1 note?", 20000, "the preview");
    expect((await app.invoke("read_file_bytes", { path: "rel.paperwick" })).length).toBeGreaterThan(0);
    expect((await app.invoke("read_file_bytes", { path: join(work, "rel.paperwick") })).length).toBeGreaterThan(0);
    await expect(app.invoke("read_file_bytes", { path: "beside.paperwick" })).rejects.toThrow(READ_REFUSED);
  });
});

describe("pages", () => {
  test("every page carries the policy; injected inline script, eval and frames do not run; normal use breaks no rule", async () => {
    app = await launchApp();
    const policy = await app.executeAsync<string | null>(
      `const done = arguments[0]; fetch("/index.html").then((r) => done(r.headers.get("content-security-policy")), () => done(null));`,
    );
    expect(policy).toContain("script-src 'self'");
    expect(policy).not.toContain("unsafe");

    // Normal use: a note made, opened, typed in; menus and dialogs shown.
    await app.invoke("save_note", { note: note("n1", "Hello") });
    await app.waitFor(() => app!.execute<number>("return document.querySelectorAll('.card').length"), 10000, "the card");
    await app.type("input[aria-label='Search notes']", "hel");
    await chooseMenu(app, "Import", "From Mac Stickies");
    await app.waitFor(() => app!.execute<number>("return document.querySelectorAll('.modal').length"), 5000, "the dialog");
    await app.invoke("open_note_window", { id: "n1" });
    await app.switchToWindow("note-n1");
    await app.waitForLoad();
    await app.waitFor(() => app!.execute<boolean>("return !!document.querySelector('[contenteditable]')"), 10000, "the editor");
    await app.type("[contenteditable]", " world");
    await app.waitFor(() => app!.readNotes()?.notes[0]?.html.includes("world"), 10000, "the saved text");
    expect(violations(app)).toEqual([]);

    const attempts = await app.executeAsync<Record<string, unknown>>(`
      const done = arguments[0];
      const seen = [];
      document.addEventListener("securitypolicyviolation", (e) => seen.push(e.violatedDirective));
      const s = document.createElement("script");
      s.textContent = "window.__inline = 'ran'";
      document.head.appendChild(s);
      const holder = document.createElement("div");
      holder.innerHTML = '<img src="x" onerror="window.__handler = \\'ran\\'">';
      document.body.appendChild(holder);
      let evalResult = "ran";
      try { eval("1"); } catch (e) { evalResult = e.name; }
      let fnResult = "ran";
      try { new Function("return 1")(); } catch (e) { fnResult = e.name; }
      const frame = document.createElement("iframe");
      frame.src = "paperwick://app/index.html";
      document.body.appendChild(frame);
      setTimeout(() => done({ inline: window.__inline ?? null, handler: window.__handler ?? null, evalResult, fnResult, seen }), 1000);
    `);
    expect(attempts).toMatchObject({ inline: null, handler: null, evalResult: "EvalError", fnResult: "EvalError" });
    expect(attempts.seen).toEqual(expect.arrayContaining(["script-src", "frame-src"]));
    await app.waitFor(() => violations(app!).length > 0, 5000, "the violations on the console");
  });

  test("the scheme answers only its own host, and commands only from its own pages", async () => {
    app = await launchApp();
    const r = await app.executeAsync<Record<string, unknown>>(`
      const done = arguments[0];
      const note = JSON.stringify({ note: { id: "evil", html: "x" } });
      const outcome = (p) => p.then((res) => res.type === "opaque" ? "opaque" : res.status, (e) => "failed");
      Promise.all([
        outcome(fetch("paperwick://evil/ipc/save_note", { method: "POST", mode: "no-cors", body: note, headers: { "content-type": "application/json" } })),
        outcome(fetch("paperwick://evil/ipc/save_note", { method: "POST", body: note, headers: { "content-type": "application/json" } })),
        outcome(fetch("paperwick://evil/index.html")),
        outcome(fetch("/ipc/list_notes", { method: "POST" })),
      ]).then(([noCors, cors, asset, own]) => done({ noCors, cors, asset, own }));
    `);
    expect(r.own).toBe(200);
    expect(r.asset).not.toBe(200);
    expect(r.cors).not.toBe(200);
    await new Promise((res) => setTimeout(res, 500));
    expect(app.readNotes()?.notes ?? []).toEqual([]);
  });
});

/** Process ids whose parent is `pid`. */
function children(pid: number): number[] {
  const out: number[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push(Number(name));
    } catch {
      // gone
    }
  }
  return out;
}

function descendants(pid: number): number[] {
  const out: number[] = [];
  for (const c of children(pid)) out.push(c, ...descendants(c));
  return out;
}

const sandboxOff = !!testEnv("/").WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS;

describe("processes", () => {
  test.skipIf(sandboxOff)("the web process runs sandboxed: its own namespaces, a system-call filter, no notes in view", async () => {
    app = await launchApp();
    await app.invoke("save_note", { note: note("n1", "Private") });
    const notesFile = join(app.dataDir, "notes.json");
    expect(existsSync(notesFile)).toBe(true);
    const web = await app.waitFor(
      () => descendants(app!.pid).find((p) => readFileSync(`/proc/${p}/comm`, "utf8").trim() === "WebKitWebProces"),
      10000,
      "the web process",
    );
    for (const ns of ["mnt", "net", "pid", "uts"]) {
      expect(readlinkSync(`/proc/${web}/ns/${ns}`), ns).not.toBe(readlinkSync(`/proc/${app.pid}/ns/${ns}`));
    }
    expect(readFileSync(`/proc/${web}/status`, "utf8")).toMatch(/^Seccomp:\s+2$/m);
    // What the web process sees of the file system: no notes, no home folder.
    expect(existsSync(`/proc/${web}/root${notesFile}`)).toBe(false);
    expect(existsSync(`/proc/${web}/root${ROOT}`)).toBe(false);
    // Its network is a loopback of its own; pages still load through the host.
    expect(
      readFileSync(`/proc/${web}/net/dev`, "utf8")
        .split("\n")
        .slice(2)
        .filter(Boolean)
        .map((l) => l.trim().split(":")[0]),
    ).toEqual(["lo"]);
    expect(await app.invoke("list_notes")).toHaveLength(1);
  });

  // A bubblewrap that cannot run, bound over the real one in a mount namespace of its own.
  const canFakeBwrap = !sandboxOff && spawnSync("unshare", ["-m", "sh", "-c", "mount --bind /bin/false /usr/bin/bwrap"]).status === 0;

  test.skipIf(!canFakeBwrap)("without a working sandbox the program says so once and runs on", async () => {
    const home = workDir();
    await waitFor(() => !instanceRunning(), 10000, "an earlier instance to end");
    const child = spawn("unshare", ["-m", "sh", "-c", 'mount --bind /bin/false /usr/bin/bwrap && exec "$0"', BINARY], {
      env: testEnv(home),
      stdio: ["ignore", "ignore", "pipe"],
    });
    let stderr = "";
    child.stderr!.on("data", (d: Buffer) => (stderr += d.toString()));
    cleanups.push(() => {
      if (child.pid && processAlive(child.pid)) child.kill("SIGKILL");
    });
    await waitFor(() => listWindows(child.pid).some((w) => w.name === "Paperwick"), 20000, "the board window");
    const web = await waitFor(
      () => descendants(child.pid!).find((p) => readFileSync(`/proc/${p}/comm`, "utf8").trim() === "WebKitWebProces"),
      10000,
      "the web process",
    );
    // Unsandboxed, and alive.
    expect(readlinkSync(`/proc/${web}/ns/net`)).toBe(readlinkSync(`/proc/${child.pid}/ns/net`));
    await new Promise((res) => setTimeout(res, 1000));
    expect(processAlive(web)).toBe(true);
    const notices = stderr.split("\n").filter((l) => l.includes("sandbox"));
    expect(notices).toEqual(["web page sandbox not available, pages run without it: bubblewrap cannot create its namespaces here"]);
    child.kill("SIGTERM");
    await waitFor(() => !processAlive(child.pid!), 10000, "the program to end");
    await waitFor(() => !instanceRunning(), 10000, "the instance to leave the bus");
  });

  test("--automation in a normal start drives nothing and opens no inspector port", async () => {
    const home = workDir();
    const port = 20000 + Math.floor(Math.random() * 20000);
    await waitFor(() => !instanceRunning(), 10000, "an earlier instance to end");
    const child = spawn(BINARY, ["--automation"], {
      env: testEnv(home, { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}`, WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${port + 1}` }),
      stdio: "ignore",
    });
    cleanups.push(() => {
      if (child.pid && processAlive(child.pid)) child.kill("SIGKILL");
    });
    await waitFor(() => listWindows(child.pid).some((w) => w.name === "Paperwick"), 20000, "the board window");
    await new Promise((res) => setTimeout(res, 1500));
    const reachable = (p: number) =>
      new Promise<boolean>((res) => {
        const socket = connect(p, "127.0.0.1");
        socket.once("connect", () => (socket.destroy(), res(true)));
        socket.once("error", () => res(false));
      });
    expect(await reachable(port)).toBe(false);
    expect(await reachable(port + 1)).toBe(false);
    child.kill("SIGTERM");
    await waitFor(() => !processAlive(child.pid!), 10000, "the program to end");
    await waitFor(() => !instanceRunning(), 10000, "the instance to leave the bus");
  });
});

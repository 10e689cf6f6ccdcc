// Two real programs running at the same time, each with its own data home,
// session bus and Secret Service (two computers), signed in to one account
// on a real paperwick-server on loopback: a note travels between them while
// both run, through the server's live feed, without "Sync now" or the poll;
// the same note edited on both while the server is down ends, once it is
// back, as one winner and one conflict copy on both computers; and a server
// whose database is put back to an older copy is healed by the computers,
// so that a third one signing in afterwards gets every note.
import type { ChildProcess } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, readdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { type App, launchApp, ROOT, tempDir, waitFor } from "./harness";
import { startSessionBus, type SessionBus } from "./session-bus";
import { chip, clickButton, computerHome, footer, hasButton, passkeyBrowser, passphrase, removeHomes, signIn } from "./sync-steps";
import { startPaperwickServer } from "../support/paperwick-server";

const SERVER = process.env.PAPERWICK_SERVER ?? join(ROOT, "build/server/paperwick-server");

let server: ChildProcess | undefined;
let serverDir = "";
let port = 0;
let origin = "";
let browser: Browser;
let page: Page;
let bus: SessionBus | undefined;
let busC: SessionBus | undefined;
let a: App | undefined;
let b: App | undefined;
let c: App | undefined;
const homes: string[] = [];

async function stopServer(): Promise<void> {
  const s = server;
  server = undefined;
  if (!s || s.exitCode !== null) return;
  const ended = new Promise((done) => s.once("exit", done));
  s.kill("SIGTERM");
  await ended;
}

/** When the engine last finished a sync, from its stored state (0 when never). */
const lastSync = (app: App) => app.execute<number>(`return JSON.parse(localStorage.getItem("paperwick.sync.v1") || "{}").lastSync ?? 0;`);

/**
 * Presses "Sync now" in the account panel (opening it first) and waits for
 * that sync to finish: the chip may read Synced from an earlier one.
 */
async function syncNow(app: App, what: string): Promise<void> {
  if (!(await hasButton(app, "Sync now"))) await clickButton(app, "Account");
  const before = await lastSync(app);
  await clickButton(app, "Sync now");
  await waitFor(async () => (await lastSync(app)) > before && (await chip(app)) === "Synced", 30000, `${what} to finish a sync`);
}

const notesOf = (app: App) => app.readNotes()?.notes ?? [];

beforeAll(async () => {
  if (!existsSync(SERVER)) return;
  serverDir = tempDir("paperwick-e2e-sync2-");
  const started = await startPaperwickServer(SERVER, serverDir);
  server = started.process;
  port = started.port;
  origin = started.origin;
  ({ browser, page } = await passkeyBrowser());
  bus = await startSessionBus();
});

afterAll(async () => {
  // A signed in on the display's own keyring, which the next file's
  // computers share: what it stored there goes with it.
  if (a?.alive()) {
    await a.switchToWindow("main").catch(() => {});
    await a.invoke("hv_account_delete_secret", { appId: "paper-wick" }).catch(() => {});
  }
  await a?.stop();
  await b?.stop();
  await c?.stop();
  await bus?.stop();
  await busC?.stop();
  await browser?.close();
  await stopServer();
  if (serverDir) rmSync(serverDir, { recursive: true, force: true });
  removeHomes(homes);
});

describe.skipIf(!existsSync(SERVER))("two computers at once", () => {
  const noteId = `ntwo${Date.now().toString(36)}`;

  test("a note made on one running computer appears on the other", async () => {
    const homeA = computerHome(homes);
    a = await launchApp({ dataHome: homeA, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } });
    expect(await footer(a)).toMatch(/ · saved only on this computer · /);
    await signIn(page, a, homeA, true);
    await waitFor(() => hasButton(a!, "Turn on encrypted sync"), 15000, "the set-up view");
    await passphrase(a, "Turn on encrypted sync", true);
    await waitFor(() => chip(a!).then((t) => t === "Synced"), 60000, "A's chip reading Synced").catch(async (err) => {
      throw new Error(`${String(err)}; the chip reads ${JSON.stringify(await chip(a!))}`);
    });
    expect(await footer(a)).toMatch(/ · saved on this computer · encrypted sync on · /);

    // The second computer: its own bus, so its own instance and its own keyring.
    const homeB = computerHome(homes);
    b = await launchApp({ dataHome: homeB, env: { PAPERWICK_ACCOUNT_ORIGIN: origin, ...bus!.env } });
    expect(a.alive() && b.alive() && a.pid !== b.pid).toBe(true);
    await signIn(page, b, homeB, false);
    await waitFor(() => hasButton(b!, "Unlock sync"), 15000, "B's locked view");
    await passphrase(b, "Unlock sync", false);
    await waitFor(() => chip(b!).then((t) => t === "Synced"), 30000, "B's chip reading Synced");

    const now = Date.now();
    const note = {
      id: noteId,
      html: "<p>Made on A while B runs</p>",
      checklist: [],
      strokes: [],
      tags: ["both"],
      color: "sky",
      pinned: false,
      collapsed: false,
      createdAt: now,
      updatedAt: now,
    };
    await a.invoke("save_note", { note, source: "e2e" });
    // B holds a waiting pull on the live feed: no "Sync now", and well inside the 300 s poll.
    const saved = Date.now();
    await waitFor(() => notesOf(b!).some((n) => n.id === noteId), 30000, "the note to reach B by itself");
    expect(Date.now() - saved).toBeLessThan(30000);
    expect(notesOf(b).find((n) => n.id === noteId)).toMatchObject({ html: note.html, tags: ["both"], color: "sky" });
    await waitFor(
      () => b!.execute<boolean>(`return document.body.textContent.includes("Made on A while B runs");`),
      10000,
      "the card on B's board",
    );
  }, 240000);

  test("the same note edited on both while the server is down: one winner and one conflict copy on both", async () => {
    const ready = a && b && notesOf(b).some((n) => n.id === noteId);
    expect(ready, "needs the first test's two computers").toBeTruthy();
    await stopServer();
    const base = notesOf(a!).find((n) => n.id === noteId)!;
    const t = Date.now();
    const onA = { ...base, html: "<p>Offline edit on A</p>", updatedAt: t };
    const onB = { ...base, html: "<p>Offline edit on B, later</p>", updatedAt: t + 1000 };
    await a!.invoke("save_note", { note: onA, source: "e2e" });
    await b!.invoke("save_note", { note: onB, source: "e2e" });
    // Each tries after its 2500 ms pause and finds the service gone.
    await waitFor(() => chip(a!).then((x) => x === "Offline · 1 waiting"), 20000, "A offline with its edit waiting");
    await waitFor(() => chip(b!).then((x) => x === "Offline · 1 waiting"), 20000, "B offline with its edit waiting");

    // Back on the same address; A syncs first, then B, then A once more to fetch what B sent.
    server = (await startPaperwickServer(SERVER, serverDir, ["--listen", `127.0.0.1:${port}`])).process;
    await syncNow(a!, "A");
    await syncNow(b!, "B");
    await syncNow(a!, "A again");

    for (const [name, app] of [
      ["A", a!],
      ["B", b!],
    ] as const) {
      const notes = notesOf(app);
      const copies = notes.filter((n) => (n.tags as string[]).includes("conflict"));
      expect(notes.find((n) => n.id === noteId)?.html, name).toBe(onB.html);
      expect(copies, name).toHaveLength(1);
      expect(copies[0], name).toMatchObject({ html: onA.html, pinned: false, updatedAt: onA.updatedAt, tags: ["both", "conflict"] });
      expect(copies[0]!.id, name).toMatch(/^x[0-9a-z]+$/);
    }
    expect(
      notesOf(a!)
        .map((n) => n.id)
        .sort(),
    ).toEqual(
      notesOf(b!)
        .map((n) => n.id)
        .sort(),
    );
  }, 180000);

  test("a server put back to an older copy of its database is healed, and a computer joining later gets every note", async () => {
    expect(a && b, "needs the first test's two computers").toBeTruthy();
    const files = () => readdirSync(serverDir).filter((f) => f.startsWith("db.sqlite"));
    const backup = join(serverDir, "backup");
    await stopServer();
    rmSync(backup, { recursive: true, force: true });
    mkdirSync(backup);
    for (const f of files()) copyFileSync(join(serverDir, f), join(backup, f));
    server = (await startPaperwickServer(SERVER, serverDir, ["--listen", `127.0.0.1:${port}`])).process;
    await syncNow(a!, "A");
    await syncNow(b!, "B");

    // Made after the backup and received by B: the restore loses them on the server.
    const now = Date.now();
    const later = [1, 2].map((i) => ({
      id: `nlater${i}${now.toString(36)}`,
      html: `<p>After the backup ${i}</p>`,
      checklist: [],
      strokes: [],
      tags: [],
      color: "mint",
      pinned: false,
      collapsed: false,
      createdAt: now,
      updatedAt: now + i,
    }));
    for (const note of later) await a!.invoke("save_note", { note, source: "e2e" });
    await waitFor(() => later.every((n) => notesOf(b!).some((x) => x.id === n.id)), 30000, "B to receive the later notes");

    await stopServer();
    for (const f of files()) rmSync(join(serverDir, f));
    for (const f of readdirSync(backup)) copyFileSync(join(backup, f), join(serverDir, f));
    server = (await startPaperwickServer(SERVER, serverDir, ["--listen", `127.0.0.1:${port}`])).process;
    await syncNow(b!, "B after the restore");
    await syncNow(a!, "A after the restore");
    for (const app of [a!, b!]) {
      expect(later.every((n) => notesOf(app).some((x) => x.id === n.id))).toBe(true);
    }
    const panel = await b!.execute<string>(`return document.querySelector(".sync-panel")?.textContent ?? "";`);
    expect(panel).toContain("The sync service lost recent changes; this computer sent its notes again.");

    // A third computer signs in afterwards and gets what the others hold.
    busC = await startSessionBus();
    const homeC = computerHome(homes);
    c = await launchApp({ dataHome: homeC, env: { PAPERWICK_ACCOUNT_ORIGIN: origin, ...busC.env } });
    await signIn(page, c, homeC, false);
    await waitFor(() => hasButton(c!, "Unlock sync"), 15000, "C's locked view");
    await passphrase(c, "Unlock sync", false);
    const ids = (app: App) =>
      notesOf(app)
        .map((n) => `${n.id} ${n.html}`)
        .sort();
    await waitFor(async () => (await chip(c!)) === "Synced" && ids(c!).length === ids(a!).length, 60000, "C to receive every note");
    expect(ids(c)).toEqual(ids(a!));
    expect(ids(b!)).toEqual(ids(a!));
  }, 240000);
});

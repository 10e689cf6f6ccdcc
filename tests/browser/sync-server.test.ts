// @vitest-environment jsdom
// Two sync engines ("two computers", each with its own notes and state)
// against a real paperwick-server, signed in to one account with a virtual
// passkey in headless Chromium. Notes, edits, ink and deletions travel; a
// conflict made while one computer is offline keeps both sides; "Reset
// encrypted sync" on the account page sends both back to setup; the database
// never holds note text. Needs the server binary (bash tools/build).
import type { ChildProcess } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { chromium, type Browser } from "playwright-core";
import { CHROMIUM_ARGS, passkeyPage } from "./harness";
import { newNote, type Note } from "../../ui/model";
import { SyncEngine, type SyncAccountState } from "../../ui/sync/engine";
import { toBase64url, type SyncContext } from "../../ui/sync/records";
import { startPaperwickServer } from "../support/paperwick-server";

const root = resolve(fileURLToPath(import.meta.url), "../../..");
const binary = process.env.PAPERWICK_SERVER ?? join(root, "build/server/paperwick-server");
const b64url = (b: Buffer) => b.toString("base64url");
const MARKER = "Zanzibarquokka";

/** One computer: its notes, its stored state, an account that can go offline, and its engine. */
function computer(origin: () => string, token: () => string, ctx: SyncContext) {
  const notes = new Map<string, Note>();
  const kv = new Map<string, string>();
  const state: { account: SyncAccountState; offline: boolean; mismatch: string[] } = {
    account: { status: "signed-in", vault: "ready" },
    offline: false,
    mismatch: [],
  };
  const account = {
    getState: () => state.account,
    subscribe: (fn: (s: SyncAccountState) => void) => {
      fn(state.account);
      return () => {};
    },
    syncContext: () => (state.account.vault === "ready" ? ctx : null),
    request: async (path: string, init: RequestInit = {}) => {
      if (state.offline) throw Object.assign(new Error("Offline"), { name: "OfflineError" });
      return fetch(origin() + path, {
        ...init,
        headers: { ...(init.headers as Record<string, string>), authorization: `Bearer ${token()}` },
      });
    },
    vaultMismatch: (message: string) => {
      state.mismatch.push(message);
      state.account = { status: "signed-in", vault: "locked" };
    },
  };
  const engine = new SyncEngine({
    notes: {
      list: async () => [...notes.values()].map((n) => structuredClone(n)),
      save: async (n) => void notes.set(n.id, structuredClone(n)),
      saveMany: async (ns) => ns.forEach((n) => notes.set(n.id, structuredClone(n))),
      remove: async (id) => void notes.delete(id),
    },
    account,
    storage: { getItem: (k) => kv.get(k) ?? null, setItem: (k, v) => void kv.set(k, v) },
  });
  return { notes, engine, state, ctx };
}

async function waitUntil(cond: () => boolean, what: string, ms = 30000): Promise<void> {
  const since = Date.now();
  while (!cond()) {
    if (Date.now() - since > ms) throw new Error(`waited in vain for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

describe.skipIf(!existsSync(binary))("sync between two computers through paperwick-server", () => {
  let dir = "";
  let server: ChildProcess;
  let origin = "";
  let browser: Browser;
  let listener: Server;
  let token = "";
  let vaultId = "";
  const key = new Uint8Array(randomBytes(32));
  let a: ReturnType<typeof computer>;
  let b: ReturnType<typeof computer>;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "pws-sync-"));
    const started = await startPaperwickServer(binary, dir);
    server = started.process;
    origin = started.origin;

    // The program's loopback listener, played by a plain HTTP server.
    let arrived: (code: string) => void = () => {};
    listener = createServer((req, res) => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      res.writeHead(200, { "content-type": "text/html" }).end("<p>ok</p>");
      arrived(url.searchParams.get("code") ?? "");
    });
    await new Promise<void>((done) => listener.listen(0, "127.0.0.1", done));
    const redirect = `http://127.0.0.1:${(listener.address() as { port: number }).port}/callback`;

    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [...CHROMIUM_ARGS, "--host-resolver-rules=MAP localhost 127.0.0.1"],
    });
    const page = await passkeyPage(browser);
    const verifier = b64url(randomBytes(48));
    const q = new URLSearchParams({
      app: "paper-wick",
      redirect_uri: redirect,
      state: "s",
      code_challenge: b64url(createHash("sha256").update(verifier).digest()),
      code_challenge_method: "S256",
      device: "Desk",
    });
    await page.goto(`${origin}/app/authorize?${q.toString()}`);
    await page.getByText("New here? Create an account").click();
    await page.getByLabel("Your name").fill("Ada");
    const code = new Promise<string>((done) => (arrived = done));
    await page.getByRole("button", { name: "Create an account" }).click();
    const t = await fetch(`${origin}/api/token`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        grant_type: "authorization_code",
        code: await code,
        code_verifier: verifier,
        redirect_uri: redirect,
        app: "paper-wick",
      }),
    });
    const tokens = (await t.json()) as { access_token: string; user: { id: string } };
    token = tokens.access_token;
    // The vault record as set-up writes it; sync itself needs only its id.
    const v = await fetch(`${origin}/api/vault`, {
      method: "PUT",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify({
        salt: toBase64url(randomBytes(16)),
        kdf: { name: "PBKDF2-SHA256", iterations: 600000 },
        check: { iv: toBase64url(randomBytes(12)), ct: toBase64url(randomBytes(45)) },
      }),
    });
    vaultId = ((await v.json()) as { id: string }).id;
    const ctx: SyncContext = { userId: tokens.user.id, appId: "paper-wick", vaultId, key };
    a = computer(
      () => origin,
      () => token,
      ctx,
    );
    b = computer(
      () => origin,
      () => token,
      ctx,
    );
    // The sign-in page's own move to the callback ends before the page goes on.
    await page.waitForURL((u) => u.pathname === "/callback");
    await page.goto(`${origin}/`);
    (globalThis as { accountPage?: unknown }).accountPage = page;
  });

  afterAll(async () => {
    await browser?.close();
    listener?.close();
    server?.kill("SIGTERM");
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const html = (c: ReturnType<typeof computer>) => [...c.notes.values()].map((n) => n.html).sort();

  test("a note, an edit, a checklist tick and ink travel; a deletion travels", async () => {
    const n: Note = {
      ...newNote(),
      html: `<p>${MARKER} shopping</p>`,
      checklist: [{ id: "c1", text: `${MARKER} milk`, done: false }],
      tags: [MARKER],
    };
    a.notes.set(n.id, n);
    await a.engine.syncNow();
    await b.engine.syncNow();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", mode: "records", pending: 0 });
    expect(b.notes.get(n.id)).toEqual(n);

    const edited: Note = {
      ...n,
      html: `<p>${MARKER} shopping, edited</p>`,
      checklist: [{ id: "c1", text: `${MARKER} milk`, done: true }],
      strokes: [
        {
          color: "#223344",
          size: 4,
          points: [
            [10.5, 20.25, 0.5],
            [11, 21, 0.625],
          ],
        },
      ],
      updatedAt: n.updatedAt + 1000,
    };
    b.notes.set(n.id, edited);
    await b.engine.syncNow();
    await a.engine.syncNow();
    expect(a.notes.get(n.id)).toEqual(edited);

    const other: Note = { ...newNote(), id: "gone", html: "<p>to delete</p>" };
    a.notes.set(other.id, other);
    await a.engine.syncNow();
    await b.engine.syncNow();
    expect(b.notes.has("gone")).toBe(true);
    b.notes.delete("gone");
    await b.engine.syncNow();
    await a.engine.syncNow();
    expect(a.notes.has("gone")).toBe(false);
    expect(html(a)).toEqual(html(b));
  });

  test("editing one note on both while one is offline keeps both versions on both", async () => {
    const shared: Note = { ...newNote(), id: "both", html: "<p>v0</p>", updatedAt: 1000 };
    a.notes.set(shared.id, shared);
    await a.engine.syncNow();
    await b.engine.syncNow();
    b.state.offline = true;
    b.notes.set(shared.id, { ...shared, html: "<p>offline edit on b</p>", updatedAt: 3000 });
    await b.engine.syncNow();
    expect(b.engine.getInfo()).toMatchObject({ status: "offline", pending: 1 });
    a.notes.set(shared.id, { ...shared, html: "<p>edit on a</p>", updatedAt: 2000 });
    await a.engine.syncNow();
    b.state.offline = false;
    b.engine.online();
    await b.engine.syncNow();
    await a.engine.syncNow();
    for (const c of [a, b]) {
      expect(c.notes.get("both")?.html).toBe("<p>offline edit on b</p>");
      const copies = [...c.notes.values()].filter((n) => n.tags.includes("conflict"));
      expect(copies.map((n) => n.html)).toEqual(["<p>edit on a</p>"]);
    }
    expect(html(a)).toEqual(html(b));
  });

  test("the database holds no note text", () => {
    const files = readdirSync(dir).filter((f) => f.startsWith("db.sqlite"));
    expect(files.length).toBeGreaterThan(0);
    for (const f of files) expect(readFileSync(join(dir, f)).includes(MARKER)).toBe(false);
  });

  test("with both running, a note made on one reaches the other through the live feed, without Sync now or the poll", async () => {
    a.engine.start();
    b.engine.start();
    await waitUntil(() => a.engine.getInfo().status === "synced" && b.engine.getInfo().status === "synced", "both synced");
    const n = { ...newNote(), html: "<p>Live from A</p>" };
    a.notes.set(n.id, n);
    const saved = Date.now();
    a.engine.notifyChange([n.id]);
    await waitUntil(() => b.notes.has(n.id), "the note on B");
    expect(Date.now() - saved).toBeLessThan(10000);
    a.engine.stop();
    b.engine.stop();
  });

  test("a database put back to an older copy: the computers send again what it lost, delete nothing, and a new computer gets it all", async () => {
    const port = Number(new URL(origin).port);
    const restart = async () => {
      const ended = new Promise((done) => server.once("exit", done));
      server.kill("SIGTERM");
      await ended;
    };
    const files = () => readdirSync(dir).filter((f) => f.startsWith("db.sqlite"));
    await a.engine.syncNow();
    await b.engine.syncNow();
    await restart();
    const backup = mkdtempSync(join(tmpdir(), "pws-backup-"));
    for (const f of files()) copyFileSync(join(dir, f), join(backup, f));
    server = (await startPaperwickServer(binary, dir, ["--listen", `127.0.0.1:${port}`])).process;

    const later = [1, 2, 3].map((i) => ({ ...newNote(), html: `<p>After the backup ${i}</p>` }));
    for (const n of later) a.notes.set(n.id, n);
    await a.engine.syncNow();
    await b.engine.syncNow();
    const everything = html(a);
    expect(html(b)).toEqual(everything);

    await restart();
    for (const f of files()) rmSync(join(dir, f));
    for (const f of readdirSync(backup)) copyFileSync(join(backup, f), join(dir, f));
    rmSync(backup, { recursive: true, force: true });
    server = (await startPaperwickServer(binary, dir, ["--listen", `127.0.0.1:${port}`])).process;
    // A new note on A after the restore: with the old cursors B would never see it.
    const after = { ...newNote(), html: "<p>After the restore</p>" };
    a.notes.set(after.id, after);
    await a.engine.syncNow();
    await b.engine.syncNow();
    await a.engine.syncNow();
    for (const c of [a, b]) {
      expect(html(c)).toEqual([...everything, after.html].sort());
      expect(c.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
    }
    expect(b.engine.getInfo().message).toBe("The sync service lost recent changes; this computer sent its notes again.");
    const c = computer(
      () => origin,
      () => token,
      a.ctx,
    );
    await c.engine.syncNow();
    expect(html(c)).toEqual(html(a));
  });

  test('"Reset encrypted sync" on the account page sends both computers back to setup', async () => {
    const page = (globalThis as { accountPage?: import("playwright-core").Page }).accountPage!;
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    await page.getByRole("heading", { name: "Ada" }).waitFor();
    page.once("dialog", (d) => void d.accept());
    const done = page.waitForResponse((r) => r.url().includes("/account/api/reset-sync"));
    await page.getByRole("button", { name: "Reset encrypted sync" }).click();
    expect((await done).ok()).toBe(true);
    for (const c of [a, b]) {
      c.notes.set(`after-${Math.random()}`, { ...newNote(), html: "<p>after reset</p>" });
      await c.engine.syncNow();
      expect(c.engine.getInfo()).toMatchObject({
        status: "needs-setup",
        message: "Encrypted sync was reset. Enter your sync passphrase again.",
      });
      expect(c.state.mismatch.length).toBe(1);
      // Nothing local was lost.
      expect(c.notes.size).toBeGreaterThanOrEqual(3);
    }
  });
});

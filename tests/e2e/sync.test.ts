// Notes sync from the real program against a real paperwick-server on
// loopback: a note made on one computer (one data home) arrives on the
// other, and its text never reaches the server's database. Sign-in goes
// through headless Chromium with a virtual passkey, as in the account test;
// the keyring is tools/with-display's throw-away one, emptied between the
// two computers, so they take turns.
import type { ChildProcess } from "node:child_process";
import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { type App, launchApp, ROOT, tempDir, waitFor } from "./harness";
import { chip, computerHome, hasButton, passkeyBrowser, passphrase, removeHomes, sent, signIn as signInWith } from "./sync-steps";
import { startPaperwickServer } from "../support/paperwick-server";

const SERVER = process.env.PAPERWICK_SERVER ?? join(ROOT, "build/server/paperwick-server");
const MARKER = "Quokkamarmalade";

let app: App | undefined;
let server: ChildProcess;
let serverDir = "";
let origin = "";
let browser: Browser;
let page: Page;
const homes: string[] = [];

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

beforeAll(async () => {
  serverDir = tempDir("paperwick-e2e-sync-");
  const started = await startPaperwickServer(SERVER, serverDir);
  server = started.process;
  origin = started.origin;
  ({ browser, page } = await passkeyBrowser());
});

afterAll(async () => {
  await app?.stop();
  await browser?.close();
  server?.kill("SIGTERM");
  if (serverDir) rmSync(serverDir, { recursive: true, force: true });
  removeHomes(homes);
});

const signIn = (a: App, home: string, createAccount: boolean) => signInWith(page, a, home, createAccount);

describe.skipIf(!existsSync(SERVER))("notes sync end to end", () => {
  const noteId = `nsync${Date.now().toString(36)}`;
  const goneId = `ngone${Date.now().toString(36)}`;
  let homeA = "";
  let homeB = "";

  test("a note made on one computer appears on the other", async () => {
    homeA = computerHome(homes);
    const a = (app = await launchApp({ dataHome: homeA, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } }));
    expect(await chip(a)).toBeNull();
    await signIn(a, homeA, true);
    await waitFor(() => hasButton(a, "Turn on encrypted sync"), 15000, "the set-up view");
    await waitFor(() => chip(a).then((t) => t === "Finish sync setup"), 10000, "the chip asking for setup");
    await passphrase(a, "Turn on encrypted sync", true);
    await waitFor(() => chip(a).then((t) => t === "Synced"), 30000, "the chip reading Synced");

    const now = Date.now();
    const note = {
      id: noteId,
      html: `<p>${MARKER} from the first computer</p>`,
      checklist: [{ id: "c1", text: "tick me", done: true }],
      strokes: [
        {
          color: "#223344",
          size: 4,
          points: [
            [10, 20, 0.5],
            [12, 22, 0.6],
          ],
        },
      ],
      tags: ["travel"],
      color: "mint",
      pinned: false,
      collapsed: false,
      createdAt: now,
      updatedAt: now,
    };
    await a.invoke("save_note", { note, source: "e2e" });
    await a.invoke("save_note", { note: { ...note, id: goneId, html: "<p>to be deleted</p>" }, source: "e2e" });
    // Sent after the change notice's 2500 ms pause: their entries in the engine's state turn clean.
    await waitFor(async () => (await sent(a, noteId)) && (await sent(a, goneId)), 30000, "the notes to be sent");
    await a.invoke("hv_account_delete_secret", { appId: "paper-wick" });
    await a.stop();
    app = undefined;

    homeB = computerHome(homes);
    const b = (app = await launchApp({ dataHome: homeB, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } }));
    await signIn(b, homeB, false);
    await waitFor(() => hasButton(b, "Unlock sync"), 15000, "the locked view");
    await passphrase(b, "Unlock sync", false);
    const arrived = await waitFor(() => b.readNotes()?.notes.find((n) => n.id === noteId), 30000, "the note on the second computer");
    expect(arrived).toMatchObject({ html: note.html, checklist: note.checklist, strokes: note.strokes, tags: ["travel"], color: "mint" });
    await waitFor(
      () => b.execute<boolean>(`return document.body.textContent.includes(arguments[0]);`, MARKER),
      10000,
      "the card on the board",
    );
    await waitFor(() => chip(b).then((t) => t === "Synced"), 30000, "the second computer's chip reading Synced");
  }, 240000);

  test("an edit, a checklist tick and a deletion travel back; a reset on the account page asks both to finish setup", async () => {
    const b = (app = await launchApp({ dataHome: homeB, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } }));
    await waitFor(() => chip(b).then((t) => t === "Synced"), 30000, "the second computer signed in again");
    const note = b.readNotes()!.notes.find((n) => n.id === noteId)!;
    const edited = {
      ...note,
      html: `<p>${MARKER} edited on the second computer</p>`,
      checklist: [{ id: "c1", text: "tick me", done: false }],
      updatedAt: Date.now(),
    };
    await b.invoke("save_note", { note: edited, source: "e2e" });
    await b.invoke("delete_note", { id: goneId });
    await waitFor(async () => (await sent(b, noteId)) && (await sent(b, goneId, true)), 30000, "the edit and the deletion to be sent");
    await b.invoke("hv_account_delete_secret", { appId: "paper-wick" });
    await b.stop();

    const a = (app = await launchApp({ dataHome: homeA, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } }));
    await signIn(a, homeA, false);
    await waitFor(() => hasButton(a, "Unlock sync"), 15000, "the locked view");
    await passphrase(a, "Unlock sync", false);
    await waitFor(
      () => a.readNotes()?.notes.find((n) => n.id === noteId && n.html === edited.html),
      30000,
      "the edit on the first computer",
    );
    await waitFor(() => !a.readNotes()?.notes.some((n) => n.id === goneId), 30000, "the deletion on the first computer");
    expect(a.readNotes()!.notes.find((n) => n.id === noteId)!.checklist).toEqual(edited.checklist);
    expect(a.readNotes()!.notes.some((n) => (n.tags as string[]).includes("conflict"))).toBe(false);

    await page.goto(`${origin}/`);
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    await page.getByRole("heading", { name: "Grace" }).waitFor();
    page.once("dialog", (d) => void d.accept());
    const reset = page.waitForResponse((r) => r.url().includes("/account/api/reset-sync"));
    await page.getByRole("button", { name: "Reset encrypted sync" }).click();
    expect((await reset).ok()).toBe(true);
    const now = Date.now();
    await a.invoke("save_note", {
      note: { ...edited, id: `nafter${now.toString(36)}`, html: "<p>after the reset</p>", createdAt: now, updatedAt: now },
      source: "e2e",
    });
    // The note saved after the reset waits for the new vault.
    await waitFor(() => chip(a).then((t) => t === "Finish sync setup · 1 waiting"), 30000, "the chip asking to finish setup");
    // Nothing local was lost.
    expect(a.readNotes()!.notes.map((n) => n.id)).toContain(noteId);
    await a.invoke("hv_account_delete_secret", { appId: "paper-wick" });
  }, 240000);

  test("the server's database holds no note text", () => {
    const files = readdirSync(serverDir).filter((f) => f.startsWith("db.sqlite"));
    expect(files.length).toBeGreaterThan(0);
    for (const f of files) expect(readFileSync(join(serverDir, f)).includes(MARKER)).toBe(false);
  });
});

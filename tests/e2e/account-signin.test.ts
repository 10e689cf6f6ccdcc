// Signing in from the real program against a real paperwick-server on
// loopback. The "system browser" the program opens is a script registered in
// the test's data home that writes the address down; the test hands it to
// headless Chromium with a virtual passkey, as a user would finish there.
// Two computers are two data homes; the keyring is the throw-away one of
// tools/with-display, emptied when the test moves to the second computer.
//
// Prints the time from "Sign in with a passkey…" to signed in without the
// browser step, and the key derivation times with the longest stall of the
// board's page thread while they ran.
import { type ChildProcess, spawnSync } from "node:child_process";
import { pbkdf2Sync } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, test } from "vitest";
import { CHROMIUM_ARGS, passkeyPage } from "../browser/harness";
import { type App, launchApp, ROOT, tempDir, waitFor } from "./harness";
import { startPaperwickServer } from "../support/paperwick-server";
import { servicePage } from "./sync-steps";

const SERVER = process.env.PAPERWICK_SERVER ?? join(ROOT, "build/server/paperwick-server");
const PASSPHRASE = "paper lantern orbit";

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
  serverDir = tempDir("paperwick-e2e-server-");
  const started = await startPaperwickServer(SERVER, serverDir);
  server = started.process;
  origin = started.origin;
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...CHROMIUM_ARGS, "--host-resolver-rules=MAP localhost 127.0.0.1"],
  });
  page = await passkeyPage(browser);
});

afterAll(async () => {
  await app?.stop();
  await browser?.close();
  server?.kill("SIGTERM");
  if (serverDir) rmSync(serverDir, { recursive: true, force: true });
  for (const home of homes) rmSync(home, { recursive: true, force: true });
});

/** A data home whose default browser writes each address it is given, with the time, to a file. */
function computerHome(): string {
  const home = tempDir();
  homes.push(home);
  const script = join(home, "browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s %s\\n' "$(date +%s%3N)" "$1" >> "${home}/opened.txt"\n`, { mode: 0o755 });
  mkdirSync(join(home, "applications"), { recursive: true });
  writeFileSync(
    join(home, "applications", "test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(join(home, ".config"), { recursive: true });
  writeFileSync(
    join(home, ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n",
  );
  return home;
}

/** The addresses the program opened so far, with the time it opened each. */
function opened(home: string): Array<{ at: number; url: string }> {
  try {
    return readFileSync(join(home, "opened.txt"), "utf8")
      .split("\n")
      .filter(Boolean)
      .map((line) => ({ at: Number(line.slice(0, line.indexOf(" "))), url: line.slice(line.indexOf(" ") + 1) }));
  } catch {
    return [];
  }
}

async function start(home: string): Promise<App> {
  app = await launchApp({ dataHome: home, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } });
  // The board's code loads after the page itself.
  const a = app;
  await waitFor(() => hasButton(a, "Account"), 15000, "the board");
  return app;
}

/** Clicks the button with exactly this text once it is there; returns the page's clock at the click. */
async function clickButton(a: App, text: string): Promise<number> {
  await waitFor(() => hasButton(a, text), 15000, `the button ${text}`);
  return a.execute(
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent === arguments[0]);
     if (!b) throw new Error("no button " + arguments[0]);
     const at = Date.now();
     b.click();
     return at;`,
    text,
  );
}

const heading = (a: App) => a.execute<string | null>(`return document.getElementById("hv-account-title")?.textContent ?? null;`);
const statusText = (a: App) => a.execute<string | null>(`return document.querySelector(".hv-account-note")?.textContent ?? null;`);
const hasButton = (a: App, text: string) =>
  a.execute<boolean>(`return [...document.querySelectorAll("button")].some((x) => x.textContent === arguments[0]);`, text);

/** Records, in the page, when the panel's heading first reads "Signed in as …". */
function watchSignedIn(a: App): Promise<void> {
  return a.execute(`
    window.__signedInAt = 0;
    new MutationObserver(() => {
      const h = document.getElementById("hv-account-title");
      if (!window.__signedInAt && h && h.textContent.startsWith("Signed in as ")) window.__signedInAt = Date.now();
    }).observe(document.body, { subtree: true, childList: true, characterData: true });`);
}

/**
 * Starts a timer loop in the page that records the longest gap between its
 * turns: how long the page's thread could not answer input.
 */
function watchStalls(a: App): Promise<void> {
  return a.execute(`
    const w = (window.__stall = { max: 0, at: 0, start: performance.now(), last: performance.now(), on: true });
    const tick = () => {
      const now = performance.now();
      if (now - w.last > w.max) {
        w.max = now - w.last;
        w.at = w.last - w.start;
      }
      w.last = now;
      if (w.on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);`);
}
/** The longest gap, and when it began after the loop started (ms). */
const stopStalls = (a: App) =>
  a.execute<{ max: number; at: number; total: number }>(
    `const w = window.__stall; w.on = false; return { max: w.max, at: w.at, total: performance.now() - w.start };`,
  );

/**
 * Runs one 600000-iteration derivation in the page; its time, the longest
 * stall meanwhile and the derived bits in hex.
 */
function deriveInPage(a: App): Promise<{ ms: number; stall: number; hex: string }> {
  return a.executeAsync(`
    const done = arguments[arguments.length - 1];
    const w = { max: 0, last: performance.now(), on: true };
    const tick = () => { const n = performance.now(); w.max = Math.max(w.max, n - w.last); w.last = n; if (w.on) setTimeout(tick, 0); };
    setTimeout(tick, 0);
    const t0 = performance.now();
    crypto.subtle.importKey("raw", new TextEncoder().encode("paper lantern orbit"), "PBKDF2", false, ["deriveBits"])
      .then((k) => crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt: new Uint8Array(16), iterations: 600000 }, k, 256))
      .then((bits) => {
        const ms = performance.now() - t0;
        const hex = [...new Uint8Array(bits)].map((b) => b.toString(16).padStart(2, "0")).join("");
        setTimeout(() => { w.on = false; done({ ms, stall: w.max, hex }); }, 20);
      },
            (e) => done({ ms: -1, stall: String(e) }));`);
}

/** Finishes the sign-in page in Chromium; resolves with the time its callback request left. */
async function finishInBrowser(url: string, createAccount: boolean): Promise<number> {
  let callbackAt = 0;
  const onRequest = (r: { url(): string }) => {
    if (r.url().startsWith("http://127.0.0.1:") && r.url().includes("/callback?")) callbackAt = Date.now();
  };
  page.on("request", onRequest);
  try {
    await servicePage(page, url, createAccount);
    await expect(page.locator("h1").textContent()).resolves.toBe("You can go back to the app.");
    return callbackAt;
  } finally {
    page.off("request", onRequest);
  }
}

async function secretOf(a: App): Promise<any> {
  const text = await a.invoke("hv_account_get_secret", { appId: "paper-wick" });
  return text === null ? null : JSON.parse(text);
}

/** Signs in through the panel; prints how long the program itself took. */
async function signIn(a: App, home: string, createAccount: boolean, label: string): Promise<void> {
  await clickButton(a, "Account");
  await waitFor(() => hasButton(a, "Sign in with a passkey…"), 10000, "the signed-out panel");
  await watchSignedIn(a);
  const before = opened(home).length;
  const clickAt = await clickButton(a, "Sign in with a passkey…");
  const page = await waitFor(() => opened(home)[before], 15000, "the sign-in page in the browser");
  expect(page.url.startsWith(`${origin}/app/authorize?app=paper-wick&redirect_uri=http%3A%2F%2F127.0.0.1%3A`)).toBe(true);
  expect(await a.execute("return document.body.textContent.includes(arguments[0]);", "Finish signing in with your passkey")).toBe(true);
  const callbackAt = await finishInBrowser(page.url, createAccount);
  await waitFor(() => heading(a).then((h) => h === "Signed in as Grace"), 15000, "signed in");
  const signedInAt = await a.execute<number>("return window.__signedInAt;");
  console.log(
    `[account] ${label}: program's part of the sign-in ${page.at - clickAt + (signedInAt - callbackAt)} ms ` +
      `(click to browser opened ${page.at - clickAt} ms, callback to signed in ${signedInAt - callbackAt} ms)`,
  );
}

/** Types the passphrase and submits; prints the action's time and the longest stall meanwhile. */
async function submitPassphrase(a: App, button: string, again: boolean, label: string): Promise<void> {
  await a.type('input[aria-label="Sync passphrase"]', PASSPHRASE);
  if (again) await a.type('input[aria-label="Type the sync passphrase again"]', PASSPHRASE);
  await watchStalls(a);
  const t0 = await clickButton(a, button);
  await waitFor(() => statusText(a).then((t) => t === "Encrypted sync is on."), 30000, "Encrypted sync is on.");
  const t1 = Date.now();
  const stall = await stopStalls(a);
  const derive = await deriveInPage(a);
  // The engine really ran 600000 iterations of PBKDF2-HMAC-SHA-256.
  expect(derive.hex).toBe(pbkdf2Sync(PASSPHRASE, Buffer.alloc(16), 600000, 32, "sha256").toString("hex"));
  console.log(
    `[account] ${label}: ${button} to "Encrypted sync is on." ~${t1 - t0} ms, longest page stall ` +
      `${stall.max.toFixed(1)} ms (from ${stall.at.toFixed(0)} ms of ${stall.total.toFixed(0)} ms); ` +
      `600000 iterations alone ${derive.ms.toFixed(0)} ms, longest page stall ${Number(derive.stall).toFixed(1)} ms`,
  );
}

describe.skipIf(!existsSync(SERVER))("account sign-in end to end", () => {
  let homeA = "";
  let vaultKey = "";

  test("first computer: sign up with a passkey, turn on encrypted sync, still signed in after a restart", async () => {
    homeA = computerHome();
    let a = await start(homeA);
    await signIn(a, homeA, true, "first sign-in (new account)");
    await waitFor(() => hasButton(a, "Turn on encrypted sync"), 10000, "the set-up view");
    await submitPassphrase(a, "Turn on encrypted sync", true, "set-up");
    expect(await hasButton(a, "Sync now")).toBe(true);

    const secret = await secretOf(a);
    expect(Object.keys(secret)).toEqual(["refreshToken", "displayName", "userId", "vaultKey", "vaultId"]);
    expect(secret.vaultKey).toMatch(/^[A-Za-z0-9_-]{43}$/);
    vaultKey = secret.vaultKey;
    // The secret lives in the keyring only: not in the data home, the web view's storage included.
    const grep = spawnSync("grep", ["-rlF", secret.refreshToken, homeA], { encoding: "utf8" });
    expect(grep.stdout).toBe("");
    expect(spawnSync("grep", ["-rlF", vaultKey, homeA], { encoding: "utf8" }).stdout).toBe("");

    await a.stop();
    a = await start(homeA);
    await clickButton(a, "Account");
    await waitFor(() => heading(a).then((h) => h === "Signed in as Grace"), 10000, "signed in after the restart");
    await waitFor(() => hasButton(a, "Sync now"), 10000, "the signed-in view");
    expect(await hasButton(a, "Turn on encrypted sync")).toBe(false);
    // The second computer's keyring does not have this computer's secret.
    await a.invoke("hv_account_delete_secret", { appId: "paper-wick" });
  }, 240000);

  test("second computer: signs in as the same user, unlocks to the same key, signs out", async () => {
    expect(vaultKey).not.toBe("");
    const homeB = computerHome();
    const b = await start(homeB);
    expect(await secretOf(b)).toBeNull();
    await signIn(b, homeB, false, "second computer's sign-in");
    await waitFor(() => hasButton(b, "Unlock sync"), 10000, "the locked view");

    await b.type('input[aria-label="Sync passphrase"]', "not the passphrase");
    await clickButton(b, "Unlock sync");
    await waitFor(() => statusText(b).then((t) => t === "That passphrase doesn't match. Try again."), 30000, "the mismatch");
    await b.wd("POST", `/element/${await b.find('input[aria-label="Sync passphrase"]')}/clear`, {});
    await submitPassphrase(b, "Unlock sync", false, "unlock");
    expect((await secretOf(b)).vaultKey).toBe(vaultKey);

    await clickButton(b, "Sign out");
    await waitFor(() => hasButton(b, "Sign in with a passkey…"), 10000, "the signed-out view");
    await waitFor(async () => (await secretOf(b)) === null, 10000, "the secret to leave the keyring");
  }, 240000);
});

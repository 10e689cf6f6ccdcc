// The sync server's own sign-in pages in headless Chromium, with a virtual
// passkey from the DevTools protocol: create an account, sign in again,
// cancel, the redirect to a real loopback listener, a refused redirect, and
// the account page. Needs the server binary (bash tools/build).
import { execFileSync, type ChildProcess } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { CHROMIUM_ARGS, passkeyPage } from "./harness";
import { startPaperwickServer } from "../support/paperwick-server";

const root = resolve(fileURLToPath(import.meta.url), "../../..");
const binary = process.env.PAPERWICK_SERVER ?? join(root, "build/server/paperwick-server");

const b64url = (b: Buffer) => b.toString("base64url");

interface Callback {
  code?: string;
  state?: string;
  error?: string;
}

describe.skipIf(!existsSync(binary))("paperwick-server sign-in pages", () => {
  let dir = "";
  let server: ChildProcess;
  let origin = "";
  let browser: Browser;
  let listener: Server;
  let callbackPort = 0;
  const callbacks: Callback[] = [];
  let waiting: ((c: Callback) => void) | null = null;
  const consoleErrors: string[] = [];

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), "pws-browser-"));
    const started = await startPaperwickServer(binary, dir);
    server = started.process;
    origin = started.origin;

    // The program's loopback listener, played by a plain HTTP server.
    listener = createServer((req, res) => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      if (url.pathname !== "/callback") {
        res.writeHead(404).end();
        return;
      }
      const c: Callback = {};
      for (const k of ["code", "state", "error"] as const) {
        const v = url.searchParams.get(k);
        if (v !== null) c[k] = v;
      }
      callbacks.push(c);
      res.writeHead(200, { "content-type": "text/html" }).end("<p>You can go back to the app.</p>");
      waiting?.(c);
      waiting = null;
    });
    await new Promise<void>((done) => listener.listen(0, "127.0.0.1", done));
    callbackPort = (listener.address() as { port: number }).port;

    browser = await chromium.launch({
      executablePath: "/usr/bin/chromium",
      args: [...CHROMIUM_ARGS, "--host-resolver-rules=MAP localhost 127.0.0.1"],
    });
  });

  afterAll(async () => {
    await browser?.close();
    listener?.close();
    server?.kill("SIGTERM");
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  // One page and virtual authenticator for the whole sign-in story.
  let page: Page;

  async function freshPage() {
    page = await passkeyPage(browser);
    page.on("console", (m) => {
      if (m.type() === "error") consoleErrors.push(m.text());
    });
  }

  function authorizeUrl(verifier: string, state: string, redirect = `http://127.0.0.1:${callbackPort}/callback`, base = origin) {
    const q = new URLSearchParams({
      app: "paper-wick",
      redirect_uri: redirect,
      state,
      code_challenge: b64url(createHash("sha256").update(verifier).digest()),
      code_challenge_method: "S256",
      device: "Kitchen laptop",
    });
    return `${base}/app/authorize?${q.toString()}`;
  }

  // Resolves once the listener has the callback and the page shows its answer.
  async function nextCallback() {
    const c = await new Promise<Callback>((done) => {
      waiting = done;
    });
    await page.waitForURL(`http://127.0.0.1:${callbackPort}/callback?**`);
    return c;
  }

  async function exchange(code: string, verifier: string) {
    const r = await fetch(`${origin}/api/token`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        grant_type: "authorization_code",
        code,
        code_verifier: verifier,
        redirect_uri: `http://127.0.0.1:${callbackPort}/callback`,
        app: "paper-wick",
      }),
    });
    return { status: r.status, body: (await r.json()) as { user?: { id: string; displayName: string } } };
  }

  let userId = "";

  test("create an account: the page shows the computer and redirects with code and state", async () => {
    await freshPage();
    const verifier = b64url(randomBytes(48));
    const state = b64url(randomBytes(16));
    await page.goto(authorizeUrl(verifier, state));
    await expect(page.locator("#device").textContent()).resolves.toBe("Kitchen laptop");
    await page.getByText("New here? Create an account").click();
    await page.getByLabel("Your name").fill("Grace");
    const arrived = nextCallback();
    await page.getByRole("button", { name: "Create an account" }).click();
    const c = await arrived;
    expect(c.state).toBe(state);
    expect(c.code).toMatch(/^[A-Za-z0-9_-]{43}$/);
    const t = await exchange(c.code!, verifier);
    expect(t.status).toBe(200);
    expect(t.body.user?.displayName).toBe("Grace");
    userId = t.body.user!.id;
  });

  test("sign in again with the same passkey reaches the same account", async () => {
    const verifier = b64url(randomBytes(48));
    const state = b64url(randomBytes(16));
    await page.goto(authorizeUrl(verifier, state));
    const arrived = nextCallback();
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    const c = await arrived;
    expect(c.state).toBe(state);
    const t = await exchange(c.code!, verifier);
    expect(t.status).toBe(200);
    expect(t.body.user?.id).toBe(userId);
  });

  test("cancel redirects with access_denied and the state", async () => {
    const state = b64url(randomBytes(16));
    await page.goto(authorizeUrl(b64url(randomBytes(48)), state));
    const arrived = nextCallback();
    await page.getByRole("link", { name: "Cancel" }).click();
    expect(await arrived).toEqual({ error: "access_denied", state });
  });

  test("a redirect address off this computer is refused on the page and never visited", async () => {
    const before = callbacks.length;
    const response = await page.goto(authorizeUrl(b64url(randomBytes(48)), "s", `http://evil.example:${callbackPort}/callback`));
    expect(response?.status()).toBe(400);
    await expect(page.locator("h1").textContent()).resolves.toBe("This sign-in request can't be used");
    await expect(page.getByRole("button", { name: "Sign in with a passkey" }).count()).resolves.toBe(0);
    await page.waitForTimeout(300);
    expect(page.url()).toContain(`${origin}/app/authorize`);
    expect(callbacks.length).toBe(before);
  });

  test("the account page lists the computers and signs one out", async () => {
    await page.goto(`${origin}/`);
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
    await page.getByRole("heading", { name: "Grace" }).waitFor();
    const rows = page.locator("#signins li");
    await expect(rows.count()).resolves.toBe(2);
    await expect(rows.first().textContent()).resolves.toContain("Kitchen laptop");
    await rows.first().getByRole("button", { name: "Sign out" }).click();
    await expect.poll(() => page.locator("#signins li").count()).toBe(1);
  });

  test("deleting the account asks for the passkey again when the page's last check is older than five minutes", async () => {
    // The page session was confirmed by the sign-in above; make that check old.
    execFileSync("sqlite3", [join(dir, "db.sqlite"), "UPDATE web_sessions SET verified_at = 0"]);
    const answers: number[] = [];
    page.on("response", (r) => {
      if (r.url().endsWith("/account/api/delete")) answers.push(r.status());
    });
    const asked = page.waitForResponse((r) => r.url().endsWith("/app/webauthn/login/verify"));
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Delete account" }).click();
    expect((await asked).ok()).toBe(true);
    await page.getByRole("button", { name: "Sign in with a passkey" }).waitFor();
    expect(answers).toEqual([403, 200]);
  });

  test("with sign-ups by invitation, the form asks for the code and a code opens one account", async () => {
    const inviteDir = mkdtempSync(join(tmpdir(), "pws-invite-"));
    const invited = await startPaperwickServer(binary, inviteDir, ["--signups", "invite"]);
    try {
      const code = execFileSync(binary, ["invite", "--db", `sqlite:${inviteDir}/db.sqlite`], {
        encoding: "utf8",
        stdio: ["ignore", "pipe", "ignore"],
      }).trim();
      await freshPage();
      const state = b64url(randomBytes(16));
      await page.goto(authorizeUrl(b64url(randomBytes(48)), state, undefined, invited.origin));
      await page.getByText("New here? Create an account").click();
      await page.getByLabel("Your name").fill("Lin");
      await page.getByLabel("Invitation code").fill("not-a-code");
      await page.getByRole("button", { name: "Create an account" }).click();
      await expect.poll(() => page.locator("#status").textContent()).toContain("invitation code is not valid");
      await page.getByLabel("Invitation code").fill(code);
      const arrived = nextCallback();
      await page.getByRole("button", { name: "Create an account" }).click();
      expect((await arrived).state).toBe(state);
    } finally {
      invited.process.kill("SIGTERM");
      rmSync(inviteDir, { recursive: true, force: true });
    }
  });

  test("the pages run under their content security policy without a violation", () => {
    expect(consoleErrors.filter((e) => /Content Security Policy|Refused/.test(e))).toEqual([]);
  });
});

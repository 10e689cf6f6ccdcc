// Browser harness for the UI tests: serves the built page and drives Debian's
// Chromium through playwright-core, optionally with a fake host behind it.
//
//   const h = await startHarness();          // in beforeAll
//   const p = await h.open({ query: "?note=n1", host: { list_notes: [note] } });
//   await p.page.getByText("Open").click();
//   expect(p.callsTo("open_note_window")[0]?.args).toEqual({ id: "n1", alwaysOnTop: false });
//   await p.deliver("notes-changed", "");   // inject a host event into every window
//   await p.close();
//   await h.close();                          // in afterAll
//
// The page served is PAPERWICK_DIST when that is set, else dist/ (build it
// first, e.g. `npx vite build --outDir /tmp/me-dist --emptyOutDir` and run the
// tests with PAPERWICK_DIST=/tmp/me-dist).
//
// Every `open` gets a fresh browser context, so storage starts empty. Without
// `host` the page runs host-less (browser storage, window.open). With `host`
// an init script defines `window.__PAPERWICK_HOST__` in every page of the
// context (popups too), and every `POST /ipc/<name>` is recorded and answered
// from the table: a plain value is sent as JSON, a Uint8Array as raw bytes,
// `hostError(text)` (or a function that throws) as a failed call with that
// text, and a function gets the JSON arguments (or, for raw calls, the body
// and headers) and returns one of these. Commands without an answer get null,
// except get_note, list_notes_raw, list_cards, get_cards and get_thumbnails, which without their own
// answers answer as the real host would from the list_notes answer (the
// strokes, unthinned, as the thumbnail: in each card, or with `thumbnails:
// false` only marked `inked` and given by get_thumbnails).

import { createServer, type Server } from "node:http";
import { readFile, stat } from "node:fs/promises";
import { existsSync } from "node:fs";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page, type Route } from "playwright-core";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * A page of `browser`, in a fresh context, with a virtual passkey authenticator
 * that keeps its credentials and always confirms the user, for the sync
 * service's sign-in pages.
 */
export async function passkeyPage(browser: Browser): Promise<Page> {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "internal",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  return page;
}

/** One recorded host command call. */
export interface IpcCall {
  name: string;
  /** The JSON arguments; for raw-byte calls, an empty object. */
  args: Record<string, unknown>;
  /** The raw body of a raw-byte call (write_file_bytes), else null. */
  bytes: Uint8Array | null;
  headers: Record<string, string>;
  /** Address of the page that made the call. */
  from: string;
}

const HOST_ERROR = Symbol("hostError");
export interface HostError {
  [HOST_ERROR]: string;
}
/** An answer that makes the command fail with this text. */
export function hostError(text: string): HostError {
  return { [HOST_ERROR]: text };
}

export type HostAnswerFn = (args: Record<string, unknown>, call: IpcCall) => unknown;
export type HostAnswer = HostAnswerFn | object | string | number | boolean | null;
export type HostAnswers = Record<string, HostAnswer>;

export interface OpenOptions {
  /** Query string of the page address, e.g. "?note=n1" (default: none). */
  query?: string;
  /** Run with a fake host answering these commands (`true`: no answers). */
  host?: HostAnswers | true;
  /** localStorage entries set before the page's own scripts run. */
  storage?: Record<string, string>;
  viewport?: { width: number; height: number };
  /** Init scripts run before the page's own, after the host marker. */
  initScripts?: string[];
}

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  /** Every host command call so far, in order. */
  calls: IpcCall[];
  callsTo(name: string): IpcCall[];
  /** Replaces or adds an answer. */
  answer(name: string, answer: HostAnswer): void;
  /** Waits until a call to `name` (matching `where`, if given) is recorded. */
  waitForCall(name: string, where?: (c: IpcCall) => boolean, timeoutMs?: number): Promise<IpcCall>;
  /** Delivers a host event to every page of this context. */
  deliver(event: string, payload: unknown): Promise<void>;
  /** Console errors and uncaught page errors seen so far. */
  errors: string[];
  close(): Promise<void>;
}

export interface Harness {
  browser: Browser;
  /** Base address of the served page, ending in "/". */
  baseUrl: string;
  open(opts?: OpenOptions): Promise<OpenedPage>;
  close(): Promise<void>;
}

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

export function distDir(): string {
  const fromEnv = process.env.PAPERWICK_DIST;
  if (fromEnv) return resolve(fromEnv);
  return fileURLToPath(new URL("../../dist", import.meta.url));
}

function serve(root: string): Promise<{ server: Server; port: number }> {
  const server = createServer((req, res) => {
    void (async () => {
      const path = decodeURIComponent((req.url ?? "/").split("?")[0] ?? "/");
      if (path === "/__blank") {
        res.writeHead(200, { "content-type": TYPES[".html"] }).end('<!doctype html><link rel="icon" href="data:,"><title>blank</title>');
        return;
      }
      const rel = normalize(path === "/" ? "/index.html" : path);
      const file = join(root, rel);
      if (!file.startsWith(root + sep) || req.method !== "GET") {
        res.writeHead(404).end();
        return;
      }
      try {
        if (!(await stat(file)).isFile()) throw new Error("not a file");
        const body = await readFile(file);
        res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
        res.end(body);
      } catch {
        res.writeHead(404).end();
      }
    })();
  });
  return new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const addr = server.address();
      ok({ server, port: typeof addr === "object" && addr ? addr.port : 0 });
    });
  });
}

/** Serves the built page and launches headless Chromium. */
export async function startHarness(): Promise<Harness> {
  const root = distDir();
  if (!existsSync(join(root, "index.html"))) {
    throw new Error(`no built page in ${root}: build it with vite (see tests/browser/harness.ts)`);
  }
  const { server, port } = await serve(root);
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  const baseUrl = `http://127.0.0.1:${port}/`;
  return {
    browser,
    baseUrl,
    open: (opts = {}) => openPage(browser, baseUrl, opts),
    async close() {
      await browser.close();
      await new Promise<void>((ok) => server.close(() => ok()));
    },
  };
}

async function openPage(browser: Browser, baseUrl: string, opts: OpenOptions): Promise<OpenedPage> {
  const context = await browser.newContext({ viewport: opts.viewport ?? { width: 960, height: 680 } });
  const calls: IpcCall[] = [];
  const errors: string[] = [];
  const answers: HostAnswers = opts.host === true || !opts.host ? {} : { ...opts.host };
  const waiters: Array<() => void> = [];

  if (opts.host) {
    await context.addInitScript({ content: "window.__PAPERWICK_HOST__ = { deliver() {} };" });
    await context.route("**/ipc/**", (route) => answerIpc(route, answers, calls, waiters));
  }
  for (const content of opts.initScripts ?? []) await context.addInitScript({ content });

  const watch = (p: Page) => {
    p.on("pageerror", (e) => errors.push(String(e)));
    p.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
  };
  context.on("page", watch);
  const page = await context.newPage();
  if (opts.storage) {
    // Seed storage from a blank page of the same origin, then load the app.
    await page.goto(baseUrl + "__blank");
    await page.evaluate((entries) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, opts.storage);
  }
  await page.goto(baseUrl + "index.html" + (opts.query ?? ""));

  return {
    page,
    context,
    calls,
    errors,
    callsTo: (name) => calls.filter((c) => c.name === name),
    answer(name, answer) {
      answers[name] = answer;
    },
    async waitForCall(name, where = () => true, timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const hit = calls.find((c) => c.name === name && where(c));
        if (hit) return hit;
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no call to ${name} within ${timeoutMs} ms`);
        await new Promise<void>((ok) => {
          const t = setTimeout(ok, Math.min(left, 100));
          waiters.push(() => {
            clearTimeout(t);
            ok();
          });
        });
      }
    },
    async deliver(event, payload) {
      for (const p of context.pages()) {
        await p.evaluate(([n, v]) => window.__PAPERWICK_HOST__?.deliver(n as string, v), [event, payload] as const);
      }
    },
    close: () => context.close(),
  };
}

async function answerIpc(route: Route, answers: HostAnswers, calls: IpcCall[], waiters: Array<() => void>) {
  const req = route.request();
  const name = decodeURIComponent(new URL(req.url()).pathname.replace(/^.*\/ipc\//, ""));
  const headers = req.headers();
  const body = req.postDataBuffer();
  const raw = (headers["content-type"] ?? "").startsWith("application/octet-stream");
  let args: Record<string, unknown> = {};
  if (!raw && body && body.length > 0) {
    try {
      args = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
    } catch {
      args = {};
    }
  }
  const call: IpcCall = {
    name,
    args,
    bytes: raw && body ? new Uint8Array(body) : null,
    headers,
    from: req.frame().url(),
  };
  calls.push(call);
  for (const w of waiters.splice(0)) w();

  let result: unknown = null;
  try {
    const run = async (a: unknown, x: Record<string, unknown>) =>
      typeof a === "function" ? await (a as (x: unknown, c: IpcCall) => unknown)(x, call) : (a ?? null);
    if (name in answers) {
      result = await run(answers[name], args);
    } else if (name === "get_note" && "list_notes" in answers) {
      const list = await run(answers.list_notes, {});
      const id = (n: unknown) => (n !== null && typeof n === "object" ? (n as { id?: unknown }).id : undefined);
      result = Array.isArray(list) ? (list.find((n) => id(n) === args.id) ?? null) : list;
    } else if (name === "list_cards" && "list_notes" in answers) {
      const list = await run(answers.list_notes, {});
      const light = args.thumbnails === false;
      result = Array.isArray(list) ? list.map((n) => cardOf(n, light)) : list;
    } else if (name === "list_notes_raw" && "list_notes" in answers) {
      const list = await run(answers.list_notes, {});
      result = Array.isArray(list) ? new Uint8Array(Buffer.from(list.map((n) => JSON.stringify(n) + "\0").join(""), "utf8")) : list;
    } else if (name === "get_cards" && "list_notes" in answers) {
      const list = await run(answers.list_notes, {});
      const wanted = new Set(Array.isArray(args.ids) ? args.ids : []);
      const id = (n: unknown) => (n !== null && typeof n === "object" ? (n as { id?: unknown }).id : undefined);
      const light = args.thumbnails === false;
      result = Array.isArray(list) ? list.filter((n) => wanted.has(id(n))).map((n) => cardOf(n, light)) : list;
    } else if (name === "get_thumbnails" && "list_notes" in answers) {
      const list = await run(answers.list_notes, {});
      const wanted = new Set(Array.isArray(args.ids) ? args.ids : []);
      const texts: Record<string, string> = {};
      for (const n of Array.isArray(list) ? list : []) {
        const card = cardOf(n, false) as { note?: { id?: unknown }; ink?: unknown };
        const id = card.note?.id;
        if (typeof id === "string" && wanted.has(id) && typeof card.ink === "string") texts[id] = card.ink;
      }
      result = texts;
    }
  } catch (err) {
    result = hostError(err instanceof Error ? err.message : String(err));
  }
  if (result && typeof result === "object" && HOST_ERROR in result) {
    await route.fulfill({ status: 500, contentType: "text/plain; charset=utf-8", body: (result as HostError)[HOST_ERROR] });
  } else if (result instanceof Uint8Array) {
    await route.fulfill({ status: 200, contentType: "application/octet-stream", body: Buffer.from(result) });
  } else {
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(result ?? null) });
  }
}

/**
 * A card of the board's list as the host makes it from a stored note: with
 * its thumbnail, or, `light`, with only a mark that it has one.
 */
function cardOf(note: unknown, light: boolean): unknown {
  if (note === null || typeof note !== "object" || Array.isArray(note)) return light ? { note } : { note, ink: null };
  const { strokes, ...rest } = note as { strokes?: unknown };
  if (!Array.isArray(strokes) || strokes.length === 0) return light ? { note: rest } : { note: rest, ink: null };
  if (light) return { note: rest, inked: true };
  let maxX = 1;
  let maxY = 1;
  for (const s of strokes as Array<{ points?: number[][] }>) {
    for (const p of s.points ?? []) {
      maxX = Math.max(maxX, p[0]!);
      maxY = Math.max(maxY, p[1]!);
    }
  }
  const scale = Math.min(1, 200 / (maxX + 8), 70 / (maxY + 8));
  return { note: rest, ink: JSON.stringify({ scale, strokes }) };
}

/**
 * The chunks of the account, sync and update code (named so by
 * vite.config.ts) that the page has asked for, with when it asked, in the
 * page's milliseconds.
 */
export async function laterChunks(page: Page): Promise<{ file: string; at: number }[]> {
  const all = await page.evaluate(() =>
    performance.getEntriesByType("resource").map((e) => ({ file: e.name.slice(e.name.lastIndexOf("/") + 1), at: e.startTime })),
  );
  return all.filter((r) => LATER_CHUNK.test(r.file));
}

/** The file name of a chunk of the account, sync or update code. */
export const LATER_CHUNK = /^(account|sync|update)-.*\.js$/;

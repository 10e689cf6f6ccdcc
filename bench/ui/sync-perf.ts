// Sync records and a first sync, timed in headless Chromium.
//   codec: encodeRecord / decodeRecord per note (canonical form, DEFLATE
//          level 6, AES-256-GCM; decode also checks and normalises the note),
//          text-only notes and ink-heavy ones (20 strokes of 200 points).
//   first sync: one engine pushes N notes (every 10th with 3 strokes of ink),
//          a second pulls and merges them, through an in-page service (no
//          network); prints the longest time the page's thread was held.
//   rescan: what every pass does first, the whole list read and every
//          note's change hash.
//   first sync over loopback: the same against a real paperwick-server
//          (build/server/paperwick-server, signed in with a virtual passkey),
//          when it has been built.
// Run: npx vite-node bench/ui/sync-perf.ts [N=5000]
import type { ChildProcess } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { loadavg } from "node:os";
import { chromium } from "playwright-core";
import { CHROMIUM_ARGS, passkeyPage } from "../../tests/browser/harness";
import type { Browser } from "playwright-core";
import type { CodecRun, RescanRun, ServerAccount, SyncRun } from "./sync-perf-page";
import { startPaperwickServer } from "../../tests/support/paperwick-server";
import { bundleForPage } from "../bundle";

let pageOrigin = "";
const serverBinary = fileURLToPath(new URL("../../build/server/paperwick-server", import.meta.url));

/** Starts a throw-away server, makes an account with a virtual passkey and a vault. */
async function serverAccount(browser: Browser, dir: string): Promise<{ server: ChildProcess; account: ServerAccount }> {
  const started = await startPaperwickServer(serverBinary, dir, ["--allow-origin", pageOrigin, "--quiet"]);
  const server = started.process;
  const origin = started.origin;
  let arrived: (code: string) => void = () => {};
  const listener = createServer((req, res) => {
    res.writeHead(200).end("ok");
    arrived(new URL(req.url ?? "/", "http://127.0.0.1").searchParams.get("code") ?? "");
  });
  await new Promise<void>((done) => listener.listen(0, "127.0.0.1", done));
  const redirect = `http://127.0.0.1:${(listener.address() as { port: number }).port}/callback`;
  const page = await passkeyPage(browser);
  const context = page.context();
  const verifier = randomBytes(48).toString("base64url");
  const q = new URLSearchParams({
    app: "paper-wick",
    redirect_uri: redirect,
    state: "s",
    code_challenge: createHash("sha256").update(verifier).digest("base64url"),
    code_challenge_method: "S256",
    device: "Bench",
  });
  await page.goto(`${origin}/app/authorize?${q.toString()}`);
  await page.getByText("New here? Create an account").click();
  await page.getByLabel("Your name").fill("Bench");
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
  await context.close();
  listener.close();
  const v = await fetch(`${origin}/api/vault`, {
    method: "PUT",
    headers: { "content-type": "application/json", authorization: `Bearer ${tokens.access_token}` },
    body: JSON.stringify({
      salt: randomBytes(16).toString("base64url"),
      kdf: { name: "PBKDF2-SHA256", iterations: 600000 },
      check: { iv: randomBytes(12).toString("base64url"), ct: randomBytes(45).toString("base64url") },
    }),
  });
  const vaultId = ((await v.json()) as { id: string }).id;
  return {
    server,
    account: { origin, token: tokens.access_token, userId: tokens.user.id, vaultId, key: randomBytes(32).toString("base64url") },
  };
}

const count = Number(process.argv[2] ?? 5000);
const code = await bundleForPage(new URL("./sync-perf-page.ts", import.meta.url), "SyncPerf");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [...CHROMIUM_ARGS, "--host-resolver-rules=MAP localhost 127.0.0.1"],
});
try {
  const page = await browser.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") console.error(`page: ${m.text()}`);
  });
  // crypto.subtle needs a secure context, and requests to the server a page
  // on loopback: an empty page from a loopback listener.
  const pageServer = createServer((_req, res) =>
    res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>sync bench</title>"),
  );
  await new Promise<void>((done) => pageServer.listen(0, "127.0.0.1", done));
  pageOrigin = `http://localhost:${(pageServer.address() as { port: number }).port}`;
  await page.goto(`${pageOrigin}/`);
  await page.addScriptTag({ content: code });
  const api = <T>(fn: string, ...args: unknown[]) =>
    page.evaluate(
      ([f, a]) =>
        (window as unknown as { SyncPerf: Record<string, (...x: unknown[]) => Promise<unknown>> }).SyncPerf[f as string]!(
          ...(a as unknown[]),
        ),
      [fn, args] as const,
    ) as Promise<T>;
  console.log(`load average ${loadavg()[0]!.toFixed(1)}`);
  for (const [label, strokes, n] of [
    ["text-only", 0, 500],
    ["ink-heavy (20 strokes x 200 points)", 20, 100],
  ] as const) {
    await api<CodecRun>("codec", 20, strokes); // warm-up
    const r = await api<CodecRun>("codec", n, strokes);
    console.log(
      `${label}: encodeRecord ${r.encodeMs.toFixed(2)} ms, decodeRecord ${r.decodeMs.toFixed(2)} ms per note (ct ${Math.round(r.ctChars)} chars), ${n} notes`,
    );
  }
  const r0 = await api<RescanRun>("rescan", count, 10);
  console.log(
    `one pass's rescan of ${count} notes (${(r0.bytes / 1e6).toFixed(1)} MB): the list read in slices ${r0.parseMs.toFixed(0)} ms, every change hash ${r0.hashMs.toFixed(0)} ms (best of 3)`,
  );
  const s = await api<SyncRun>("firstSync", count, 10);
  const idle = await api<number>("idleGap", Math.max(2000, s.pushMs + s.pullMs));
  console.log(
    `first sync of ${count} notes (in-page service): push ${(s.pushMs / 1000).toFixed(1)} s, other computer's pull and merge ${(s.pullMs / 1000).toFixed(1)} s, ${s.requests} requests, ${s.received} notes arrived; longest main-thread block ${s.longestBlockMs.toFixed(0)} ms (${s.longestPhase}), outside the note list read ${s.longestEngineBlockMs.toFixed(0)} ms, long tasks ${s.longTasks}; the same timer with nothing running: longest gap ${idle.toFixed(0)} ms (machine load)`,
  );
  if (existsSync(serverBinary)) {
    const dir = mkdtempSync(join(tmpdir(), "sync-bench-"));
    const { server, account } = await serverAccount(browser, dir);
    try {
      const r = await api<SyncRun>("firstSync", count, 10, account);
      console.log(
        `first sync of ${count} notes against paperwick-server on loopback (SQLite): push ${(r.pushMs / 1000).toFixed(1)} s, other computer's pull and merge ${(r.pullMs / 1000).toFixed(1)} s, ${r.requests} requests, ${r.received} notes arrived; longest main-thread block ${r.longestBlockMs.toFixed(0)} ms (${r.longestPhase}), outside the note list read ${r.longestEngineBlockMs.toFixed(0)} ms, long tasks ${r.longTasks}`,
      );
    } finally {
      server.kill("SIGTERM");
      rmSync(dir, { recursive: true, force: true });
    }
  } else {
    console.log("paperwick-server not built: first sync over loopback skipped (bash tools/build)");
  }
} finally {
  await browser.close();
  process.exit(0);
}

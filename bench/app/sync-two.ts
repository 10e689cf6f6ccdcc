// Two real programs at once (two data homes, two session buses with their own
// Secret Service), signed in to one account on paperwick-server on loopback.
//   first sync: computer A holds NOTES notes (every 10th with 3 strokes of
//     200 points) and turns sync on; computer B, empty, then unlocks and pulls
//     them all. Prints each side's time to "Synced" and the longest time the
//     board's page could not take a turn (a 0 ms timer's longest gap), with
//     the same meter on an idle board for comparison.
//   latency: one note edited on A (a save_note, as the note window's autosave
//     sends it) until B's open note window shows the edit, nobody pressing
//     anything: B holds a waiting pull on the server's live feed (against a
//     server without the feed it would wait for its 300 s poll).
// Each figure is printed beside its goal: the edit on B within 3 s of A's
// autosave, first sync sent and received each within 10 s, no block of
// either board's page over 50 ms during the first sync.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/sync-two.ts   (NOTES=5000, ROUNDS=5)
import type { ChildProcess } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { type App, launchApp, ROOT, sleep, tempDir, waitFor } from "../../tests/e2e/harness";
import { startSessionBus } from "../../tests/e2e/session-bus";
import { chip, computerHome, hasButton, passkeyBrowser, passphrase, removeHomes, sent, signIn } from "../../tests/e2e/sync-steps";
import { startPaperwickServer } from "../../tests/support/paperwick-server";

const COUNT = Number(process.env.NOTES ?? 5000);
const ROUNDS = Number(process.env.ROUNDS ?? 5);
const T0 = 1767225600000;

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

function notes(count: number): unknown[] {
  const r = rng(7);
  const stroke = () => {
    let x = 20 + r() * 200;
    let y = 20 + r() * 150;
    return {
      color: "#1f2937",
      size: 4,
      points: Array.from({ length: 200 }, () => {
        x += (r() - 0.5) * 12;
        y += (r() - 0.5) * 12;
        return [Math.round(x * 100) / 100, Math.round(y * 100) / 100, Math.round((0.3 + r() * 0.6) * 1000) / 1000];
      }),
    };
  };
  return Array.from({ length: count }, (_, i) => ({
    id: `s${i}`,
    html: `<div><b>Meeting ${i}</b></div><ul><li>agenda item ${r().toFixed(4)}</li><li>follow up with ${i % 13} people</li></ul><p>${"some words here ".repeat(8)}</p>`,
    checklist: [{ id: `c${i}`, text: `task ${i}`, done: i % 2 === 0 }],
    strokes: i % 10 === 0 ? [stroke(), stroke(), stroke()] : [],
    tags: i % 3 === 0 ? ["work"] : ["home", `t${i % 17}`],
    color: ["sun", "peach", "rose", "mint", "sky", "lilac", "slate"][i % 7],
    pinned: false,
    collapsed: false,
    createdAt: T0 + i * 60000,
    updatedAt: T0 + i * 90000,
  }));
}

/**
 * Starts a meter in the current page: the longest gap between turns of a
 * 0 ms timer, and for the longest gaps the requests (host commands, service
 * calls) whose answers arrived during them, to say what held the page.
 */
const startMeter = (app: App) =>
  app.execute(`
    const g = (window.__gap = { longest: 0, over50: 0, last: performance.now(), on: true, gaps: [], done: [] });
    if (!window.__fetchWrapped) {
      window.__fetchWrapped = true;
      const plain = window.fetch.bind(window);
      window.fetch = (input, init) => {
        const name = String(typeof input === "string" ? input : input.url).replace(/^.*\\/(ipc|api)\\//, "$1/").replace(/\\?.*$/, "");
        return plain(input, init).then((res) => {
          window.__gap.done.push([performance.now(), name]);
          return res;
        });
      };
    }
    const tick = () => {
      const now = performance.now();
      const d = now - g.last;
      if (d > g.longest) g.longest = d;
      if (d > 50) {
        g.over50++;
        g.gaps.push([g.last, now]);
      }
      g.last = now;
      if (g.on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);`);
const readMeter = (app: App) =>
  app.execute<{ longest: number; over50: number; worst: string }>(`
    const g = window.__gap;
    g.on = false;
    const worst = g.gaps.sort((x, y) => (y[1] - y[0]) - (x[1] - x[0])).slice(0, 5).map(([from, to]) => {
      const names = [...new Set(g.done.filter(([t]) => t >= from - 2 && t <= to).map(([, n]) => n))];
      return Math.round(to - from) + " ms" + (names.length ? " (after " + names.join(", ") + ")" : "");
    });
    return { longest: g.longest, over50: g.over50, worst: worst.join("; ") };`);

/** The change hash A's engine holds for the note. */
const entryHash = (app: App, id: string) =>
  app.execute<string>(`return JSON.parse(localStorage.getItem("paperwick.sync.v1") || "{}").entries?.[arguments[0]]?.hash ?? "";`, id);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
const s = (ms: number) => `${(ms / 1000).toFixed(2)} s`;
const goal = (value: number, limit: number, unit: (v: number) => string) =>
  `${unit(value)} (goal ${unit(limit)}: ${value <= limit ? "met" : "NOT met"})`;
const ms = (v: number) => `${v.toFixed(0)} ms`;

const serverDir = tempDir("paperwick-bench-sync2-");
const homes: string[] = [];
let server: ChildProcess | undefined;
let a: App | undefined;
let b: App | undefined;
const bus = await startSessionBus();
const { browser, page } = await passkeyBrowser();
try {
  const started = await startPaperwickServer(join(ROOT, "build/server/paperwick-server"), serverDir, ["--quiet"]);
  server = started.process;
  const origin = started.origin;
  console.log(`load average ${loadavg()[0]!.toFixed(1)}; ${COUNT} notes`);

  const homeA = computerHome(homes);
  mkdirSync(join(homeA, "com.paperwick.app"), { recursive: true });
  writeFileSync(join(homeA, "com.paperwick.app", "notes.json"), JSON.stringify({ notes: notes(COUNT), version: 1 }));
  a = await launchApp({ dataHome: homeA, env: { PAPERWICK_ACCOUNT_ORIGIN: origin } });
  await waitFor(() => a!.execute<boolean>("return document.querySelectorAll('.card').length > 0;"), 60000, "A's cards");
  await startMeter(a);
  await sleep(3000);
  const idle = await readMeter(a);
  await signIn(page, a, homeA, true);
  await waitFor(() => hasButton(a!, "Turn on encrypted sync"), 15000, "the set-up view");
  await startMeter(a);
  let t = Date.now();
  await passphrase(a, "Turn on encrypted sync", true);
  await waitFor(() => chip(a!).then((x) => x === "Synced"), 900000, "A to send every note");
  const pushMs = Date.now() - t;
  const gapA = await readMeter(a);
  console.log(
    `first sync, A sends ${COUNT} notes: ${goal(pushMs, 10000, s)} from "Turn on encrypted sync" (the key derivation included) to Synced; ` +
      `A's board: longest block ${goal(gapA.longest, 50, ms)}, ${gapA.over50} blocks over 50 ms (idle board: longest ${idle.longest.toFixed(0)} ms); longest: ${gapA.worst}`,
  );

  const homeB = computerHome(homes);
  b = await launchApp({ dataHome: homeB, env: { PAPERWICK_ACCOUNT_ORIGIN: origin, ...bus.env } });
  await signIn(page, b, homeB, false);
  await waitFor(() => hasButton(b!, "Unlock sync"), 15000, "B's locked view");
  await startMeter(b);
  t = Date.now();
  await passphrase(b, "Unlock sync", false);
  await waitFor(
    () => (b!.readNotes()?.notes.length ?? 0) >= COUNT && chip(b!).then((x) => x === "Synced"),
    900000,
    "B to receive every note",
  );
  const pullMs = Date.now() - t;
  const gapB = await readMeter(b);
  console.log(
    `first sync, B receives ${COUNT} notes: ${goal(pullMs, 10000, s)} from "Unlock sync" (the key derivation included) to Synced with every note stored; ` +
      `B's board: longest block ${goal(gapB.longest, 50, ms)}, ${gapB.over50} blocks over 50 ms; longest: ${gapB.worst}`,
  );

  // One note open on B; edited on A.
  if (ROUNDS === 0) throw new Error("done (no latency rounds)");
  const id = "s1";
  await b.invoke("open_note_window", { id });
  await b.switchToWindow(`note-${id}`);
  await b.waitForLoad();
  await b.switchToWindow("main");
  const sending: number[] = [];
  const showing: number[] = [];
  const total: number[] = [];
  for (let round = 0; round < ROUNDS; round++) {
    const marker = `Edited on A, round ${round} ${Date.now().toString(36)}`;
    await b.switchToWindow(`note-${id}`);
    await b.execute(
      `const m = arguments[0];
       window.__seenAt = 0;
       const look = () => { if (!window.__seenAt && document.body.textContent.includes(m)) window.__seenAt = Date.now(); };
       new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });`,
      marker,
    );
    await b.switchToWindow("main");
    const stored = a.readNotes()!.notes.find((n) => n.id === id)!;
    const before = await entryHash(a, id);
    const t0 = Date.now();
    await a.invoke("save_note", { note: { ...stored, html: `<p>${marker}</p>`, updatedAt: t0 }, source: "bench" });
    await waitFor(async () => (await sent(a!, id)) && (await entryHash(a!, id)) !== before, 60000, "A to send the edit");
    const t1 = Date.now();
    await b.switchToWindow(`note-${id}`);
    const seenAt = await waitFor(() => b!.execute<number>("return window.__seenAt;"), 60000, "B's note window to show the edit");
    await b.switchToWindow("main");
    sending.push(t1 - t0);
    showing.push(seenAt - t1);
    total.push(seenAt - t0);
    await waitFor(() => chip(b!).then((x) => x === "Synced"), 60000, "B synced");
  }
  console.log(
    `an edit on A to B's open note window, ${COUNT} notes (${ROUNDS} rounds, median): ${goal(median(total), 3000, s)} from A's autosave, ` +
      `nothing pressed on B (slowest ${s(Math.max(...total))}); of which A's autosave to its record sent ${s(median(sending))} ` +
      `(the pause after a change, then the push), and from then to B's window showing the edit ${s(median(showing))}`,
  );
} catch (err) {
  console.log(String(err));
} finally {
  await a?.stop();
  await b?.stop();
  await bus.stop();
  await browser.close();
  server?.kill("SIGTERM");
  rmSync(serverDir, { recursive: true, force: true });
  removeHomes(homes);
  process.exit(0);
}

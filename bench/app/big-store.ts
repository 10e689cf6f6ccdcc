// The real program on big stores: 5000 ink-heavy notes (about 274 MB) and
// 20,000 text notes (KIND=ink or KIND=text for one of them). For each:
//   - start-up to the first cards painted (process start to the board's
//     paint mark) and to their ink thumbnails drawn, at the first start and
//     at a later one (thumbnails kept), and afterwards the round trips of the
//     list with and without thumbnails and of one screenful's thumbnails;
//   - a search keystroke to the painted grid;
//   - one note saved: its round trip, and the longest the main thread was
//     held meanwhile (shell calls answered on it, back to back);
//   - memory (PSS) of the program and every process it started.
// With BASE_BIN naming another build, both are measured in turn on copies of
// the same store; LATER_STARTS (1) later starts each, alternating which goes
// first. With WITHOUT_CACHE=1 every later start is also made without the
// card list and thumbnails kept in the cache folder, in turn with one that
// has them, to tell whether keeping them still pays.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/big-store.ts
import { readFileSync, rmSync, statSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { BINARY, launchApp, sleep, tempDir, waitFor, type App } from "../../tests/e2e/harness";
import { descendants, inkNotes, textNotes, writeStore } from "../../tests/e2e/stores";

const SETTLE_MS = Number(process.env.SETTLE_MS ?? 8000);
const kinds = [
  {
    kind: "ink",
    what: "5000 ink-heavy notes",
    notes: () => inkNotes(5000),
    query: ["s", "sk", "ske", "sket", "sketch 42", "sketch 4", ""],
  },
  { kind: "text", what: "20,000 text notes", notes: () => textNotes(20000), query: ["a", "ap", "app", "apple", "river", "t1", ""] },
].filter((k) => !process.env.KIND || k.kind === process.env.KIND);

/**
 * When the process started, in ms since the epoch: its start in clock ticks
 * after boot, with the boot time from the clock and /proc/uptime (btime in
 * /proc/stat is cut to whole seconds, which put starts up to a second early).
 */
function processStartMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const startTicks = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]);
  const bootMs = Date.now() - Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
  return bootMs + (startTicks * 1000) / 100;
}

/** The load averages over 1, 5 and 15 minutes, to print beside figures. */
function load(): string {
  return loadavg()
    .map((l) => l.toFixed(2))
    .join(" ");
}

function pssMb(pids: number[]): number {
  let kb = 0;
  for (const p of pids) {
    try {
      kb += Number(/^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${p}/smaps_rollup`, "utf8"))?.[1] ?? 0);
    } catch {
      // gone
    }
  }
  return kb / 1024;
}

/**
 * The board's first reading, step by step: ms from process start to each
 * mark (the first cards are painted before the whole list is made, and their
 * thumbnails drawn once fetched).
 */
async function phases(app: App, what: string, start: number): Promise<void> {
  const names = ["cards-asked", "cards-answered", "board-painted", "first-thumbnails", "cards-read"];
  const marked = (name: string) => () => app.execute<boolean>(`return performance.getEntriesByName('paperwick:${name}').length > 0;`);
  await waitFor(marked("cards-read"), 120000, "whole list read");
  // A page from before the thumbnails were fetched apart does not set it: NaN.
  await waitFor(marked("first-thumbnails"), 30000, "first thumbnails").catch(() => {});
  // A mark not set comes as null.
  const marks = await app.execute<[string, number | null][]>(
    `return arguments[0].map((n) => { const m = performance.getEntriesByName("paperwick:" + n)[0]; return [n, m ? m.startTime + performance.timeOrigin : null]; });`,
    names,
  );
  const page = await app.execute<number>("return performance.timeOrigin;");
  const steps = [["page started", page] as [string, number | null], ...marks].map(
    ([n, t]) => `${n} ${t === null ? "-" : (t - start).toFixed(0)}`,
  );
  console.log(
    `${what}:   ms from process start: ${steps.join(", ")} (first-thumbnails: the first cards' ink drawn; cards-read: the whole list made)`,
  );
  const at = (name: string) => marks.find(([n]) => n === name)![1] ?? NaN;
  console.log(
    `${what}:   the page's own part, page started to first cards painted: ${(at("board-painted") - page).toFixed(0)} ms, ` +
      `of which waiting for the host's answer (asked to answered, with its reading as JSON) ${(at("cards-answered") - at("cards-asked")).toFixed(0)} ms (load ${load()})`,
  );
}

/**
 * A command's round trip from the page, read as JSON: ms, characters, bytes
 * on the way; or the failure's text (a host without the command).
 */
function roundTrip(app: App, name: string, args: string): Promise<[number, number, number] | string> {
  return app.executeAsync<[number, number, number] | string>(
    `const [name, args, done] = arguments;
     const t0 = performance.now();
     fetch("/ipc/" + name, { method: "POST", headers: { "content-type": "application/json" }, body: args })
       .then(async (r) => {
         const b = await r.arrayBuffer();
         const gzip = (r.headers.get("content-type") ?? "").startsWith("application/x-paperwick-json-gzip");
         const t = gzip ? await new Response(new Blob([b]).stream().pipeThrough(new DecompressionStream("gzip"))).text() : new TextDecoder().decode(b);
         if (!r.ok) throw new Error(t);
         JSON.parse(t);
         done([performance.now() - t0, t.length, b.byteLength]);
       })
       .catch((err) => done(String(err)));`,
    name,
    args,
  );
}

async function keystrokes(app: App, queries: string[]): Promise<number[]> {
  const times: number[] = [];
  for (let round = 0; round < 3; round++) {
    for (const q of queries) {
      const ms = await app.executeAsync<number>(
        `const [q, done] = arguments;
         const input = document.getElementById("search");
         const t0 = performance.now();
         Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, q);
         input.dispatchEvent(new Event("input", { bubbles: true }));
         requestAnimationFrame(() => {
           const ch = new MessageChannel();
           ch.port1.onmessage = () => done(performance.now() - t0);
           ch.port2.postMessage(0);
         });`,
        q,
      );
      if (round > 0) times.push(ms);
    }
  }
  return times.sort((a, b) => a - b);
}

/** A save's round trip, and the longest main-thread call answered while it ran. */
async function saveWhileProbing(app: App): Promise<[number, number]> {
  return app.executeAsync<[number, number]>(
    `const done = arguments[0];
     const call = (name, args) => fetch("/ipc/" + name, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(args) });
     const note = { id: "bench-save", html: "<p>saved</p>", checklist: [], strokes: [], tags: [], color: "sun", pinned: false, collapsed: false, createdAt: 1, updatedAt: 1 };
     const t0 = performance.now();
     let saving = true;
     let longest = 0;
     const save = call("save_note", { note }).then(() => { saving = false; return performance.now() - t0; });
     (async () => {
       while (saving) {
         const s = performance.now();
         await call("window_scale_factor", {});
         longest = Math.max(longest, performance.now() - s);
       }
       done([await save, longest]);
     })();`,
  );
}

/** When the board painted its first cards, in ms since the epoch. */
function paintedAt(app: App): Promise<number> {
  return waitFor(
    () =>
      app.execute<number>(
        "const m = performance.getEntriesByName('paperwick:board-painted')[0]; return m ? performance.timeOrigin + m.startTime : 0;",
      ),
    120000,
    "board painted",
  );
}

/** The first start on a fresh store: every figure above. */
async function firstStart(home: string, what: string, query: string[], binary: string): Promise<void> {
  const app = await launchApp({ dataHome: home, binary });
  try {
    const painted = await paintedAt(app);
    console.log(`${what}: process start to first cards painted ${(painted - processStartMs(app.pid)).toFixed(0)} ms`);
    await phases(app, what, processStartMs(app.pid));
    for (const [args, which] of [
      [`{"thumbnails":true}`, "with thumbnails"],
      [`{"thumbnails":false}`, "without thumbnails"],
    ] as const) {
      const trip = await roundTrip(app, "list_cards", args);
      console.log(
        typeof trip === "string"
          ? `${what}: list_cards ${which}: failed: ${trip}`
          : `${what}: list_cards ${which}: round trip with its reading as JSON ${trip[0].toFixed(0)} ms, ${(trip[1] / 1e6).toFixed(2)} MB of cards, ${(trip[2] / 1e6).toFixed(2)} MB on the way (load ${load()})`,
      );
    }
    // One screenful's thumbnails, as the board asks for them.
    const ids = await app.execute<string[]>(
      "return [...document.querySelectorAll('.card[data-note-id]')].slice(0, 24).map((c) => c.dataset.noteId);",
    );
    const trip = await roundTrip(app, "get_thumbnails", JSON.stringify({ ids }));
    console.log(
      typeof trip === "string"
        ? `${what}: get_thumbnails of ${ids.length} cards: failed: ${trip}`
        : `${what}: get_thumbnails of ${ids.length} cards: round trip ${trip[0].toFixed(0)} ms, ${(trip[1] / 1e3).toFixed(1)} KB, ${(trip[2] / 1e3).toFixed(1)} KB on the way`,
    );
    const keys = await keystrokes(app, query);
    const at = (p: number) => keys[Math.min(keys.length - 1, Math.floor(p * keys.length))]!.toFixed(1);
    console.log(
      `${what}: search keystroke to painted grid, median ${at(0.5)} ms, max ${at(1)} ms (${keys.length} changes; load ${load()})`,
    );
    const [save, stall] = await saveWhileProbing(app);
    console.log(`${what}: save_note round trip ${save.toFixed(0)} ms; longest main-thread call meanwhile ${stall.toFixed(0)} ms`);
    await sleep(SETTLE_MS);
    const pids = [app.pid, ...descendants(app.pid)];
    console.log(`${what}: memory ${pssMb(pids).toFixed(0)} MB PSS (program and ${pids.length - 1} processes it started)`);
  } finally {
    await app.stop();
  }
}

/** A later start, which finds the thumbnails and the list kept from the first. */
async function laterStart(home: string, what: string, binary: string): Promise<void> {
  const again = await launchApp({ dataHome: home, binary });
  try {
    const painted = await paintedAt(again);
    console.log(`${what}: a later start, to first cards painted ${(painted - processStartMs(again.pid)).toFixed(0)} ms`);
    await phases(again, what, processStartMs(again.pid));
  } finally {
    await again.stop();
  }
}

// With BASE_BIN naming another build, each step runs on both builds in turn,
// each on its own copy of the store, so that both meet the same load.
const builds = [{ name: "this build", binary: BINARY }];
if (process.env.BASE_BIN) builds.push({ name: "base", binary: process.env.BASE_BIN });
const LATER_STARTS = Math.max(1, Number(process.env.LATER_STARTS ?? 1));
const caches = process.env.WITHOUT_CACHE === "1" ? [true, false] : [true];

/** Removes what the program keeps in its cache folder from one run to the next. */
function dropCache(home: string): void {
  for (const name of ["cards-v1", "thumbnails-v1"]) rmSync(join(home, ".cache", "com.paperwick.app", name), { force: true });
}

for (const { what, notes, query } of kinds) {
  const homes = builds.map(() => tempDir());
  const named = (i: number) => (builds.length > 1 ? `${what} [${builds[i]!.name}]` : what);
  try {
    for (const home of homes) {
      const t0 = Date.now();
      writeStore(home, notes());
      const mb = statSync(join(home, "com.paperwick.app", "notes.json")).size / 1e6;
      console.log(`${what}: store of ${mb.toFixed(0)} MB written in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
    }
    for (const [i, b] of builds.entries()) await firstStart(homes[i]!, named(i), query, b.binary);
    for (let round = 0; round < LATER_STARTS; round++) {
      // Each round starts with the other build.
      const order = builds.map((_, i) => i);
      if (round % 2 === 1) order.reverse();
      for (const i of order) {
        for (const cached of round % 2 === 1 ? [...caches].reverse() : caches) {
          if (!cached) dropCache(homes[i]!);
          await laterStart(
            homes[i]!,
            caches.length > 1 ? `${named(i)} ${cached ? "(cache kept)" : "(no cache)"}` : named(i),
            builds[i]!.binary,
          );
        }
      }
    }
  } finally {
    for (const home of homes) rmSync(home, { recursive: true, force: true });
  }
}
process.exit(0);

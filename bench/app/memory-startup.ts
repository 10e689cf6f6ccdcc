// Memory and start-up of the real program under the virtual display.
//   - start-up: process start until the board page has fired its load event,
//     and until the board is painted with its notes (100, or NOTES), several
//     runs through WebKitWebDriver;
//   - with FLOOR=1, the engine floor (engine-floor.cpp): the same engine set-up
//     showing a static page, its start-up and memory in one and in 11 windows;
//     SKIP_STARTUP=1 and SKIP_MEMORY=1 leave out the program's parts, RUNS sets
//     the number of starts;
//   - memory: of the whole program (the UI process and every process it
//     started: web process, network process), every page counted once (as
//     root; else their proportional set size, PSS), with the board alone,
//     with the board and 10 note windows, and per further note window. The program is started plainly (no automation session) and the
//     note windows are opened with the quick-capture shortcut, as a user would;
//   - with BASE_BIN naming another build of the program (an earlier one), the
//     same figures of both: the start-ups alternate between them, the memory
//     runs follow each other.
// Run: bash tools/build
//      bash tools/with-display npx vite-node bench/app/memory-startup.ts
import { spawn, spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { closeSync, openSync, readFileSync, readSync, readdirSync, rmSync } from "node:fs";
import { textNotes, writeStore } from "../../tests/e2e/stores";
import { key, launchApp, listWindows, sleep, tempDir, testEnv, waitFor, BINARY, ROOT } from "../../tests/e2e/harness";

const STARTUP_RUNS = Number(process.env.RUNS ?? 5);
const STARTUP_NOTES = Number(process.env.NOTES ?? 100);
// Time for the web process to settle (garbage collection, memory-pressure relief) before measuring.
const SETTLE_MS = Number(process.env.SETTLE_MS ?? 10000);

function pssKb(pid: number): number {
  try {
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function parentOf(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return -1;
  }
}

function commOf(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "?";
  }
}

/** The process and all its descendants. */
function tree(root: number): number[] {
  const all = readdirSync("/proc")
    .filter((n) => /^\d+$/.test(n))
    .map(Number);
  const out = [root];
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (!out.includes(p) && out.includes(parentOf(p))) {
        out.push(p);
        grew = true;
      }
    }
  }
  return out;
}

/** Web engine processes running on the machine outside this tree. */
function otherWebKit(root: number): number {
  const ours = new Set(tree(root));
  return readdirSync("/proc")
    .filter((n) => /^\d+$/.test(n))
    .map(Number)
    .filter((p) => !ours.has(p) && commOf(p).startsWith("WebKit")).length;
}

/**
 * The memory the processes use, whatever else runs: every physical page
 * mapped by any of them, counted once (from /proc/PID/pagemap, whose frame
 * numbers only root may read; null otherwise). Alone on the machine this is
 * what their PSS adds up to; with other web engines running, PSS hands part
 * of the shared libraries to those and comes out too low, this does not.
 */
function uniquePagesKb(pids: number[]): number | null {
  const frames = new Set<number>();
  const buf = Buffer.alloc(8 * 4096);
  for (const pid of pids) {
    let smaps: string;
    let fd: number;
    try {
      smaps = readFileSync(`/proc/${pid}/smaps`, "utf8");
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch {
      continue;
    }
    try {
      let range: [number, number] | null = null;
      for (const line of smaps.split("\n")) {
        const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
        if (head) {
          range = [parseInt(head[1]!, 16), parseInt(head[2]!, 16)];
          continue;
        }
        const rss = /^Rss:\s+(\d+) kB/.exec(line);
        if (!rss || !range || rss[1] === "0") continue;
        for (let page = range[0] / 4096; page < range[1] / 4096; page += 4096) {
          const count = Math.min(4096, range[1] / 4096 - page);
          const got = readSync(fd, buf, 0, count * 8, page * 8);
          for (let i = 0; i < got / 8; i++) {
            const hi = buf.readUInt32LE(i * 8 + 4);
            if (!(hi & 0x80000000)) continue; // not present
            const pfn = (hi & 0x7fffff) * 2 ** 32 + buf.readUInt32LE(i * 8);
            if (pfn === 0) return null; // frame numbers hidden (not root)
            frames.add(pfn);
          }
        }
      }
    } finally {
      closeSync(fd);
    }
  }
  return frames.size * 4;
}

function measure(root: number): { total: number; parts: string } {
  const pids = tree(root);
  // PSS divides the pages of shared libraries among every process mapping
  // them: with other web engines running, our share, and so the figure, is
  // too low. Say so rather than print it as if alone.
  const others = otherWebKit(root);
  if (others > 0) console.log(`NOTE: ${others} other WebKit processes run on this machine; their PSS below is too low`);
  const parts = pids.map((p) => `${commOf(p)} ${(pssKb(p) / 1024).toFixed(1)}`);
  const pss = pids.reduce((s, p) => s + pssKb(p), 0) / 1024;
  const own = uniquePagesKb(pids);
  if (own === null) return { total: pss, parts: parts.join(", ") };
  // The pages of our own are the figure; PSS is shown beside it.
  return { total: own / 1024, parts: `PSS ${pss.toFixed(1)}: ${parts.join(", ")}` };
}

/**
 * Milliseconds since the epoch at which the process started. The kernel
 * gives the start in clock ticks since boot; the boot time is taken from the
 * clock and /proc/uptime (10 ms steps), not from btime in /proc/stat, which
 * is cut to whole seconds and so put every start up to a second too early.
 */
function processStartMs(pid: number): number {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const startTicks = Number(fields[19]);
  const uptimeMs = Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
  const bootMs = Date.now() - uptimeMs;
  return bootMs + (startTicks * 1000) / 100;
}

interface Build {
  name: string;
  binary: string;
}
const builds: Build[] = [{ name: "this build", binary: BINARY }];
if (process.env.BASE_BIN) builds.push({ name: `base (${process.env.BASE_BIN})`, binary: process.env.BASE_BIN });
/** A line's prefix naming the build, when there are two. */
const of = (build: Build) => (builds.length > 1 ? `${build.name}: ` : "");

type Times = { loaded: number[]; painted: number[]; page: number[] };

/** Start-up figures of one run each: to the page's load event, and to the board painted with the stored notes. */
async function startup(): Promise<Map<Build, Times>> {
  const times = new Map(builds.map((b) => [b, { loaded: [], painted: [], page: [] } as Times]));
  const home = tempDir();
  writeStore(home, textNotes(STARTUP_NOTES));
  try {
    for (let i = 0; i < STARTUP_RUNS * builds.length; i++) {
      const build = builds[i % builds.length]!;
      const { loaded, painted, page } = times.get(build)!;
      const app = await launchApp({ dataHome: home, binary: build.binary });
      const start = processStartMs(app.pid);
      const loadedAt = await app.execute<number>(
        "const n = performance.getEntriesByType('navigation')[0]; return performance.timeOrigin + n.loadEventEnd;",
      );
      const paintedAt = await waitFor(
        () =>
          app.execute<number>(
            "const m = performance.getEntriesByName('paperwick:board-painted')[0]; return m ? performance.timeOrigin + m.startTime : 0;",
          ),
        10000,
        "board painted",
      );
      loaded.push(loadedAt - start);
      painted.push(paintedAt - start);
      // The page's own part: from its navigation start to painted.
      page.push(await app.execute<number>("return performance.getEntriesByName('paperwick:board-painted')[0].startTime;"));
      await app.stop();
    }
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
  return times;
}

async function memory(build: Build): Promise<void> {
  const home = tempDir();
  const child = spawn(build.binary, [], { env: testEnv(home), stdio: "ignore" });
  const pid = child.pid!;
  try {
    await waitFor(() => listWindows(pid).find((w) => w.name === "Paperwick"), 20000, "board");
    await sleep(SETTLE_MS);
    const board = measure(pid);
    console.log(`${of(build)}board alone: ${board.total.toFixed(1)} MB (${board.parts})`);

    const openNotes = async (count: number) => {
      const target = listWindows(pid).filter((w) => w.name === "Paperwick note").length + count;
      for (let i = 0; i < count; i++) {
        key("ctrl+shift+n");
        await sleep(250);
      }
      await waitFor(() => listWindows(pid).filter((w) => w.name === "Paperwick note").length >= target, 30000, "note windows");
      await sleep(SETTLE_MS);
    };
    await openNotes(10);
    const ten = measure(pid);
    console.log(`${of(build)}board + 10 note windows: ${ten.total.toFixed(1)} MB (${ten.parts})`);
    await openNotes(10);
    const twenty = measure(pid);
    console.log(`${of(build)}board + 20 note windows: ${twenty.total.toFixed(1)} MB (${twenty.parts})`);
    console.log(`${of(build)}each further note window: ${((twenty.total - ten.total) / 10).toFixed(2)} MB`);
    console.log(`${of(build)}first 10 note windows, each: ${((ten.total - board.total) / 10).toFixed(2)} MB`);
  } finally {
    child.kill("SIGTERM");
    await waitFor(() => child.exitCode !== null || child.signalCode !== null, 5000).catch(() => child.kill("SIGKILL"));
    rmSync(home, { recursive: true, force: true });
  }
}

/**
 * The engine's floor: a small program that sets up GTK and WebKitGTK as the
 * program does and shows a static page, in one window and then in eleven
 * (one board and ten notes). Its start-up (process start to the first page
 * loaded) and memory are what any page costs here; the rest is the program's.
 */
async function floor(): Promise<void> {
  const probe = join(tmpdir(), "paperwick-bench-engine-floor");
  const flags = spawnSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1"], { encoding: "utf8" }).stdout.trim().split(/\s+/);
  const built = spawnSync("c++", ["-std=c++20", "-O1", "-o", probe, join(ROOT, "bench/app/engine-floor.cpp"), ...flags], {
    encoding: "utf8",
  });
  if (built.status !== 0) throw new Error(`engine floor did not build: ${built.stderr}`);
  const run = async (windows: number, measureIt: boolean): Promise<{ loaded: number; mem?: ReturnType<typeof measure> }> => {
    const home = tempDir();
    const child = spawn(probe, [String(windows)], { env: testEnv(home), stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    child.stdout!.on("data", (d) => (out += String(d)));
    try {
      const loadedAt = Number((await waitFor(() => /loaded (\d+)/.exec(out), 20000, "floor page"))[1]);
      const loaded = loadedAt - processStartMs(child.pid!);
      if (!measureIt) return { loaded };
      await waitFor(() => listWindows(child.pid!).length >= windows, 20000, "floor windows");
      await sleep(SETTLE_MS);
      return { loaded, mem: measure(child.pid!) };
    } finally {
      child.kill("SIGTERM");
      await waitFor(() => child.exitCode !== null || child.signalCode !== null, 5000).catch(() => child.kill("SIGKILL"));
      rmSync(home, { recursive: true, force: true });
    }
  };
  const loaded: number[] = [];
  for (let i = 0; i < STARTUP_RUNS; i++) loaded.push((await run(1, false)).loaded);
  console.log(`engine floor, start-up to a static page loaded (${STARTUP_RUNS} runs): ${spread(loaded)}`);
  const one = (await run(1, true)).mem!;
  console.log(`engine floor, one window with a static page: ${one.total.toFixed(1)} MB (${one.parts})`);
  const eleven = (await run(11, true)).mem!;
  console.log(`engine floor, 11 windows with a static page: ${eleven.total.toFixed(1)} MB (${eleven.parts})`);
  console.log(`engine floor, each further window: ${((eleven.total - one.total) / 10).toFixed(2)} MB`);
}

const spread = (list: number[]) => {
  const sorted = [...list].sort((a, b) => a - b);
  return (
    `median ${sorted[Math.floor(sorted.length / 2)]!.toFixed(0)} ms, ` +
    `min ${sorted[0]!.toFixed(0)} ms, max ${sorted[sorted.length - 1]!.toFixed(0)} ms`
  );
};

if (!process.env.SKIP_STARTUP) {
  for (const [build, times] of await startup()) {
    console.log(
      `${of(build)}start-up to board page loaded (${STARTUP_RUNS} runs, ${STARTUP_NOTES} notes, automation session attached): ${spread(times.loaded)}`,
    );
    console.log(`${of(build)}start-up to board painted with its ${STARTUP_NOTES} notes: ${spread(times.painted)}`);
    console.log(`${of(build)}of which the page, from its navigation start to painted: ${spread(times.page)}`);
  }
}
if (!process.env.SKIP_MEMORY) for (const build of builds) await memory(build);
if (process.env.FLOOR) await floor();
process.exit(0);

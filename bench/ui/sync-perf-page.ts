// Runs inside headless Chromium (bundled by sync-perf.ts): times record
// encoding and decoding per note, and a first sync of many notes between two
// engines through an in-page service, watching how long the page's thread is
// held at a time.

import type { InkPoint, InkStroke, Note } from "../../ui/model";
import { decodeRecord, encodeRecord, fromBase64url, noteHash, type SyncContext } from "../../ui/sync/records";
import { SyncEngine, type SyncAccountState } from "../../ui/sync/engine";
import { FakeService } from "../../ui/sync/test-support";
import { parseNoteList } from "../../ui/storage/slices";

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

function stroke(r: () => number, points: number): InkStroke {
  let x = 20 + r() * 200;
  let y = 20 + r() * 150;
  const pts: InkPoint[] = [];
  for (let k = 0; k < points; k++) {
    x += (r() - 0.5) * 12;
    y += (r() - 0.5) * 12;
    pts.push([x, y, 0.3 + r() * 0.6]);
  }
  return { color: r() < 0.5 ? "#1f2937" : "#2563eb", size: [2, 4, 8][Math.floor(r() * 3)]!, points: pts };
}

/** Text-only notes, or ink-heavy ones (`strokes` strokes of 200 points). */
export function makeNotes(count: number, strokes: number, seed = 7): Note[] {
  const r = rng(seed);
  return Array.from({ length: count }, (_, i) => ({
    id: `n${(1767225600000 + i * 997).toString(36)}${Math.floor(r() * 1e6).toString(36)}`,
    html: `<div><b>Meeting ${i}</b></div><ul><li>agenda item ${r().toFixed(4)}</li><li>follow up with the ${i % 13} people</li></ul><p>${"some words here ".repeat(8)}</p>`,
    checklist: [
      { id: `c${i}a`, text: `task ${i}`, done: r() < 0.5 },
      { id: `c${i}b`, text: "check the numbers", done: false },
    ],
    strokes: Array.from({ length: strokes }, () => stroke(r, 200)),
    tags: i % 3 === 0 ? ["work"] : ["home", `t${i % 17}`],
    color: (["sun", "peach", "rose", "mint", "sky", "lilac", "slate"] as const)[i % 7]!,
    pinned: i % 9 === 0,
    collapsed: false,
    createdAt: 1767225600000 + i * 60000,
    updatedAt: 1767225600000 + i * 90000,
  }));
}

function context(): SyncContext {
  const key = new Uint8Array(32);
  crypto.getRandomValues(key);
  return { userId: "u-bench", appId: "paper-wick", vaultId: "v-bench", key };
}

export interface CodecRun {
  notes: number;
  ctChars: number;
  encodeMs: number;
  decodeMs: number;
}

/** Encodes then decodes `count` notes one at a time, as the engine does. */
export async function codec(count: number, strokes: number): Promise<CodecRun> {
  const ctx = context();
  const notes = makeNotes(count, strokes);
  const t0 = performance.now();
  const records = [];
  for (const n of notes) records.push(await encodeRecord(ctx, { id: n.id, updatedAt: n.updatedAt, deleted: false, note: n }));
  const t1 = performance.now();
  for (const r of records) await decodeRecord(ctx, r);
  const t2 = performance.now();
  return {
    notes: count,
    ctChars: records.reduce((a, r) => a + r.ct.length, 0) / count,
    encodeMs: (t1 - t0) / count,
    decodeMs: (t2 - t1) / count,
  };
}

let phase = "start";
let longestPhase = "";

export interface RescanRun {
  parseMs: number;
  hashMs: number;
  bytes: number;
}

/**
 * What every sync pass does before it knows whether anything changed: read
 * the whole note list (the host's NUL-separated answer, parsed and normalised
 * in slices) and work out every note's change hash. Best of three.
 */
export async function rescan(count: number, inkEvery: number): Promise<RescanRun> {
  const all = makeNotes(count, 0).map((n, i) => (i % inkEvery === 0 ? { ...n, strokes: makeNotes(1, 3, i)[0]!.strokes } : n));
  const bytes = new TextEncoder().encode(all.map((n) => `${JSON.stringify(n)}\0`).join(""));
  let best = { parseMs: Infinity, hashMs: Infinity, bytes: bytes.length };
  for (let k = 0; k < 3; k++) {
    const t0 = performance.now();
    const notes = await parseNoteList(bytes);
    const t1 = performance.now();
    for (const n of notes) noteHash(n);
    const t2 = performance.now();
    best = { parseMs: Math.min(best.parseMs, t1 - t0), hashMs: Math.min(best.hashMs, t2 - t1), bytes: bytes.length };
  }
  return best;
}

/**
 * The longest gap between turns of a 0 ms timer over `ms` with nothing else
 * running: what the machine itself adds to the figures below.
 */
export async function idleGap(ms: number): Promise<number> {
  let longest = 0;
  let last = performance.now();
  const end = last + ms;
  await new Promise<void>((done) => {
    const tick = () => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
      if (now < end) setTimeout(tick, 0);
      else done();
    };
    setTimeout(tick, 0);
  });
  return longest;
}

/** A signed-in account on a real server, for the first sync over loopback. */
export interface ServerAccount {
  origin: string;
  token: string;
  userId: string;
  vaultId: string;
  /** The vault key, base64url. */
  key: string;
}

export interface SyncRun {
  longestPhase: string;
  /** The longest block that did not take in the note list being read. */
  longestEngineBlockMs: number;
  pushMs: number;
  pullMs: number;
  longestBlockMs: number;
  longTasks: number;
  /** Notes the second computer holds afterwards. */
  received: number;
  requests: number;
}

/**
 * Computer A pushes `count` notes on its first sync; computer B then pulls
 * and merges them all. A 0 ms timer ticking beside them records the longest
 * gap between its turns: how long the page could not answer input.
 */
export async function firstSync(count: number, inkEvery: number, server?: ServerAccount): Promise<SyncRun> {
  phase = "start";
  const service = new FakeService();
  const ctx = server ? { userId: server.userId, appId: "paper-wick", vaultId: server.vaultId, key: fromBase64url(server.key)! } : context();
  service.vaultId = ctx.vaultId;
  let requests = 0;
  const send = server
    ? (path: string, init: RequestInit = {}) => {
        requests++;
        return fetch(server.origin + path, {
          ...init,
          headers: { ...(init.headers as Record<string, string>), authorization: `Bearer ${server.token}` },
        });
      }
    : (path: string, init?: RequestInit) => {
        requests++;
        return service.request(path, init);
      };
  const all = makeNotes(count, 0).map((n, i) => (i % inkEvery === 0 ? { ...n, strokes: makeNotes(1, 3, i)[0]!.strokes } : n));
  const state: SyncAccountState = { status: "signed-in", vault: "ready" };
  const account = {
    getState: () => state,
    subscribe: () => () => {},
    syncContext: () => ctx,
    request: async (path: string, init?: RequestInit) => {
      phase = `request ${init?.method ?? "GET"}`;
      const res = await send(path, init);
      phase = `after ${init?.method ?? "GET"}`;
      return res;
    },
    vaultMismatch: () => {},
  };
  const computer = (notes: Note[]) => {
    const store = new Map(notes.map((n) => [n.id, n]));
    const kv = new Map<string, string>();
    const engine = new SyncEngine({
      notes: {
        list: async () => {
          // The host's answer (each note's text and a NUL byte) is made on
          // its own thread: built here a slice at a time, so only the page's
          // reading of it counts.
          phase = "host";
          const parts: Uint8Array[] = [];
          const enc = new TextEncoder();
          let sliceStart = performance.now();
          for (const n of store.values()) {
            parts.push(enc.encode(`${JSON.stringify(n)}\0`));
            if (performance.now() - sliceStart > 4) {
              await new Promise((r) => setTimeout(r, 0));
              sliceStart = performance.now();
            }
          }
          const bytes = new Uint8Array(parts.reduce((a, p) => a + p.length, 0));
          let at = 0;
          for (const p of parts) {
            bytes.set(p, at);
            at += p.length;
          }
          phase = "list";
          return parseNoteList(bytes);
        },
        save: async (n) => void store.set(n.id, n),
        saveMany: async (ns) => {
          phase = "saveMany";
          // A host save crosses to the host as JSON text.
          JSON.stringify(ns);
          for (const n of ns) store.set(n.id, n);
        },
        remove: async (id) => void store.delete(id),
      },
      account,
      storage: { getItem: (k) => kv.get(k) ?? null, setItem: (k, v) => void kv.set(k, v) },
    });
    return { engine, store };
  };

  let longest = 0;
  let longestEngine = 0;
  let last = performance.now();
  let ticking = true;
  let lastPhase = phase;
  const tick = () => {
    const now = performance.now();
    if (now - last > longest) {
      longest = now - last;
      longestPhase = `${lastPhase} -> ${phase}`;
    }
    // The note list is the storage adapter's read, not the engine's work.
    if (phase !== "list" && lastPhase !== "list") longestEngine = Math.max(longestEngine, now - last);
    last = now;
    lastPhase = phase;
    if (ticking) setTimeout(tick, 0);
  };
  let longTasks = 0;
  const observer = new PerformanceObserver((list) => (longTasks += list.getEntries().length));
  try {
    observer.observe({ type: "longtask", buffered: false });
  } catch {
    // Not every browser reports long tasks.
  }
  setTimeout(tick, 0);

  const a = computer(all);
  const t0 = performance.now();
  await a.engine.syncNow();
  if (a.engine.getInfo().status !== "synced") throw new Error(`first computer: ${JSON.stringify(a.engine.getInfo())}`);
  const t1 = performance.now();
  const b = computer([]);
  await b.engine.syncNow();
  if (b.engine.getInfo().status !== "synced") throw new Error(`second computer: ${JSON.stringify(b.engine.getInfo())}`);
  const t2 = performance.now();
  ticking = false;
  observer.disconnect();
  return {
    pushMs: t1 - t0,
    pullMs: t2 - t1,
    longestBlockMs: longest,
    longestEngineBlockMs: longestEngine,
    longestPhase,
    longTasks,
    received: b.store.size,
    requests,
  };
}

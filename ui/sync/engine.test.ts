import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note } from "../model";
import { encodeRecord, noteHash, type SyncContext } from "./records";
import {
  conflictCopy,
  loadState,
  mergeRemote,
  MESSAGES,
  SYNC_STATE_KEY,
  SyncEngine,
  type SyncAccountState,
  type SyncEntry,
  type SyncInfo,
} from "./engine";
import { UnreadableBlobError } from "./transports";
import { context, FakeService, json, note } from "./test-support";

// Real cryptography on a shared two-core machine: give each case room.
vi.setConfig({ testTimeout: 30000 });

// ---- fakes ---------------------------------------------------------------------

class FakeAccount {
  state: SyncAccountState = { status: "signed-in", vault: "ready" };
  ctx: SyncContext = context();
  listeners = new Set<(s: SyncAccountState) => void>();
  mismatches: string[] = [];
  constructor(public service: FakeService) {}
  getState = () => this.state;
  subscribe = (fn: (s: SyncAccountState) => void) => {
    this.listeners.add(fn);
    fn(this.state);
    return () => void this.listeners.delete(fn);
  };
  set(state: SyncAccountState) {
    this.state = state;
    for (const fn of [...this.listeners]) fn(state);
  }
  syncContext = () => (this.state.status === "signed-in" && this.state.vault === "ready" ? this.ctx : null);
  request = (path: string, init?: RequestInit) => this.service.request(path, init);
  vaultMismatch = (message: string) => {
    this.mismatches.push(message);
    this.set({ status: "signed-in", vault: "locked" });
  };
}

class FakeNotes {
  notes = new Map<string, Note>();
  /** Further elements stored after the notes, such as a second copy of an id (reads and saves find the first). */
  later: Note[] = [];
  writes = 0;
  failSaves = false;
  /** Counts the notes listed or read, and how often their text was looked at (as hashing does). */
  reads = { listed: 0, got: 0, text: 0 };
  private counted(n: Note): Note {
    const copy = structuredClone(n);
    const html = copy.html;
    Object.defineProperty(copy, "html", { enumerable: true, get: () => (this.reads.text++, html) });
    return copy;
  }
  list = async () => {
    const listed = [...this.notes.values(), ...this.later].map((n) => this.counted(n));
    this.reads.listed += listed.length;
    const then = this.afterList;
    this.afterList = null;
    then?.();
    return listed;
  };
  save = async (n: Note) => {
    if (this.failSaves) throw new Error("The notes file could not be written.");
    this.writes++;
    this.notes.set(n.id, structuredClone(n));
  };
  saveMany = async (ns: Note[]) => {
    if (this.failSaves) throw new Error("The notes file could not be written.");
    this.writes++;
    for (const n of ns) this.notes.set(n.id, structuredClone(n));
  };
  remove = async (id: string) => {
    this.writes++;
    this.notes.delete(id);
  };
  get = async (id: string) => {
    this.reads.got++;
    const n = this.notes.get(id);
    return n ? this.counted(n) : null;
  };
  /** Runs once right after the next list, as a window's save landing then. */
  afterList: (() => void) | null = null;
  put(...ns: Note[]) {
    for (const n of ns) this.notes.set(n.id, structuredClone(n));
  }
}

class MemoryStorage {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
}

/** One computer: its notes, its storage, its account and its engine. */
function computer(service: FakeService) {
  const notes = new FakeNotes();
  const storage = new MemoryStorage();
  const account = new FakeAccount(service);
  const engine = new SyncEngine({ notes, account, storage, yieldToUi: async () => {} });
  engines.add(engine);
  const infos: SyncInfo[] = [];
  engine.subscribe((i) => infos.push(i));
  return { notes, storage, account, engine, infos, service };
}

const requests = (s: FakeService) => s.calls.length;

// The clock and timers are fake; setImmediate stays real so that the
// platform's cryptography, which completes outside the timers, can finish.
beforeEach(() => {
  vi.useFakeTimers({ now: 1800000000000, toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
});
afterEach(() => {
  for (const e of engines) e.stop();
  engines.clear();
  vi.useRealTimers();
});

const engines = new Set<SyncEngine>();

function busy(): boolean {
  return [...engines].some((e) => (e as unknown as { running: unknown }).running !== null);
}

/** Waits (in real time, without moving the clock) until no engine is syncing. */
async function settle() {
  const since = performance.now();
  while (performance.now() - since < 20000) {
    await vi.advanceTimersByTimeAsync(0);
    if (!busy()) return;
    await new Promise((resolve) => setImmediate(resolve));
  }
  throw new Error("a sync did not finish");
}

/** Moves the clock on in steps, letting every sync started on the way finish. */
async function advance(ms: number, step = 500) {
  for (let t = 0; t < ms; t += step) {
    await vi.advanceTimersByTimeAsync(Math.min(step, ms - t));
    await settle();
  }
}

/** Waits (in real time, letting timers due now run) until `cond` holds. */
async function until(cond: () => boolean, what: string) {
  const since = performance.now();
  while (!cond()) {
    if (performance.now() - since > 20000) throw new Error(`waited in vain for ${what}`);
    await vi.advanceTimersByTimeAsync(0);
    await new Promise((resolve) => setImmediate(resolve));
  }
  await settle();
}

const texts = (c: { notes: FakeNotes }) => [...c.notes.notes.values()].map((n) => n.html).sort();

// ---- merge rule ------------------------------------------------------------------

describe("mergeRemote", () => {
  const base0 = note({ id: "m", html: "<p>before</p>", updatedAt: 10 });
  const l = note({ id: "m", html: "<p>local</p>", updatedAt: 100 });
  const r = { ...l, html: "<p>remote</p>" };
  const item = (n: Note, at = n.updatedAt) => ({ id: "m", updatedAt: at, deleted: false, note: { ...n, updatedAt: at } });
  const tomb = (at: number) => ({ id: "m", updatedAt: at, deleted: true });
  const clean = (n: Note): SyncEntry => ({
    updatedAt: n.updatedAt,
    deleted: false,
    hash: noteHash(n),
    dirty: false,
    base: noteHash(n),
    baseAt: n.updatedAt,
  });
  // Edited here since the last sync, which agreed on `was`.
  const dirty = (n: Note, was: Note = base0): SyncEntry => ({ ...clean(n), dirty: true, base: noteHash(was), baseAt: was.updatedAt });
  const deletedHere = (at: number, was?: Note): SyncEntry => ({
    updatedAt: at,
    deleted: true,
    hash: "",
    dirty: true,
    ...(was ? { base: noteHash(was), baseAt: was.updatedAt } : {}),
  });

  const cases: [string, SyncEntry | undefined, Note | undefined, ReturnType<typeof item> | ReturnType<typeof tomb>, string, boolean][] = [
    // name, entry, local, remote, expected write ("save", "delete", "none"), conflict copy expected
    ["nothing local: take it", undefined, undefined, item(r, 200), "save", false],
    ["nothing local, a tombstone: record it only", undefined, undefined, tomb(200), "none", false],
    ["same content: nothing written", clean(l), l, item(l), "none", false],
    ["newer remote over a clean local", clean(l), l, item(r, 200), "save", false],
    ["newer remote over a dirty local: copy of local", dirty(l), l, item(r, 200), "save", true],
    ["older remote over a dirty local: local stays, copy of remote", dirty(l), l, item(r, 50), "none", true],
    ["a remote version older than the agreed one (the service went back): local stays, no copy", clean(l), l, item(r, 50), "none", false],
    ["first contact, both differ: newer wins, copy kept", undefined, l, item(r, 200), "save", true],
    ["remote deletion, newer than the local edit: deleted, the edit kept as a copy", dirty(l), l, tomb(200), "delete", true],
    ["remote deletion, older than the local edit: kept, no copy", dirty(l), l, tomb(50), "none", false],
    ["equal times: the live version beats the deletion", dirty(l), l, tomb(100), "none", false],
    ["local tombstone, newer remote edit: it comes back", deletedHere(150), undefined, item(r, 200), "save", false],
    ["local tombstone, older remote edit: stays deleted, the edit kept as a copy", deletedHere(150), undefined, item(r, 120), "none", true],
    ["its own earlier record coming back after a local edit: no copy", dirty(l, { ...r, updatedAt: 50 }), l, item(r, 50), "none", false],
    // A clock behind the service's: only this side moved from the agreed version, so it stays.
    [
      "local edit timed before the unchanged remote version: local stays, no copy",
      dirty(l, { ...r, updatedAt: 200 }),
      l,
      item(r, 200),
      "none",
      false,
    ],
    [
      "local deletion timed before the unchanged remote version: stays deleted",
      deletedHere(150, { ...r, updatedAt: 200 }),
      undefined,
      item(r, 200),
      "none",
      false,
    ],
  ];
  it.each(cases)("%s", (_name, entry, local, remote, write, copy) => {
    const result = mergeRemote(entry, local, remote);
    const got = result.write === null ? "none" : result.write === "delete" ? "delete" : "save";
    expect(got).toBe(write);
    expect(result.copy !== null).toBe(copy);
    if (result.copy) {
      expect(result.copy.id).toMatch(/^x/);
      expect(result.copy.tags).toContain("conflict");
      expect(result.copy.pinned).toBe(false);
    }
    // The entry is dirty exactly when the local side won and must be pushed again.
    const localWon = write === "none" && !_name.startsWith("same content") && !_name.startsWith("nothing local");
    expect(result.entry.dirty).toBe(localWon);
    // Whoever won, the version the service now holds is the one to measure against next time.
    expect([result.entry.base, result.entry.baseAt]).toEqual(["note" in remote ? noteHash(remote.note) : "", remote.updatedAt]);
  });

  it("breaks a tie of times by the higher canonical JSON, on both sides alike", () => {
    const a = { ...l, html: "<p>aaa</p>" };
    const b = { ...l, html: "<p>bbb</p>" };
    const onA = mergeRemote(dirty(a), a, item(b, 100));
    const onB = mergeRemote(dirty(b), b, item(a, 100));
    expect(onA.write).toMatchObject({ html: "<p>bbb</p>" });
    expect(onA.copy?.html).toBe("<p>aaa</p>");
    expect(onB.write).toBeNull();
    expect(onB.copy?.html).toBe("<p>aaa</p>");
    expect(onA.copy?.id).toBe(onB.copy?.id);
  });

  it("makes the same conflict copy every time, keeping a conflict tag once", () => {
    const n = note({ tags: ["conflict"], pinned: true });
    expect(conflictCopy(n)).toEqual(conflictCopy(n));
    expect(conflictCopy(n)).toMatchObject({ id: `x${noteHash(n)}`, tags: ["conflict"], pinned: false, updatedAt: n.updatedAt });
  });
});

describe("stored state", () => {
  it.each([null, "", "{", "[]", '"x"', '{"cursor":"5"}', '{"entries":[]}'])("starts fresh from %j", (text) => {
    const s = loadState(text);
    expect([s.cursor, s.entries.size, s.enabled]).toEqual(["0", 0, true]);
  });

  it("lays a stored state over a fresh one and drops unreadable entries", () => {
    const s = loadState(
      JSON.stringify({
        entries: {
          a: { updatedAt: 1, deleted: false, hash: "h", dirty: true },
          b: 5,
          c: { updatedAt: "x", hash: "h" },
          __proto__: { updatedAt: 2, deleted: true, hash: "", dirty: false },
        },
        enabled: false,
        cursor: 7,
      }),
    );
    expect([...s.entries.keys()]).toEqual(["a"]);
    expect([s.enabled, s.cursor]).toEqual([false, "0"]);
    const withProto = loadState('{"entries":{"__proto__":{"updatedAt":2,"deleted":true,"hash":"","dirty":false}}}');
    expect([...withProto.entries.keys()]).toEqual(["__proto__"]);
  });
});

// ---- the engine ------------------------------------------------------------------

describe("SyncEngine", () => {
  it("pushes a local note, cleans its entry, and another computer receives it", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    a.notes.put(note({ html: "<p>from a</p>" }));
    a.engine.start();
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0, mode: "records" });
    expect(a.infos.map((i) => i.status)).toContain("syncing");
    const stored = JSON.parse(a.storage.getItem(SYNC_STATE_KEY)!);
    expect(stored).toMatchObject({ userId: "u1", vaultId: "v1", mode: "records", lastSync: Date.now() });

    b.engine.start();
    await settle();
    expect(texts(b)).toEqual(["<p>from a</p>"]);
    // What the engine wrote comes back as a change notice: it finds nothing to send.
    const before = requests(service);
    b.engine.notifyChange();
    await advance(3000);
    expect(requests(service)).toBe(before);
  });

  it("edits synced one after another leave no conflict copies", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    const n = note({ html: "<p>1</p>" });
    a.notes.put(n);
    a.engine.start();
    b.engine.start();
    await settle();
    for (let i = 2; i <= 4; i++) {
      a.notes.put({ ...n, html: `<p>${i}</p>`, updatedAt: n.updatedAt + i });
      await a.engine.syncNow();
      await b.engine.syncNow();
    }
    expect(texts(a)).toEqual(["<p>4</p>"]);
    expect(texts(b)).toEqual(["<p>4</p>"]);
  });

  it("sends a burst of changes 2500 ms after the last, and never later than 30000 ms after the first", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.engine.start();
    await settle();
    const posts = () => service.count("POST", "/api/records/");
    a.notes.put(note());
    a.engine.notifyChange();
    await advance(2400);
    expect(posts()).toBe(0);
    await advance(200);
    expect(posts()).toBe(1);

    for (let t = 0; t < 40000; t += 2000) {
      a.notes.put(note());
      a.engine.notifyChange();
      await advance(2000);
      if (t + 2000 < 30000) expect(posts()).toBe(1);
    }
    expect(posts()).toBe(2);
  });

  it("the poll, every 300000 ms, pulls what another computer sent; a change notice with nothing to send makes no request", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    a.engine.start();
    await settle();
    const before = requests(service);
    a.engine.notifyChange();
    await advance(2500);
    expect(requests(service)).toBe(before);

    const made = note();
    b.notes.put(made);
    await b.engine.syncNow();
    expect(a.notes.notes.has(made.id)).toBe(false);
    const posts = service.count("POST", "/api/records/");
    const beforePoll = requests(service);
    await advance(300000);
    expect(a.notes.notes.get(made.id)).toEqual(made);
    // One pull: nothing of A's waited, and the transport was not probed again.
    expect(requests(service) - beforePoll).toBe(1);
    a.notes.put(note());
    await advance(300000);
    expect(service.count("POST", "/api/records/")).toBe(posts + 1);
    // A service that never said it can wait is never asked to.
    expect(service.calls.filter((c) => c.path.includes("wait="))).toEqual([]);
  });

  describe("the live feed", () => {
    async function twoLive() {
      const service = new FakeService();
      service.live = true;
      const a = computer(service);
      const b = computer(service);
      a.engine.start();
      b.engine.start();
      await settle();
      await until(() => service.waiting === 2, "both computers waiting");
      return { service, a, b };
    }

    it("holds one waiting pull each; a note made on A appears on B without Sync now or the poll", async () => {
      const { service, a, b } = await twoLive();
      const made = note({ html: "<p>live</p>" });
      a.notes.put(made);
      a.engine.notifyChange([made.id]);
      await advance(1000);
      await until(() => texts(b).length === 1, "the note on B");
      expect(texts(b)).toEqual(["<p>live</p>"]);
      await until(() => service.waiting === 2, "both waiting again");
      // No poll while the feed is held: over ten minutes only waiting pulls, one at a time.
      const before = service.calls.length;
      await advance(600000, 5000);
      const asked = service.calls.slice(before);
      expect(asked.length).toBeGreaterThan(0);
      expect(asked.filter((c) => !c.path.includes("&wait=30"))).toEqual([]);
      expect(service.waiting).toBe(2);
      a.engine.stop();
      b.engine.stop();
      expect(service.waiting).toBe(0);
    });

    it("backs off when the connection drops and the service is gone, and waits again once back online", async () => {
      const { service, a } = await twoLive();
      let offline = true;
      service.hook = () => {
        if (offline) throw Object.assign(new Error("Offline"), { name: "OfflineError" });
        return undefined;
      };
      const before = service.calls.length;
      service.drop();
      await advance(60000, 1000);
      // The dropped pull, then a pass after 15 s that finds the service gone, and its retries (15 s, then 30 s).
      expect(service.calls.length - before).toBeLessThanOrEqual(6);
      expect(a.engine.getInfo().status).toBe("offline");
      offline = false;
      a.engine.online();
      await settle();
      await until(() => service.waiting >= 1, "A waiting again");
      expect(a.engine.getInfo().status).toBe("synced");
    });
  });

  it("backs off on 503 (15 s, 30 s, 60 s, 120 s, 300 s, then 600 s) and a success resets it", async () => {
    const service = new FakeService();
    const a = computer(service);
    const started = Date.now();
    a.engine.start();
    await settle();
    let down = true;
    const attempts: number[] = [];
    service.hook = () => {
      if (!down) return undefined;
      attempts.push(Date.now());
      return json(503, {});
    };
    a.notes.put(note());
    a.engine.notifyChange();
    await advance(2500);
    expect(a.engine.getInfo()).toMatchObject({ status: "error", message: MESSAGES.server, pending: 1 });
    const failedAt = Date.now();
    await advance(2400000, 5000);
    // The poll (every 300000 ms from the start) makes attempts of its own; leave those out.
    const retries = attempts.filter((t) => (t - started) % 300000 !== 0).map((t) => t - failedAt);
    expect(retries).toEqual([0, 15000, 45000, 105000, 225000, 525000, 1125000, 1725000, 2325000]);
    down = false;
    await a.engine.syncNow();
    expect(a.engine.getInfo().status).toBe("synced");
    down = true;
    a.notes.put(note());
    a.engine.notifyChange();
    await advance(2500);
    const count = attempts.length;
    await advance(15000);
    expect(attempts.length).toBe(count + 1);
  });

  it.each([
    [429, MESSAGES.tooMany, true],
    [413, MESSAGES.quota, false],
    [500, MESSAGES.server, true],
    [400, "Bad things", true],
  ])("on %i says the right thing and retries: %s", async (status, message, retries) => {
    const service = new FakeService();
    const a = computer(service);
    service.hook = (c) => (c.method === "POST" ? json(status, { error: "Bad things" }) : undefined);
    a.notes.put(note());
    a.engine.start();
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "error", message });
    const last = requests(service);
    await advance(15000);
    expect(requests(service) > last).toBe(retries);
  });

  it("goes offline, keeps the changes waiting, and syncs when the network returns", async () => {
    const service = new FakeService();
    const a = computer(service);
    let offline = true;
    service.hook = () => {
      if (offline) throw Object.assign(new Error("Offline"), { name: "OfflineError" });
      return undefined;
    };
    a.notes.put(note());
    a.engine.start();
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "offline", message: MESSAGES.offline, pending: 1 });
    offline = false;
    a.engine.online();
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
    expect(service.records.size).toBe(1);
  });

  it("keeps both sides of the same note edited on two computers, on both", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    const n = note({ html: "<p>v0</p>", updatedAt: 1000 });
    a.notes.put(n);
    a.engine.start();
    await settle();
    b.engine.start();
    await settle();
    a.notes.put({ ...n, html: "<p>edit on a</p>", updatedAt: 2000 });
    b.notes.put({ ...n, html: "<p>edit on b</p>", pinned: true, updatedAt: 3000 });
    await a.engine.syncNow();
    await b.engine.syncNow();
    await a.engine.syncNow();
    for (const c of [a, b]) {
      const all = [...c.notes.notes.values()];
      expect(all.find((x) => x.id === n.id)?.html).toBe("<p>edit on b</p>");
      const copy = all.find((x) => x.id !== n.id)!;
      expect(copy).toMatchObject({ html: "<p>edit on a</p>", pinned: false, updatedAt: 2000 });
      expect(copy.tags).toContain("conflict");
      expect(copy.id).toBe(`x${noteHash({ ...n, html: "<p>edit on a</p>", updatedAt: 2000 })}`);
      expect(c.engine.getInfo().pending).toBe(0);
    }
  });

  it.each([
    ["edited later than the deletion: it comes back everywhere", 5000, true],
    ["edited earlier than the deletion: it is deleted everywhere and the edit stays as a copy", 1500, false],
  ])("a deletion against an edit, %s", async (_name, editAt, survives) => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    const n = note({ html: "<p>v0</p>", updatedAt: 1000 });
    a.notes.put(n);
    a.engine.start();
    await settle();
    b.engine.start();
    await settle();
    // a deletes (noticed now, 1800000000000 + a little); b's edit time is set relative to it.
    a.notes.notes.delete(n.id);
    const deletedAt = Date.now();
    b.notes.put({ ...n, html: "<p>edited</p>", updatedAt: deletedAt + (editAt - 3000) });
    await a.engine.syncNow();
    await b.engine.syncNow();
    await a.engine.syncNow();
    for (const c of [a, b]) {
      expect(c.notes.notes.has(n.id)).toBe(survives);
      expect(texts(c)).toEqual(["<p>edited</p>"]);
      expect(c.engine.getInfo().pending).toBe(0);
    }
  });

  it("turns off and on: no requests while off, a sync at once when switched on", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.engine.start();
    await settle();
    a.engine.setEnabled(false);
    expect(a.engine.getInfo()).toMatchObject({ status: "off", enabled: false });
    expect(JSON.parse(a.storage.getItem(SYNC_STATE_KEY)!).enabled).toBe(false);
    const before = requests(service);
    a.notes.put(note());
    a.engine.notifyChange();
    await advance(600000);
    expect(requests(service)).toBe(before);
    a.engine.setEnabled(true);
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", enabled: true, pending: 0 });
    expect(service.records.size).toBe(1);
  });

  it("wipes its bookkeeping on sign-out but keeps the notes, and a new sign-in merges without duplicates", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.notes.put(note(), note());
    a.engine.start();
    await settle();
    a.account.set({ status: "signed-out" });
    expect(a.engine.getInfo().status).toBe("signed-out");
    expect(JSON.parse(a.storage.getItem(SYNC_STATE_KEY)!).entries).toEqual({});
    expect(a.notes.notes.size).toBe(2);
    a.account.set({ status: "signed-in", vault: "ready" });
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
    expect(a.notes.notes.size).toBe(2);
    expect(service.records.size).toBe(2);
  });

  it("does not wipe anything for a signed-out state seen before the account has loaded", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.notes.put(note());
    a.engine.start();
    await settle();
    const saved = a.storage.getItem(SYNC_STATE_KEY);
    const b = new SyncEngine({ notes: a.notes, account: a.account, storage: a.storage, yieldToUi: async () => {} });
    a.account.state = { status: "signed-out" };
    b.start();
    expect(a.storage.getItem(SYNC_STATE_KEY)).toBe(saved);
    b.stop();
  });

  it("starts over for another account and sends every local note to it", async () => {
    const first = new FakeService();
    const a = computer(first);
    a.notes.put(note(), note());
    a.engine.start();
    await settle();
    const second = new FakeService();
    a.account.service = second;
    a.account.ctx = context({ userId: "u2", key: new Uint8Array(32).fill(4) });
    await a.engine.syncNow();
    expect(second.records.size).toBe(2);
    expect(JSON.parse(a.storage.getItem(SYNC_STATE_KEY)!).userId).toBe("u2");
  });

  it("hands a vault reset to the account client and stops until set up again", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.engine.start();
    await settle();
    service.vaultId = "v2";
    a.notes.put(note());
    await a.engine.syncNow();
    expect(a.engine.getInfo()).toMatchObject({ status: "needs-setup", message: MESSAGES.vaultReset });
    expect(a.account.mismatches).toEqual([MESSAGES.vaultReset]);
    const before = requests(service);
    await advance(700000);
    expect(requests(service)).toBe(before);
    // The new vault's key: every entry goes again, from the start of the new vault.
    a.account.ctx = context({ vaultId: "v2" });
    a.account.set({ status: "signed-in", vault: "ready" });
    await settle();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
  });

  it("does not clean a note the service reports as stale, and ends the pass after 3 cycles", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.notes.put(note());
    service.hook = (c) => {
      if (c.method !== "POST") return undefined;
      const records = (c.body as { records: { rid: string }[] }).records;
      return json(200, { results: records.map((r) => ({ rid: r.rid, status: "stale" })) });
    };
    a.engine.start();
    await settle();
    expect(service.count("POST", "/api/records/")).toBe(3);
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 1 });
  });

  it("does not replace a note a window saved after the list: the pass starts again and both versions stay", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    const n = note({ html: "<p>v0</p>", updatedAt: 1000 });
    a.notes.put(n);
    a.engine.start();
    await settle();
    b.engine.start();
    await settle();
    expect(texts(b)).toEqual(["<p>v0</p>"]);
    a.notes.put({ ...n, html: "<p>remote edit</p>", updatedAt: 2000 });
    await a.engine.syncNow();
    b.notes.afterList = () => b.notes.put({ ...n, html: "<p>typed just now</p>", updatedAt: 3000 });
    await b.engine.syncNow();
    expect(texts(b)).toEqual(["<p>remote edit</p>", "<p>typed just now</p>"]);
    expect(b.notes.notes.get(n.id)?.html).toBe("<p>typed just now</p>");
    expect(b.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
  });

  it("leaves notes and state as they were when writing pulled notes fails, and applies them on retry", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    a.notes.put(note({ html: "<p>remote</p>" }));
    a.engine.start();
    await settle();
    b.notes.failSaves = true;
    b.engine.start();
    await settle();
    expect(b.engine.getInfo()).toMatchObject({ status: "error", message: "The notes file could not be written." });
    expect(b.notes.notes.size).toBe(0);
    expect(JSON.parse(b.storage.getItem(SYNC_STATE_KEY)!)).toMatchObject({ cursor: "0", entries: {} });
    b.notes.failSaves = false;
    await advance(15000);
    await b.engine.syncNow();
    expect(texts(b)).toEqual(["<p>remote</p>"]);
  });

  it("writes a long first pull in batches of 250 notes; a failed batch keeps what came before it", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    for (let i = 0; i < 600; i++) a.notes.put(note({ html: `<p>n${i}</p>` }));
    await a.engine.syncNow();
    const batches: number[] = [];
    const save = b.notes.saveMany;
    b.notes.saveMany = async (ns) => {
      batches.push(ns.length);
      if (batches.length === 2) throw new Error("The notes file could not be written.");
      await save(ns);
    };
    await b.engine.syncNow();
    expect(b.engine.getInfo().status).toBe("error");
    const kept = JSON.parse(b.storage.getItem(SYNC_STATE_KEY)!);
    expect(b.notes.notes.size).toBe(250);
    expect(Object.keys(kept.entries)).toHaveLength(250);
    expect(kept.cursor).not.toBe("0");
    await b.engine.syncNow();
    expect(batches).toEqual([250, 250, 250, 100]);
    expect(b.notes.notes.size).toBe(600);
    expect(b.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
  });

  it("is not corrupted by garbage answers, mutated records or the same rid twice", async () => {
    const service = new FakeService();
    const a = computer(service);
    const mine = note({ html: "<p>mine</p>" });
    a.notes.put(mine);
    a.engine.start();
    await settle();
    const ctx = context();
    const remote = note({ html: "<p>remote</p>", updatedAt: 10 });
    const good = await encodeRecord(ctx, { id: remote.id, updatedAt: 10, deleted: false, note: remote });
    const newer = await encodeRecord(ctx, {
      id: remote.id,
      updatedAt: 20,
      deleted: false,
      note: { ...remote, html: "<p>remote 2</p>", updatedAt: 20 },
    });
    const tombstoneForNothing = await encodeRecord(ctx, { id: "ghost", updatedAt: 5, deleted: true });
    const answers: unknown[] = [
      "not json",
      [],
      { records: "x", next: "1" },
      {
        records: [{ rid: 1 }, null, "s", { ...good, ct: "AAAA" }, { ...good, iv: 5 }, { ...good, rid: newer.rid.slice(1) }],
        next: "100",
        more: false,
      },
      { records: Array.from({ length: 500 }, () => ({ ...good, ct: good.ct.slice(0, 40) })), next: "200", more: false },
      { records: [good, newer, good, tombstoneForNothing], next: "300", more: false },
      { records: [], next: "300", more: true },
    ];
    for (const body of answers) {
      service.hook = (c) =>
        c.method === "GET" && c.path.includes("since=")
          ? new Response(typeof body === "string" ? body : JSON.stringify(body), { status: 200 })
          : undefined;
      await a.engine.syncNow();
      expect(a.notes.notes.get(mine.id)).toEqual(mine);
      const state = loadState(a.storage.getItem(SYNC_STATE_KEY));
      expect(state.entries.get(mine.id)?.hash).toBe(noteHash(mine));
      for (const [id, entry] of state.entries) {
        expect(typeof entry.updatedAt).toBe("number");
        if (!entry.deleted) expect(a.notes.notes.has(id)).toBe(true);
      }
    }
    // The same rid twice in one page: the later version is kept, once.
    expect(texts(a)).toEqual(["<p>mine</p>", "<p>remote 2</p>"]);
    expect(a.notes.notes.has("ghost")).toBe(false);
  });

  describe.each([
    ["records", true],
    ["limited", false],
  ])("in %s mode, a clock behind the service's does not lose an edit", (_mode, recordsEndpoint) => {
    /** Two computers, and a note "v1" at t + 10000 made on `maker` and fetched by A. */
    const twoWithNote = async (maker: "a" | "b") => {
      const service = new FakeService();
      service.recordsEndpoint = recordsEndpoint;
      const a = computer(service);
      const b = computer(service);
      const t = Date.now();
      const x = note({ html: "<p>v1</p>", updatedAt: t + 10000 });
      const made = maker === "a" ? a : b;
      made.notes.put(x);
      await made.engine.syncNow();
      await a.engine.syncNow();
      expect(texts(a)).toEqual(["<p>v1</p>"]);
      return { a, b, t, x };
    };
    // v1 is made on B and fetched by A, or made on A itself before its clock steps back.
    const edit = async (maker: "a" | "b") => {
      const { a, b, t, x } = await twoWithNote(maker);
      a.notes.put({ ...x, html: "<p>v2</p>", updatedAt: t + 9000 });
      await a.engine.syncNow();
      await b.engine.syncNow();
      for (const c of [a, b]) {
        expect(texts(c)).toEqual(["<p>v2</p>"]);
        expect(c.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
      }
      // Sent with a time past the service's, and kept so here.
      expect(a.notes.notes.get(x.id)!.updatedAt).toBeGreaterThan(t + 10000);
      // Nothing comes back on the next passes.
      await a.engine.syncNow();
      expect(texts(a)).toEqual(["<p>v2</p>"]);
    };
    it("edited after fetching a note made on a computer whose clock is ahead", () => edit("b"));
    it("edited again after the clock stepped back", () => edit("a"));

    it("an edit on both sides keeps both, whatever the times", async () => {
      const { a, b, t, x } = await twoWithNote("b");
      b.notes.put({ ...x, html: "<p>on b</p>", updatedAt: t + 20000 });
      await b.engine.syncNow();
      a.notes.put({ ...x, html: "<p>on a, clock behind</p>", updatedAt: t + 9000 });
      await a.engine.syncNow();
      await b.engine.syncNow();
      for (const c of [a, b]) expect(texts(c)).toEqual(["<p>on a, clock behind</p>", "<p>on b</p>"]);
    });
  });

  it("in limited mode, a blob it cannot read is an error and stays as it is on the service", async () => {
    const service = new FakeService();
    service.recordsEndpoint = false;
    const a = computer(service);
    a.notes.put(note());
    service.settings = { v: 1, vid: "v1", iv: "AAAAAAAAAAAAAAAA", ct: "AAAAAAAAAAAAAAAAAAAAAAAA" };
    const held = service.settings;
    await a.engine.syncNow();
    expect(a.engine.getInfo()).toMatchObject({ status: "error", pending: 1, message: new UnreadableBlobError().message });
    expect(service.settings).toBe(held);
    expect(service.count("PUT", "/api/settings/")).toBe(0);
  });

  it("once it has synced through records, a probe answering 404 is an error, never a switch to the blob", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.notes.put(note());
    await a.engine.syncNow();
    service.recordsEndpoint = false;
    a.notes.put(note());
    await a.engine.syncNow();
    expect(a.engine.getInfo()).toMatchObject({ status: "error", pending: 1, mode: "records" });
    expect(a.engine.getInfo().message).toContain("(404)");
    expect(service.count("GET", "/api/settings/") + service.count("PUT", "/api/settings/")).toBe(0);
    // Retried as any server fault, and back in step once the records answer again.
    service.recordsEndpoint = true;
    await advance(15000);
    await a.engine.syncNow();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0, mode: "records" });
  });

  it("heals a service put back to an older copy: sends again what it lost, deletes nothing, says so, and a computer joining later gets it all", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    const [n1, n2, n3] = [note({ html: "<p>one</p>" }), note({ html: "<p>two</p>" }), note({ html: "<p>three</p>" })];
    a.notes.put(n1, n2, n3);
    await a.engine.syncNow();
    await b.engine.syncNow();
    const backup = service.snapshot();
    // After the backup: an edit, a deletion and a new note, which both computers agreed on.
    a.notes.put({ ...n1, html: "<p>one, edited</p>", updatedAt: n1.updatedAt + 5000 });
    a.notes.notes.delete(n2.id);
    a.notes.put(note({ html: "<p>four</p>" }));
    await a.engine.syncNow();
    await b.engine.syncNow();
    const latest = ["<p>four</p>", "<p>one, edited</p>", "<p>three</p>"];
    expect(texts(b)).toEqual(latest);

    service.restore(backup);
    await b.engine.syncNow();
    expect(texts(b)).toEqual(latest);
    expect(b.engine.getInfo()).toMatchObject({ status: "synced", pending: 0, message: MESSAGES.restored });
    // The next change still says it; Sync now clears it.
    b.engine.notifyChange();
    await advance(3000);
    expect(b.engine.getInfo().message).toBe(MESSAGES.restored);
    await b.engine.syncNow();
    expect(b.engine.getInfo().message).toBeUndefined();

    await a.engine.syncNow();
    expect(texts(a)).toEqual(latest);
    const c = computer(service);
    await c.engine.syncNow();
    expect(texts(c)).toEqual(latest);
  });

  it("takes the first of two stored copies of one id as the note, as a read of that id does, and its passes end", async () => {
    const service = new FakeService();
    const a = computer(service);
    const b = computer(service);
    const x = note({ html: "<p>first</p>", updatedAt: 1000 });
    a.notes.put(x);
    await a.engine.syncNow();
    a.notes.later = [{ ...x, html: "<p>second copy</p>", updatedAt: 1500 }];
    await b.engine.syncNow();
    b.notes.put({ ...x, html: "<p>edited on b</p>", updatedAt: 2000 });
    await b.engine.syncNow();
    const before = requests(service);
    service.hook = () => (requests(service) - before > 50 ? json(500, {}) : undefined);
    await a.engine.syncNow();
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
    expect(requests(service) - before).toBeLessThan(10);
    expect(a.notes.notes.get(x.id)?.html).toBe("<p>edited on b</p>");
    expect(a.notes.later.map((n) => n.html)).toEqual(["<p>second copy</p>"]);
    // The second copy is not sent as the note.
    await b.engine.syncNow();
    expect(texts(b)).toEqual(["<p>edited on b</p>"]);
  });

  it("after one edit, reads and hashes only that note; a notice without ids, or Sync now, reads them all", async () => {
    const service = new FakeService();
    const a = computer(service);
    const made = Array.from({ length: 60 }, () => note());
    a.notes.put(...made);
    a.engine.start();
    await settle();
    const edit = (n: Note, html: string) => a.notes.put({ ...n, html, updatedAt: n.updatedAt + 1 });
    a.notes.reads = { listed: 0, got: 0, text: 0 };
    edit(made[3]!, "<p>edited</p>");
    a.notes.notes.delete(made[5]!.id);
    a.engine.notifyChange([made[3]!.id]);
    a.engine.notifyChange([made[5]!.id]);
    await advance(3000);
    expect(a.notes.reads.listed).toBe(0);
    expect(a.notes.reads.got).toBe(2);
    expect(a.notes.reads.text).toBeLessThan(5);
    const sent = loadState(a.storage.getItem(SYNC_STATE_KEY));
    expect(sent.entries.get(made[3]!.id)).toMatchObject({
      dirty: false,
      hash: noteHash({ ...made[3]!, html: "<p>edited</p>", updatedAt: made[3]!.updatedAt + 1 }),
    });
    expect(sent.entries.get(made[5]!.id)).toMatchObject({ dirty: false, deleted: true });

    edit(made[7]!, "<p>unknown change</p>");
    a.engine.notifyChange();
    await advance(3000);
    expect(a.notes.reads.listed).toBe(59);
    edit(made[8]!, "<p>not announced</p>");
    await a.engine.syncNow();
    expect(a.notes.reads.listed).toBe(118);
    expect(a.engine.getInfo()).toMatchObject({ status: "synced", pending: 0 });
    expect(service.records.size).toBe(60);
  });

  it("only one sync runs at a time; calls during it share it and run once more", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.notes.put(note());
    a.engine.start();
    const p1 = a.engine.syncNow();
    const p2 = a.engine.syncNow();
    expect(p2).toBe(p1);
    await settle();
    await p1;
    expect(a.engine.getInfo().status).toBe("synced");
  });

  it("follows the account: signed out, needs setup, then a sync when the key arrives", async () => {
    const service = new FakeService();
    const a = computer(service);
    a.account.state = { status: "signed-out" };
    a.engine.start();
    expect(a.engine.getInfo().status).toBe("signed-out");
    a.account.set({ status: "signed-in", vault: "locked" });
    expect(a.engine.getInfo().status).toBe("needs-setup");
    a.notes.put(note());
    a.account.set({ status: "signed-in", vault: "ready" });
    await settle();
    expect(a.engine.getInfo().status).toBe("synced");
    a.engine.stop();
    const before = requests(service);
    a.engine.notifyChange();
    await advance(600000);
    expect(requests(service)).toBe(before);
  });
});

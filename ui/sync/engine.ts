// The sync engine: keeps this computer's notes and the encrypted copy on the
// account service in step.
//
// It follows the account client to know when sync is possible, finds local
// changes by comparing each note's change hash with what it last
// synchronised, pulls remote records page by page, merges each with a rule
// that never silently drops a concurrent edit (the losing side survives as a
// conflict copy), pushes the local changes, and publishes its progress as
// `SyncInfo`. What it knows about past syncs lives in one storage entry.

import { isObject, type Note } from "../model";
import { canonicalJson, canonicalNote, cyrb53, noteHash, type SyncContext, type SyncItem } from "./records";
import {
  BlobTooLargeError,
  CursorAheadError,
  detectTransport,
  isOffline,
  slicer,
  SyncStatusError,
  VaultResetError,
  type PullResult,
  type SyncRequest,
  type Transport,
} from "./transports";

export const SYNC_STATE_KEY = "paperwick.sync.v1";

export const DEBOUNCE_MS = 2500;
export const DEBOUNCE_CAP_MS = 30000;
export const POLL_MS = 300000;
export const RETRY_DELAYS_MS: readonly number[] = Object.freeze([15000, 30000, 60000, 120000, 300000, 600000]);
export const MAX_CYCLES = 3;

export const MESSAGES = Object.freeze({
  offline: "Offline. Changes are saved here and will sync when you're back online.",
  vaultReset: "Encrypted sync was reset. Enter your sync passphrase again.",
  blobTooLarge:
    "Your notes are bigger than the sync server allows right now. They are safe on this computer; syncing needs a server update.",
  quota: "Your synced notes are over the storage limit. Delete some notes or ink to continue syncing.",
  tooMany: "Too many requests. Trying again soon.",
  server: "The sync server had a problem. Trying again soon.",
  failed: "Sync failed.",
  restored: "The sync service lost recent changes; this computer sent its notes again.",
});

/** The engine's view of one note. */
export interface SyncEntry {
  updatedAt: number;
  deleted: boolean;
  /** noteHash as last seen or synchronised; "" for tombstones. */
  hash: string;
  /** This state still has to be pushed. */
  dirty: boolean;
  /**
   * The version this computer last agreed on with the service: its hash, ""
   * for a deletion, absent when it never has. A local edit moves `hash` on
   * but not this, so the engine can tell its own earlier record coming back
   * from a change made elsewhere.
   */
  base?: string;
  /**
   * The `updatedAt` the service holds for that agreed version. A local change
   * is sent with a later time than this whatever this computer's clock says,
   * so the service does not refuse it as older than its copy.
   */
  baseAt?: number;
}

/** What the engine remembers between runs (in memory, entries keyed by note id). */
export interface SyncState {
  cursor: string;
  entries: Map<string, SyncEntry>;
  enabled: boolean;
  mode?: "records" | "blob";
  userId?: string;
  vaultId?: string;
  lastSync?: number;
  /**
   * The service went back to an older copy of itself: the next pull starts
   * from the beginning, and what it lacks of what this computer had agreed
   * on is sent again.
   */
  recheck?: boolean;
}

export type SyncStatus = "signed-out" | "needs-setup" | "off" | "syncing" | "synced" | "offline" | "error";

export interface SyncInfo {
  status: SyncStatus;
  enabled: boolean;
  pending: number;
  tooLarge: number;
  lastSync?: number;
  mode?: "records" | "limited";
  message?: string;
}

/** The account state as far as the engine reads it. */
export interface SyncAccountState {
  status: string;
  vault?: string;
}

/** The part of the account client the engine uses. */
export interface SyncAccount {
  getState(): SyncAccountState;
  subscribe(listener: (state: SyncAccountState) => void): () => void;
  syncContext(): SyncContext | null;
  request: SyncRequest;
  vaultMismatch(message: string): unknown;
}

/** Note reads and writes, through the storage adapter. */
export interface NoteOps {
  list(): Promise<Note[]>;
  save(note: Note): Promise<void>;
  remove(id: string): Promise<void>;
  /** Saves several notes as one change; when absent they are saved one by one. */
  saveMany?(notes: Note[]): Promise<void>;
  /** Reads one stored note (null when there is none), to see it is unchanged before replacing it. */
  get?(id: string): Promise<Note | null>;
}

/** A note this pass was about to replace changed meanwhile; the pass starts again. */
class LocalChanged extends Error {}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface SyncTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface SyncEngineOptions {
  notes: NoteOps;
  account: SyncAccount;
  storage: KeyValueStore;
  now?: () => number;
  timers?: SyncTimers;
  /** Lets the page paint between slices of long work. */
  yieldToUi?: () => Promise<void>;
  /** Chooses the transport; the service probe by default. */
  detect?: (account: SyncAccount, ctx: SyncContext, options: { recordsSeen: boolean }) => Promise<Transport>;
}

// ---- state -------------------------------------------------------------------

export function freshState(enabled = true): SyncState {
  return { cursor: "0", entries: new Map(), enabled };
}

function readEntry(value: unknown): SyncEntry | null {
  if (!isObject(value)) return null;
  const { updatedAt, deleted, hash, dirty } = value;
  if (typeof updatedAt !== "number" || !Number.isFinite(updatedAt) || typeof hash !== "string") return null;
  const entry: SyncEntry = { updatedAt, deleted: Boolean(deleted), hash, dirty: Boolean(dirty) };
  if (typeof value.base === "string") entry.base = value.base;
  if (typeof value.baseAt === "number" && Number.isFinite(value.baseAt)) entry.baseAt = value.baseAt;
  return entry;
}

/**
 * The stored state laid over a fresh one; a fresh state when the stored text
 * is not an object with `entries`. Fields of the wrong type take the fresh
 * value, and an entry that cannot be read is marked for sending again rather
 * than trusted.
 */
export function loadState(text: string | null): SyncState {
  const state = freshState();
  if (text === null) return state;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return state;
  }
  if (!isObject(value) || !isObject(value.entries)) return state;
  for (const [id, raw] of Object.entries(value.entries)) {
    const entry = readEntry(raw);
    if (entry) state.entries.set(id, entry);
  }
  if (typeof value.cursor === "string") state.cursor = value.cursor;
  if (typeof value.enabled === "boolean") state.enabled = value.enabled;
  if (value.mode === "records" || value.mode === "blob") state.mode = value.mode;
  if (typeof value.userId === "string") state.userId = value.userId;
  if (typeof value.vaultId === "string") state.vaultId = value.vaultId;
  if (typeof value.lastSync === "number" && Number.isFinite(value.lastSync)) state.lastSync = value.lastSync;
  if (value.recheck === true) state.recheck = true;
  return state;
}

export function stateJson(state: SyncState): string {
  return JSON.stringify({
    cursor: state.cursor,
    // From pairs, so that any note id ("__proto__" too) is an own key.
    entries: Object.fromEntries(state.entries),
    enabled: state.enabled,
    mode: state.mode,
    userId: state.userId,
    vaultId: state.vaultId,
    lastSync: state.lastSync,
    recheck: state.recheck,
  });
}

// ---- pure rules ----------------------------------------------------------------

/**
 * Marks what changed locally: notes whose hash differs from their entry (or
 * that have none, or whose entry is a tombstone), and entries whose note is
 * gone (a deletion noticed at `now`). Returns the new entries, or null when
 * nothing changed.
 */
export function scanDirty(
  entries: Map<string, SyncEntry>,
  notes: Map<string, Note>,
  now: number,
  hashOf: (note: Note) => string = noteHash,
): Map<string, SyncEntry> | null {
  let next: Map<string, SyncEntry> | null = null;
  const set = (id: string, entry: SyncEntry) => {
    next ??= new Map(entries);
    next.set(id, entry);
  };
  for (const [id, note] of notes) {
    const hash = hashOf(note);
    const entry = entries.get(id);
    if (!entry || entry.deleted || entry.hash !== hash) {
      set(id, withBase({ updatedAt: note.updatedAt, deleted: false, hash, dirty: true }, entry));
    }
  }
  for (const [id, entry] of entries) {
    if (!entry.deleted && !notes.has(id)) set(id, withBase({ updatedAt: now, deleted: true, hash: "", dirty: true }, entry));
  }
  return next;
}

/** `entry` keeping what `was` knows of the version agreed with the service. */
function withBase(entry: SyncEntry, was: SyncEntry | undefined): SyncEntry {
  if (was?.base !== undefined) entry.base = was.base;
  if (was?.baseAt !== undefined) entry.baseAt = was.baseAt;
  return entry;
}

/** The copy that keeps the losing side of a conflict. */
export function conflictCopy(note: Note): Note {
  return {
    ...note,
    id: `x${noteHash(note)}`,
    tags: note.tags.includes("conflict") ? [...note.tags] : [...note.tags, "conflict"],
    pinned: false,
  };
}

export interface MergeResult {
  entry: SyncEntry;
  /** The note to save, "delete" to delete the local note, or null for no write. */
  write: Note | "delete" | null;
  /** A conflict copy to keep, if any. */
  copy: Note | null;
  /** The remote version is older than the one already agreed: the service went back. */
  wentBack?: boolean;
}

/**
 * Merges a remote item with the local entry and note.
 *
 * Each side is measured against the version this computer last agreed on
 * with the service (the entry's `base`), not against the clocks: a side that
 * did not move from it loses to one that did, whatever their times say, so
 * a computer whose clock is behind cannot lose an edit that way. Only when
 * both sides moved do the times pick which one keeps the note's id; the
 * other, when it is a note, survives as a conflict copy. A remote version
 * older than the one already agreed is the service going back (a restore):
 * the local one stays and is sent again.
 */
export function mergeRemote(
  entry: SyncEntry | undefined,
  local: Note | undefined,
  remote: SyncItem,
  hashOf: (note: Note) => string = noteHash,
): MergeResult {
  const remoteNote = remote.deleted ? undefined : remote.note;
  const rJson = remoteNote ? canonicalJson(canonicalNote(remoteNote)) : "";
  const rDeleted = !remoteNote;
  const rHash = remoteNote ? cyrb53(rJson) : "";
  const taken: SyncEntry = {
    updatedAt: remote.updatedAt,
    deleted: rDeleted,
    hash: rHash,
    dirty: false,
    base: rHash,
    baseAt: remote.updatedAt,
  };
  const take = (copy: Note | null): MergeResult => ({
    entry: taken,
    write: remoteNote ?? (local ? "delete" : null),
    copy,
  });

  let view: { updatedAt: number; deleted: boolean; hash: string } | null = null;
  if (local) view = { updatedAt: local.updatedAt, deleted: false, hash: hashOf(local) };
  else if (entry?.deleted) view = { updatedAt: entry.updatedAt, deleted: true, hash: "" };

  if (!view) return take(null);
  if (view.deleted === rDeleted && view.hash === rHash) {
    return { entry: { ...taken, updatedAt: Math.max(view.updatedAt, remote.updatedAt) }, write: null, copy: null };
  }
  const vHash = view.hash;
  const keep = (copy: Note | null): MergeResult => ({
    entry: { updatedAt: view.updatedAt, deleted: view.deleted, hash: vHash, dirty: true, base: rHash, baseAt: remote.updatedAt },
    write: null,
    copy,
  });
  const base = entry?.base;
  // An entry from before the agreed version was kept knows only whether it waits to be sent.
  const localChanged = !entry || (base === undefined ? entry.dirty : vHash !== base);
  // Measured against the version last agreed on, not against `hash`: once a
  // local edit has moved `hash` on, this computer's own earlier record
  // coming back on the next pull must not count as a remote change.
  const remoteChanged = base === undefined || base !== rHash;
  // Equal times: the higher canonical JSON wins, the same on every computer (a tombstone's is empty).
  const remoteNewer =
    remote.updatedAt > view.updatedAt ||
    (remote.updatedAt === view.updatedAt && rJson > (local ? canonicalJson(canonicalNote(local)) : ""));
  if (localChanged && !remoteChanged) return keep(null);
  if (remoteChanged && !localChanged) {
    // Without a known agreed version, the times decide as they always did.
    const wentBack = base === undefined ? !remoteNewer : entry?.baseAt !== undefined && remote.updatedAt < entry.baseAt;
    return wentBack ? { ...keep(null), wentBack: true } : take(null);
  }
  if (remoteNewer) return take(local ? conflictCopy(local) : null);
  return keep(remoteNote ? conflictCopy(remoteNote) : null);
}

/** The waiting count, retry delay and wording rules, kept apart from the timers. */
export function retryDelay(count: number): number {
  return RETRY_DELAYS_MS[Math.min(count, RETRY_DELAYS_MS.length - 1)] ?? 600000;
}

/**
 * The notes by id. A store may hold one id twice; the first is the note, as
 * the store's own look-up by id answers, so the engine compares and
 * replaces the same copy that a read of that id gives.
 */
export function firstOfEach(notes: Note[]): Map<string, Note> {
  const byId = new Map<string, Note>();
  for (const note of notes) if (!byId.has(note.id)) byId.set(note.id, note);
  return byId;
}

// ---- the engine ----------------------------------------------------------------

const realTimers: SyncTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof setInterval>),
};

const paint = (): Promise<void> => new Promise((resolve) => globalThis.setTimeout(resolve, 0));

/** How long one slice of hashing may hold the page before it lets it paint. */
const SLICE_MS = 8;

/** Seconds a pull may wait on the live feed for something to arrive. */
export const LIVE_WAIT_S = 30;
/** The pause after a change while the live feed is held. */
export const LIVE_DEBOUNCE_MS = 1000;
/** A waiting pull answered sooner than this with nothing is not asked again before this. */
const LIVE_MIN_WAIT_MS = 5000;

/** Notes named by change notices that are read one by one; more are listed all at once. */
const REREAD_MAX = 100;

/** Pulled notes written to the store together. */
const WRITE_BATCH = 250;

/** Pulled pages merged in memory and not yet written. */
interface Merged {
  entries: Map<string, SyncEntry>;
  local: Map<string, Note>;
  /** Final write per note id: the note to save, or null to delete it. */
  writes: Map<string, Note | null>;
  cursor: string;
  /** Versions the service held older than agreed (it went back), counted. */
  wentBack: number;
}

type Listener = (info: SyncInfo) => void;

/**
 * What started a sync: "Sync now", the sign-in or the switch ("forced":
 * chooses the transport again and always pulls), the poll (pulls what other
 * computers sent, pushes what waits), the live feed (records arrived: pulls
 * them), or a change notice or a retry (only when something waits to be
 * sent).
 */
type Trigger = "forced" | "poll" | "live" | "change";

/** A page the live feed brought, from the cursor it was asked for. */
interface LivePage {
  from: string;
  page: PullResult;
}

export class SyncEngine {
  private readonly notes: NoteOps;
  private readonly account: SyncAccount;
  private readonly storage: KeyValueStore;
  private readonly now: () => number;
  private readonly timers: SyncTimers;
  private readonly yieldToUi: () => Promise<void>;
  private readonly detect: (account: SyncAccount, ctx: SyncContext, options: { recordsSeen: boolean }) => Promise<Transport>;

  private state: SyncState;
  private info: SyncInfo;
  private readonly listeners = new Set<Listener>();
  private running: Promise<void> | null = null;
  private again = false;
  private slot: unknown = null;
  private firstDirtyAt = 0;
  private poll: unknown = null;
  private retries = 0;
  private transport: Transport | null = null;
  private transportKey = "";
  private tooLargeIds = new Set<string>();
  private seenSignedIn = false;
  private unsubscribe: (() => void) | null = null;
  private stopped = false;
  /** The waiting pull held on the live feed, to end it. */
  private watching: AbortController | null = null;
  /** The live feed's back-off after a failed waiting pull. */
  private watchTimer: unknown = null;
  private watchFailures = 0;
  /** Said in the panel after this computer sent again what the service lost; until the next "Sync now". */
  private notice: string | undefined;
  /** What the waiting pull brought, merged by the pass it starts. */
  private livePage: LivePage | null = null;
  /** The local notes as last listed, read or written, by id. */
  private local = new Map<string, Note>();
  /**
   * Each note's change hash, kept with the note as it was read from the
   * store: a note read again is a new object, and its old hash goes with
   * the old one.
   */
  private readonly hashOf = new WeakMap<Note, string>();
  /** Notes changed since `local` was read, by id; read again one by one on the next pass. */
  private readonly changedIds = new Set<string>();
  /** A change of unknown notes, or none read yet: the next pass lists them all. */
  private changedAll = true;

  constructor(options: SyncEngineOptions) {
    this.notes = options.notes;
    this.account = options.account;
    this.storage = options.storage;
    this.now = options.now ?? (() => Date.now());
    this.timers = options.timers ?? realTimers;
    this.yieldToUi = options.yieldToUi ?? paint;
    this.detect =
      options.detect ?? ((account, ctx, seen) => detectTransport(account, ctx, { ...seen, pace: slicer(this.yieldToUi, SLICE_MS) }));
    let text: string | null = null;
    try {
      text = this.storage.getItem(SYNC_STATE_KEY);
    } catch {
      text = null;
    }
    this.state = loadState(text);
    this.info = { status: "signed-out", enabled: this.state.enabled, pending: 0, tooLarge: 0 };
    this.info = this.withCounters({});
  }

  // ---- observable --------------------------------------------------------------

  getInfo(): SyncInfo {
    return this.info;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    listener(this.info);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** A copy of the persistent state, for tests and diagnostics. */
  getState(): SyncState {
    return { ...this.state, entries: new Map(this.state.entries) };
  }

  private withCounters(fields: Partial<SyncInfo>): SyncInfo {
    let pending = 0;
    for (const entry of this.state.entries.values()) if (entry.dirty) pending++;
    const next: SyncInfo = {
      ...this.info,
      enabled: this.state.enabled,
      pending,
      tooLarge: this.tooLargeIds.size,
      lastSync: this.state.lastSync,
      ...fields,
    };
    if (next.lastSync === undefined) delete next.lastSync;
    if (next.message === undefined) delete next.message;
    if (next.mode === undefined) delete next.mode;
    return next;
  }

  private publish(fields: Partial<SyncInfo>): void {
    this.info = this.withCounters(fields);
    for (const fn of [...this.listeners]) {
      try {
        fn(this.info);
      } catch (err) {
        console.error(err);
      }
    }
  }

  private save(): void {
    try {
      this.storage.setItem(SYNC_STATE_KEY, stateJson(this.state));
    } catch {
      // A state that cannot be written is rebuilt from the notes next time.
    }
  }

  // ---- lifecycle ---------------------------------------------------------------

  start(): void {
    this.stopped = false;
    // Changes made while stopped were not heard.
    this.changedAll = true;
    this.unsubscribe?.();
    this.unsubscribe = this.account.subscribe((state) => this.onAccount(state));
    if (this.poll === null) {
      this.poll = this.timers.setInterval(() => {
        // While a pull waits on the live feed, what others send arrives through it.
        if (!this.stopped && !this.watching) void this.run("poll").catch(() => {});
      }, POLL_MS);
    }
  }

  stop(): void {
    this.stopped = true;
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.clearSlot();
    if (this.poll !== null) this.timers.clearInterval(this.poll);
    this.poll = null;
    this.stopWatching();
  }

  private readySignedIn(): boolean {
    const s = this.account.getState();
    return s.status === "signed-in" && s.vault === "ready";
  }

  private onAccount(account: SyncAccountState): void {
    if (account.status === "signed-in") this.seenSignedIn = true;
    if (account.status === "signed-out" && this.seenSignedIn) {
      this.seenSignedIn = false;
      this.state = freshState(this.state.enabled);
      this.transport = null;
      this.tooLargeIds.clear();
      this.save();
    }
    if (account.status === "signed-in" && account.vault === "ready") {
      if (!this.state.enabled) this.publish({ status: "off" });
      else if (["signed-out", "needs-setup", "off"].includes(this.info.status)) void this.syncNow(true).catch(() => {});
    } else if (account.status === "signed-in") {
      this.stopWatching();
      this.publish({ status: "needs-setup", message: undefined });
    } else {
      this.stopWatching();
      this.publish({ status: "signed-out", message: undefined });
    }
  }

  private clearSlot(): void {
    if (this.slot !== null) this.timers.clearTimeout(this.slot);
    this.slot = null;
  }

  /**
   * Notes changed somewhere (`ids`, or unknown ones): send them after a
   * pause in the changes. The next pass reads only the notes named.
   */
  notifyChange(ids?: readonly string[] | null): void {
    if (ids && this.changedIds.size + ids.length <= REREAD_MAX) for (const id of ids) this.changedIds.add(id);
    else this.changedAll = true;
    if (this.stopped || !this.state.enabled || !this.readySignedIn()) return;
    const now = this.now();
    if (this.firstDirtyAt === 0) this.firstDirtyAt = now;
    this.clearSlot();
    // Another computer waits on the live feed: a shorter pause gets the change there in seconds.
    const pause = this.watching ? LIVE_DEBOUNCE_MS : DEBOUNCE_MS;
    const wait = Math.max(0, Math.min(pause, this.firstDirtyAt + DEBOUNCE_CAP_MS - now));
    this.slot = this.timers.setTimeout(() => {
      this.slot = null;
      this.firstDirtyAt = 0;
      void this.syncNow(false).catch(() => {});
    }, wait);
  }

  /** The network came back. */
  online(): void {
    if (this.info.status !== "offline" && this.info.status !== "error") return;
    this.clearSlot();
    void this.syncNow(true).catch(() => {});
  }

  /** The user's switch "Sync my notes on this computer". */
  setEnabled(enabled: boolean): void {
    this.state.enabled = enabled;
    this.save();
    if (enabled) {
      this.publish({});
      void this.syncNow(true).catch(() => {});
      return;
    }
    this.clearSlot();
    this.stopWatching();
    if (this.account.getState().status === "signed-in") this.publish({ status: "off", message: undefined });
    else this.publish({ message: undefined });
  }

  /** Runs a sync, or joins the running one; resolves when it has finished. */
  syncNow(force = true): Promise<void> {
    return this.run(force ? "forced" : "change");
  }

  private run(trigger: Trigger): Promise<void> {
    if (this.running) {
      this.again = true;
      return this.running;
    }
    const run = (async () => {
      try {
        do {
          this.again = false;
          await this.pass(trigger);
        } while (this.again && !this.stopped);
      } finally {
        this.running = null;
      }
    })();
    this.running = run;
    return run;
  }

  // ---- one pass ----------------------------------------------------------------

  private async pass(trigger: Trigger): Promise<void> {
    const force = trigger === "forced";
    const account = this.account.getState();
    if (account.status !== "signed-in") return this.publish({ status: "signed-out" });
    if (account.vault !== "ready") return this.publish({ status: "needs-setup" });
    if (!this.state.enabled) return this.publish({ status: "off" });
    const ctx = this.account.syncContext();
    if (!ctx) return this.publish({ status: "needs-setup" });

    if (this.state.userId !== undefined && this.state.userId !== ctx.userId) {
      this.state = freshState(this.state.enabled);
      this.transport = null;
    } else if (this.state.vaultId !== undefined && this.state.vaultId !== ctx.vaultId) {
      this.state.cursor = "0";
      this.transport = null;
      this.markAllDirty();
    }
    if (this.state.userId !== ctx.userId || this.state.vaultId !== ctx.vaultId) {
      this.state.userId = ctx.userId;
      this.state.vaultId = ctx.vaultId;
      this.save();
    }

    try {
      // "Sync now" and the poll read every note; a change notice or the live feed only those named.
      await this.readLocal(trigger === "forced" || trigger === "poll");
      const scanned = scanDirty(this.state.entries, this.local, this.now(), (note) => this.hash(note));
      if (scanned) {
        this.state.entries = scanned;
        this.save();
      }
      // A change notice or a retry with nothing to send makes no request.
      // The poll pulls even then: without it a board left open would never
      // see notes made on another computer, while its chip read "Synced".
      if (trigger === "change" && !this.hasDirty()) {
        this.publish(this.info.status === "syncing" ? { status: "synced" } : {});
        return;
      }
      if (force) this.notice = undefined;
      this.publish({ status: "syncing", message: this.notice });

      const key = `${ctx.userId}|${ctx.vaultId}`;
      if (!this.transport || this.transportKey !== key || force) {
        this.transport = await this.detect(this.account, ctx, { recordsSeen: this.state.mode === "records" });
        this.transportKey = key;
      }
      const transport = this.transport;
      if (transport.kind !== this.state.mode) {
        this.state.mode = transport.kind;
        this.state.cursor = "0";
        this.markAllDirty();
        this.save();
      }
      for (let cycle = 0; cycle < MAX_CYCLES; cycle++) {
        await this.pullAll(transport);
        if (!(await this.pushDirty(transport))) break;
      }
      this.state.lastSync = this.now();
      this.retries = 0;
      this.save();
      this.publish({ status: "synced", message: this.notice, mode: transport.kind === "records" ? "records" : "limited" });
      this.watch();
    } catch (err) {
      if (err instanceof LocalChanged && !this.stopped) {
        this.again = true;
        return;
      }
      this.fail(err);
    }
  }

  private hasDirty(): boolean {
    for (const entry of this.state.entries.values()) if (entry.dirty) return true;
    return false;
  }

  private markAllDirty(): void {
    for (const [id, entry] of this.state.entries) this.state.entries.set(id, { ...entry, dirty: true });
  }

  private hash(note: Note): string {
    let hash = this.hashOf.get(note);
    if (hash === undefined) {
      hash = noteHash(note);
      this.hashOf.set(note, hash);
    }
    return hash;
  }

  /**
   * Brings `local` up to the store: only the notes named by change notices
   * since the last read, or every note when that is not known (the first
   * pass, a notice without ids, many notes at once) or the user asked.
   * Hashes are worked out in slices so the page can paint between them.
   */
  private async readLocal(all: boolean): Promise<void> {
    const get = this.notes.get;
    let fresh: Note[] = [];
    if (all || this.changedAll || !get) {
      this.changedAll = false;
      this.changedIds.clear();
      try {
        fresh = await this.notes.list();
      } catch (err) {
        this.changedAll = true;
        throw err;
      }
      this.local = firstOfEach(fresh);
    } else {
      const ids = [...this.changedIds];
      this.changedIds.clear();
      const local = new Map(this.local);
      try {
        for (const id of ids) {
          const note = await get(id);
          if (note) {
            local.set(id, note);
            fresh.push(note);
          } else {
            local.delete(id);
          }
        }
      } catch (err) {
        for (const id of ids) this.changedIds.add(id);
        throw err;
      }
      this.local = local;
    }
    let sliceStart = performance.now();
    for (const note of fresh) {
      this.hash(note);
      if (performance.now() - sliceStart > SLICE_MS) {
        await this.yieldToUi();
        sliceStart = performance.now();
      }
    }
  }

  /**
   * Pulls every page from the cursor. Pages are merged in memory and written
   * together once a few hundred notes wait (and at the end), so a first sync
   * of thousands of notes rewrites the store, and makes every window reload
   * its list, a handful of times rather than once per page. The cursor is
   * stored only with the notes it led to.
   */
  private async pullAll(transport: Transport): Promise<void> {
    // After the service went back, everything is pulled again, and what it
    // lacks of what was agreed on is marked to be sent again at the end.
    const checking = this.state.recheck === true;
    if (checking) this.state.cursor = "0";
    const seen = new Set<string>();
    let wentBack = 0;
    let merged = this.startMerge();
    // The next page is asked for while this one is merged and written.
    let ahead: { from: string; page: Promise<PullResult> } | null = null;
    for (;;) {
      const from = merged.cursor;
      const live = this.livePage;
      this.livePage = null;
      let page: PullResult;
      try {
        if (ahead && ahead.from === from) page = await ahead.page;
        else page = live && live.from === from ? live.page : await transport.pull(from);
        ahead = null;
        if (page.more && page.cursor !== from) {
          const next: Promise<PullResult> = transport.pull(page.cursor);
          next.catch(() => {});
          ahead = { from: page.cursor, page: next };
        }
      } catch (err) {
        if (!(err instanceof CursorAheadError) || checking) throw err;
        // The service's newest record is older than this computer's cursor.
        this.state.recheck = true;
        this.notice = MESSAGES.restored;
        this.save();
        return this.pullAll(transport);
      }
      for (const item of page.records) seen.add(item.id);
      await this.merge(merged, page.records);
      merged.cursor = page.cursor;
      const last = !page.more || page.cursor === from;
      if (last || merged.writes.size >= WRITE_BATCH) {
        await this.commit(merged);
        wentBack += merged.wentBack;
        if (!last) {
          merged = this.startMerge();
          continue;
        }
        if (checking) this.sendLostAgain(seen);
        if (wentBack > 0) this.notice = MESSAGES.restored;
        return;
      }
    }
  }

  /**
   * Marks for sending every entry agreed with the service whose record the
   * service no longer has, and ends the check. Nothing local is deleted.
   */
  private sendLostAgain(seen: Set<string>): void {
    let lost = 0;
    for (const [id, entry] of this.state.entries) {
      if (entry.dirty || entry.base === undefined || seen.has(id)) continue;
      this.state.entries.set(id, { ...entry, dirty: true });
      lost++;
    }
    if (lost > 0) this.notice = MESSAGES.restored;
    this.state.recheck = undefined;
    this.save();
  }

  private startMerge(): Merged {
    return { entries: new Map(this.state.entries), local: new Map(this.local), writes: new Map(), cursor: this.state.cursor, wentBack: 0 };
  }

  /** Merges remote items into `merged`; nothing is written yet. */
  private async merge(merged: Merged, items: SyncItem[]): Promise<void> {
    const { entries, local, writes } = merged;
    let sliceStart = performance.now();
    for (const item of items) {
      const result = mergeRemote(entries.get(item.id), local.get(item.id), item, (note) => this.hash(note));
      entries.set(item.id, result.entry);
      if (result.wentBack) merged.wentBack++;
      if (result.write === "delete") {
        local.delete(item.id);
        writes.set(item.id, null);
      } else if (result.write) {
        this.hashOf.set(result.write, result.entry.hash);
        local.set(item.id, result.write);
        writes.set(item.id, result.write);
      }
      if (result.copy) {
        const copy = result.copy;
        local.set(copy.id, copy);
        writes.set(copy.id, copy);
        entries.set(copy.id, { updatedAt: copy.updatedAt, deleted: false, hash: this.hash(copy), dirty: true });
      }
      if (performance.now() - sliceStart > SLICE_MS) {
        await this.yieldToUi();
        sliceStart = performance.now();
      }
    }
  }

  /**
   * Writes the merged notes, then the state that goes with them. A failed
   * write leaves the state as it was, and those pages are merged again on the
   * next try.
   */
  private async commit(merged: Merged): Promise<void> {
    const { entries, local, writes } = merged;
    await this.write(writes);
    this.state.entries = entries;
    this.state.cursor = merged.cursor;
    this.local = local;
    this.save();
  }

  /**
   * Saves (or, for null, deletes) notes in the store. A window may have saved
   * one of them since they were listed: replacing it now would drop that
   * edit. Then nothing is written and the pass starts again from a fresh list.
   */
  private async write(writes: Map<string, Note | null>): Promise<void> {
    const get = this.notes.get;
    if (get) {
      // Asked all at once: one by one, a batch of notes already here waited
      // for as many round trips to the store.
      const listed = [...writes.keys()].flatMap((id) => {
        const seen = this.local.get(id);
        return seen ? [{ id, seen }] : [];
      });
      const now = await Promise.all(listed.map(({ id }) => get(id)));
      const changed = listed.filter(({ seen }, i) => {
        const stored = now[i];
        return !stored || noteHash(stored) !== this.hash(seen);
      });
      if (changed.length > 0) {
        for (const { id } of changed) this.changedIds.add(id);
        throw new LocalChanged();
      }
    }
    const saves = [...writes.values()].filter((n): n is Note => n !== null);
    const deletes = [...writes].filter(([, n]) => n === null).map(([id]) => id);
    if (saves.length > 0) {
      if (this.notes.saveMany) await this.notes.saveMany(saves);
      else for (const note of saves) await this.notes.save(note);
    }
    for (const id of deletes) await this.notes.remove(id);
  }

  /**
   * A local change whose time is not past the version the service holds
   * (this computer's clock is behind, or went back) would be refused as
   * older than the service's copy. Its time is moved just past that version,
   * here and in what is sent, so the change goes through whatever the clocks.
   */
  private async moveTimesOn(): Promise<void> {
    const notes = new Map<string, Note | null>();
    const moved = new Map<string, SyncEntry>();
    for (const [id, entry] of this.state.entries) {
      if (!entry.dirty || entry.baseAt === undefined) continue;
      const at = Math.max(this.now(), entry.baseAt + 1);
      if (entry.deleted) {
        if (entry.updatedAt <= entry.baseAt) moved.set(id, { ...entry, updatedAt: at });
        continue;
      }
      const note = this.local.get(id);
      if (!note || note.updatedAt > entry.baseAt) continue;
      const later = { ...note, updatedAt: at };
      notes.set(id, later);
      moved.set(id, { ...entry, updatedAt: at, hash: noteHash(later) });
    }
    if (moved.size === 0) return;
    await this.write(notes);
    for (const [id, note] of notes) if (note) this.local.set(id, note);
    for (const [id, entry] of moved) this.state.entries.set(id, entry);
    this.save();
  }

  /** Pushes every dirty entry; true when the service reported a newer version of any. */
  private async pushDirty(transport: Transport): Promise<boolean> {
    await this.moveTimesOn();
    const items: SyncItem[] = [];
    const sent = new Map<string, SyncEntry>();
    for (const [id, entry] of this.state.entries) {
      if (!entry.dirty) continue;
      if (entry.deleted) {
        items.push({ id, updatedAt: entry.updatedAt, deleted: true });
      } else {
        const note = this.local.get(id);
        if (!note) continue;
        items.push({ id, updatedAt: note.updatedAt, deleted: false, note });
      }
      sent.set(id, entry);
    }
    this.tooLargeIds = new Set();
    if (items.length === 0) return false;
    const result = await transport.push(items, this.now());
    for (const id of result.tooLarge) this.tooLargeIds.add(id);
    const stale = new Set(result.stale);
    for (const [id, was] of sent) {
      const entry = this.state.entries.get(id);
      if (!entry || this.tooLargeIds.has(id) || stale.has(id)) continue;
      if (entry.updatedAt !== was.updatedAt || entry.deleted !== was.deleted || entry.hash !== was.hash) continue;
      this.state.entries.set(id, { ...entry, dirty: false, base: entry.deleted ? "" : entry.hash, baseAt: entry.updatedAt });
    }
    this.save();
    return stale.size > 0;
  }

  // ---- live feed -----------------------------------------------------------------

  /**
   * Holds one waiting pull on the live feed while the engine runs, the
   * account is ready, sync is on and the service said it can wait. What it
   * brings is merged by a pass like any pull. Started after each successful
   * pass; a failed waiting pull backs off and leaves it to a pass to say
   * what is wrong and start watching again.
   */
  private watch(): void {
    if (this.watching || this.stopped) return;
    const controller = new AbortController();
    this.watching = controller;
    void this.watchLoop(controller)
      .catch(() => {})
      .finally(() => {
        if (this.watching === controller) this.watching = null;
      });
  }

  private stopWatching(): void {
    this.watching?.abort();
    this.watching = null;
    if (this.watchTimer !== null) this.timers.clearTimeout(this.watchTimer);
    this.watchTimer = null;
  }

  private async watchLoop(controller: AbortController): Promise<void> {
    const { signal } = controller;
    for (;;) {
      while (this.running) await this.running.catch(() => {});
      const transport = this.transport;
      if (signal.aborted || this.stopped || !this.state.enabled || !this.readySignedIn()) return;
      if (!transport || transport.kind !== "records" || !transport.live) return;
      const from = this.state.cursor;
      const asked = this.now();
      let page: PullResult;
      try {
        page = await transport.pull(from, { wait: LIVE_WAIT_S, signal });
      } catch (err) {
        if (signal.aborted) return;
        if (err instanceof CursorAheadError) {
          // The service went back: a pass finds out what it lost and sends it again.
          await this.run("poll").catch(() => {});
          if (this.info.status === "synced") continue;
        }
        this.backOff();
        return;
      }
      if (signal.aborted) return;
      this.watchFailures = 0;
      if (page.records.length === 0 && page.skipped === 0 && page.cursor === from) {
        // Nothing came. A service that answered at once did not wait: do not ask it in a tight loop.
        if (this.now() - asked < LIVE_MIN_WAIT_MS) await new Promise<void>((done) => this.timers.setTimeout(done, LIVE_MIN_WAIT_MS));
        continue;
      }
      this.livePage = { from, page };
      await this.run("live").catch(() => {});
      if (this.info.status === "offline" || this.info.status === "error") {
        // The pass said what went wrong; asking again at once would fail the same way.
        if (!signal.aborted) this.backOff();
        return;
      }
      this.watchFailures = 0;
    }
  }

  /** Stops watching for a while; a pass after the delay starts it again when it succeeds. */
  private backOff(): void {
    this.watching = null;
    if (this.watchTimer !== null) this.timers.clearTimeout(this.watchTimer);
    this.watchTimer = this.timers.setTimeout(() => {
      this.watchTimer = null;
      if (!this.stopped) void this.run("poll").catch(() => {});
    }, retryDelay(this.watchFailures++));
  }

  private fail(err: unknown): void {
    if (isOffline(err)) {
      this.publish({ status: "offline", message: MESSAGES.offline });
      this.scheduleRetry();
    } else if (err instanceof VaultResetError) {
      this.transport = null;
      try {
        Promise.resolve(this.account.vaultMismatch(MESSAGES.vaultReset)).catch(() => {});
      } catch {
        // The account client reports its own failures.
      }
      this.publish({ status: "needs-setup", message: MESSAGES.vaultReset });
    } else if (err instanceof BlobTooLargeError) {
      this.publish({ status: "error", mode: "limited", message: MESSAGES.blobTooLarge });
    } else if (err instanceof SyncStatusError && err.status === 413) {
      this.publish({ status: "error", message: MESSAGES.quota });
    } else if (err instanceof SyncStatusError && err.status === 429) {
      this.publish({ status: "error", message: MESSAGES.tooMany });
      this.scheduleRetry();
    } else if (err instanceof SyncStatusError && err.status >= 500) {
      this.publish({ status: "error", message: MESSAGES.server });
      this.scheduleRetry();
    } else {
      const message = err instanceof Error && err.message ? err.message : MESSAGES.failed;
      this.publish({ status: "error", message });
      this.scheduleRetry();
    }
  }

  private scheduleRetry(): void {
    if (this.stopped || this.slot !== null) return;
    const delay = retryDelay(this.retries);
    this.retries++;
    this.slot = this.timers.setTimeout(() => {
      this.slot = null;
      void this.syncNow(false).catch(() => {});
    }, delay);
  }
}

// The two ways notes travel to the account service.
//
// The records transport (normal mode) sends one encrypted record per note to
// `/api/records/<app>` and pulls them back page by page behind an opaque
// cursor. The blob transport (limited mode) keeps every note in one encrypted
// blob under `/api/settings/<app>`, for a service without a records endpoint;
// that blob is capped at 16384 bytes.
//
// Every request goes through the account client's `request`, which adds the
// access token, retries once on 401 and turns an unreachable service into the
// "Offline" error. HTTP failures become the error kinds below, which the
// engine tells apart.

import { isObject, normalizeNote } from "../model";
import {
  canonicalNote,
  decodeRecord,
  deflateJson,
  encodeRecord,
  inflateJson,
  open,
  RecordError,
  recordSize,
  seal,
  utf8,
  type SyncContext,
  type SyncItem,
  type SyncRecord,
} from "./records";

export const SyncLimits = Object.freeze({
  /** Largest `ct` of one record, in characters; a larger note is not sent. */
  recordChars: 1048576,
  /** Records per push request. */
  batchRecords: 25,
  /** Estimated bytes per push request (sum of recordSize). */
  batchBytes: 3145728,
  /** Records per pull request. */
  pullPage: 50,
  /** Largest settings blob, in bytes of its JSON text. */
  blobBytes: 16384,
});

/**
 * Label ending the settings blob's associated data. Every computer syncing
 * through one blob must use the same value: never change it.
 */
export const BLOB_LABEL = "pw-blob-v1";

/** Tombstones older than this are dropped from the blob when it is rewritten. */
export const BLOB_TOMBSTONE_MS = 30 * 24 * 60 * 60 * 1000;

/** An authenticated request to the account service; resolves whatever the status. */
export type SyncRequest = (path: string, init?: RequestInit) => Promise<Response>;

/** The part of the account client a transport uses. */
export interface RequestClient {
  request: SyncRequest;
}

/** The service answered with a failure status. */
export class SyncStatusError extends Error {
  readonly status: number;
  constructor(status: number, error?: string) {
    super(error ? error : `Sync failed (${status})`);
    this.name = "SyncStatusError";
    this.status = status;
  }
}

/** The service's vault is not the one this key belongs to. */
export class VaultResetError extends Error {
  constructor() {
    super("Encrypted sync was reset.");
    this.name = "VaultResetError";
  }
}

/** The encrypted blob would exceed the service's limit; nothing was sent. */
export class BlobTooLargeError extends Error {
  constructor() {
    super("blob");
    this.name = "BlobTooLargeError";
  }
}

/** The service answered success with something this program cannot read. */
export class BadAnswerError extends Error {
  constructor() {
    super("The sync server sent an answer this program cannot read. Trying again soon.");
    this.name = "BadAnswerError";
  }
}

/**
 * The service holds a notes blob this computer cannot read. Nothing is
 * written over it: it may hold other computers' notes.
 */
export class UnreadableBlobError extends Error {
  constructor() {
    super("The notes on the sync server could not be read, so this computer left them as they are. Your notes are safe here.");
    this.name = "UnreadableBlobError";
  }
}

/**
 * The service no longer offers note records although this account synced
 * through them: a server fault or a wrong address, not a reason to fall back
 * to the small blob and write over it.
 */
export class RecordsGoneError extends SyncStatusError {
  constructor(status: number) {
    super(status, `The sync server does not offer note sync right now (${status}). Your notes are safe here; trying again soon.`);
    this.name = "RecordsGoneError";
  }
}

/** The service's newest record is older than the cursor: it went back to an older copy of itself. */
export class CursorAheadError extends SyncStatusError {
  constructor(error?: string) {
    super(410, error);
    this.name = "CursorAheadError";
  }
}

/** True for the account client's "Offline" error (the service could not be reached). */
export function isOffline(err: unknown): boolean {
  return err instanceof Error && (err.name === "OfflineError" || err.message === "Offline");
}

export interface PullResult {
  records: SyncItem[];
  cursor: string;
  more: boolean;
  skipped: number;
}

export interface PushResult {
  stale: string[];
  tooLarge: string[];
}

export interface PullOptions {
  /**
   * Seconds the service may hold the answer until a record newer than the
   * cursor arrives; sent only to a service that said it can (`live`).
   */
  wait?: number;
  signal?: AbortSignal;
}

export interface RecordsTransport {
  kind: "records";
  /** The service's last answer said it can hold a pull until something arrives. */
  live: boolean;
  pull(cursor: string, options?: PullOptions): Promise<PullResult>;
  push(items: SyncItem[], now?: number): Promise<PushResult>;
}

export interface BlobTransport {
  kind: "blob";
  live: false;
  pull(cursor?: string): Promise<PullResult>;
  push(items: SyncItem[], now: number): Promise<PushResult>;
  read(): Promise<Map<string, SyncItem>>;
}

export type Transport = RecordsTransport | BlobTransport;

async function bodyJson(res: Response): Promise<unknown> {
  try {
    return JSON.parse(await res.text());
  } catch {
    return undefined;
  }
}

/** Raises the error kind of an unsuccessful answer. */
async function failed(res: Response): Promise<never> {
  if (res.status === 409) throw new VaultResetError();
  const body = await bodyJson(res);
  const error = isObject(body) && typeof body.error === "string" ? body.error : undefined;
  if (res.status === 410 && isObject(body) && body.code === "cursor-ahead") throw new CursorAheadError(error);
  throw new SyncStatusError(res.status, error);
}

/** The JSON object of a successful answer; any other answer raises. */
async function okObject(res: Response): Promise<Record<string, unknown>> {
  if (!res.ok) return failed(res);
  const body = await bodyJson(res);
  if (!isObject(body)) throw new BadAnswerError();
  return body;
}

const JSON_HEADERS = { "content-type": "application/json" };

// ---- records transport ---------------------------------------------------------

/**
 * Returns a function to await between pieces of long work: it lets the page
 * paint and take input once `sliceMs` have gone by since the last time.
 * The platform's cryptography finishes in tasks that can run back to back,
 * so awaiting it alone does not let a timer or a key press in.
 */
export function slicer(yieldToUi: () => Promise<void> = () => new Promise((r) => setTimeout(r, 0)), sliceMs = 8): () => Promise<void> {
  let since = performance.now();
  return async () => {
    if (performance.now() - since < sliceMs) return;
    await yieldToUi();
    since = performance.now();
  };
}

export interface TransportOptions {
  /** The record encoder; tests give records of chosen sizes. */
  encode?: (ctx: SyncContext, item: SyncItem) => Promise<SyncRecord>;
  /** Awaited between records (see `slicer`). */
  pace?: () => Promise<void>;
}

export function recordsTransport(client: RequestClient, ctx: SyncContext, options: TransportOptions = {}): RecordsTransport {
  const encode = options.encode ?? encodeRecord;
  const pace = options.pace ?? slicer();
  const path = `/api/records/${encodeURIComponent(ctx.appId)}`;

  async function pull(cursor: string, options: PullOptions = {}): Promise<PullResult> {
    const wait = options.wait !== undefined ? `&wait=${Math.max(0, Math.min(60, Math.floor(options.wait)))}` : "";
    const res = await client.request(
      `${path}?since=${encodeURIComponent(cursor)}&limit=${SyncLimits.pullPage}${wait}`,
      options.signal ? { signal: options.signal } : undefined,
    );
    const body = await okObject(res);
    transport.live = body.live === true;
    const list = body.records;
    const next = body.next;
    // Nothing from an answer that cannot be read is used: a page applied
    // behind a cursor that cannot be stored would be pulled again forever,
    // and a bad cursor stored would stop every later pull.
    if (!Array.isArray(list) || !((typeof next === "string" && next !== "") || (typeof next === "number" && Number.isFinite(next)))) {
      throw new BadAnswerError();
    }
    const records: SyncItem[] = [];
    let skipped = 0;
    for (const record of list) {
      await pace();
      try {
        records.push(await decodeRecord(ctx, record as SyncRecord));
      } catch (err) {
        if (err instanceof RecordError && err.reason === "vault changed") throw new VaultResetError();
        skipped++;
      }
    }
    return { records, cursor: String(next), more: Boolean(body.more), skipped };
  }

  async function push(items: SyncItem[]): Promise<PushResult> {
    const tooLarge: string[] = [];
    const stale: string[] = [];
    const noteOf = new Map<string, string>();
    const send = async (batch: SyncRecord[]) => {
      const res = await client.request(path, { method: "POST", headers: JSON_HEADERS, body: JSON.stringify({ records: batch }) });
      const body = await okObject(res);
      transport.live = body.live === true;
      // Without a readable list of results nothing can be counted as sent,
      // so the whole push fails and every note stays waiting.
      if (!Array.isArray(body.results)) throw new BadAnswerError();
      const sent = new Set(batch.map((r) => r.rid));
      for (const result of body.results) {
        if (!isObject(result) || result.status !== "stale" || typeof result.rid !== "string") continue;
        if (!sent.has(result.rid)) continue;
        const id = noteOf.get(result.rid);
        if (id !== undefined && !stale.includes(id)) stale.push(id);
      }
    };
    // One batch is sent while the next is encoded; batches go out in order,
    // and the first that fails stops the push.
    let sending: Promise<void> | null = null;
    const dispatch = async (batch: SyncRecord[]) => {
      if (sending) await sending;
      sending = send(batch);
      sending.catch(() => {});
    };
    let batch: SyncRecord[] = [];
    let size = 0;
    for (const item of items) {
      await pace();
      const record = await encode(ctx, item);
      if (record.ct.length > SyncLimits.recordChars) {
        tooLarge.push(item.id);
        continue;
      }
      noteOf.set(record.rid, item.id);
      const s = recordSize(record);
      if (batch.length >= SyncLimits.batchRecords || (batch.length > 0 && size + s > SyncLimits.batchBytes)) {
        await dispatch(batch);
        batch = [];
        size = 0;
      }
      batch.push(record);
      size += s;
    }
    if (batch.length > 0) await dispatch(batch);
    if (sending) await sending;
    return { stale, tooLarge };
  }

  const transport: RecordsTransport = { kind: "records", live: false, pull, push };
  return transport;
}

// ---- blob transport ------------------------------------------------------------

function blobAd(ctx: SyncContext): Uint8Array<ArrayBuffer> {
  return utf8(`${ctx.userId}|${ctx.appId}|${BLOB_LABEL}`);
}

export function blobTransport(client: RequestClient, ctx: SyncContext): BlobTransport {
  const path = `/api/settings/${encodeURIComponent(ctx.appId)}`;

  /**
   * The blob's entries: the usable ones as items, and those this program
   * cannot use as they stand, to be written back untouched. A blob that is
   * there but cannot be read raises UnreadableBlobError.
   */
  async function readAll(): Promise<{ items: Map<string, SyncItem>; other: Map<string, unknown> }> {
    const body = await okObject(await client.request(path));
    const items = new Map<string, SyncItem>();
    const other = new Map<string, unknown>();
    const data = body.data;
    if (data === null || data === undefined) return { items, other };
    if (isObject(data) && typeof data.vid === "string" && data.vid !== ctx.vaultId) throw new VaultResetError();
    if (!isObject(data) || typeof data.iv !== "string" || typeof data.ct !== "string") throw new UnreadableBlobError();
    const bytes = await open(ctx, data.iv, data.ct, blobAd(ctx));
    const plain = bytes === null ? undefined : inflateJson(bytes);
    if (!isObject(plain) || !isObject(plain.records)) throw new UnreadableBlobError();
    for (const [id, entry] of Object.entries(plain.records)) {
      const at = isObject(entry) && typeof entry.updatedAt === "number" && Number.isFinite(entry.updatedAt) ? entry.updatedAt : null;
      const note = at !== null && isObject(entry) && !entry.deleted ? normalizeNote(entry.note) : null;
      if (at !== null && isObject(entry) && entry.deleted) items.set(id, { id, updatedAt: at, deleted: true });
      else if (at !== null && note && note.id === id)
        items.set(id, { id, updatedAt: at, deleted: false, note: { ...note, updatedAt: at } });
      else other.set(id, entry);
    }
    return { items, other };
  }

  async function read(): Promise<Map<string, SyncItem>> {
    return (await readAll()).items;
  }

  async function pull(): Promise<PullResult> {
    return { records: [...(await read()).values()], cursor: "blob", more: false, skipped: 0 };
  }

  async function push(items: SyncItem[], now: number): Promise<PushResult> {
    const { items: entries, other } = await readAll();
    const stale: string[] = [];
    for (const item of items) {
      const held = entries.get(item.id);
      if (held && held.updatedAt > item.updatedAt) {
        stale.push(item.id);
        continue;
      }
      entries.set(item.id, item);
    }
    // Entries this program cannot use go back as they were, unless replaced.
    for (const id of entries.keys()) other.delete(id);
    // Built from pairs so that any note id, "__proto__" included, is an own key.
    const records = Object.fromEntries([
      ...other,
      ...[...entries]
        .filter(([, item]) => !(item.deleted && item.updatedAt < now - BLOB_TOMBSTONE_MS))
        .map(([id, item]) => [
          id,
          item.deleted || !item.note
            ? { updatedAt: item.updatedAt, deleted: true }
            : { updatedAt: item.updatedAt, deleted: false, note: canonicalNote(item.note) },
        ]),
    ]);
    const { iv, ct } = await seal(ctx, deflateJson({ v: 1, records }, 9), blobAd(ctx));
    const blob = { v: 1, vid: ctx.vaultId, iv, ct };
    if (utf8(JSON.stringify(blob)).length > SyncLimits.blobBytes) throw new BlobTooLargeError();
    const res = await client.request(path, { method: "PUT", headers: JSON_HEADERS, body: JSON.stringify({ data: blob }) });
    if (!res.ok) await failed(res);
    return { stale, tooLarge: [] };
  }

  return { kind: "blob", live: false, pull, push, read };
}

// ---- choice --------------------------------------------------------------------

export interface DetectOptions extends TransportOptions {
  /**
   * This account has synced through records before: a service that now
   * seems to lack them is at fault, and the blob is not chosen.
   */
  recordsSeen?: boolean;
}

/** Probes the service: records mode when it has the records endpoint, else the blob. */
export async function detectTransport(client: RequestClient, ctx: SyncContext, options: DetectOptions = {}): Promise<Transport> {
  let res: Response;
  try {
    res = await client.request(`/api/records/${encodeURIComponent(ctx.appId)}?since=0&limit=1`);
  } catch (err) {
    if (!isOffline(err) || options.recordsSeen) throw err;
    const vault = await client.request("/api/vault");
    if (!vault.ok) return failed(vault);
    return blobTransport(client, ctx);
  }
  if (res.ok) {
    const transport = recordsTransport(client, ctx, options);
    const body = await bodyJson(res);
    transport.live = isObject(body) && body.live === true;
    return transport;
  }
  if (res.status === 404 || res.status === 405 || res.status === 403) {
    if (options.recordsSeen) throw new RecordsGoneError(res.status);
    return blobTransport(client, ctx);
  }
  return failed(res);
}

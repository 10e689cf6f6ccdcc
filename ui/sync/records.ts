// Sync records: the canonical form of a note, its change hash, the keyed
// record id, and the encryption of one note into one record.
//
// The service sees only the record id, a timestamp, the vault id and
// ciphertext. Everything here is pure computation on the vault key; the
// transports and the engine call it.

import { deflateSync, inflateSync } from "fflate";
import { fromBase64url, b64urlEncode as toBase64url } from "../account/base64url";
import type { SyncContext } from "../account/client";
import { isObject, normalizeNote, type Note } from "../model";

// The account's key material (who, which app, which vault, and its key) and
// its base64url, under the names the sync code's callers use.
export { fromBase64url, toBase64url, type SyncContext };

/** One note's state as the engine and a transport exchange it. */
export interface SyncItem {
  id: string;
  updatedAt: number;
  deleted: boolean;
  /** Present exactly when `deleted` is false. */
  note?: Note;
}

/** A record on the wire. */
export interface SyncRecord {
  rid: string;
  updatedAt: number;
  vid: string;
  iv: string;
  ct: string;
}

/** The canonical note: the fields that count, in a fixed order. */
export interface CanonicalNote {
  id: string;
  html: string;
  checklist: { id: string; text: string; done: boolean }[];
  strokes: { color: string; size: number; points: [number, number, number][] }[];
  tags: string[];
  color: string;
  pinned: boolean;
  collapsed: boolean;
  createdAt: number;
  updatedAt: number;
}

export type RecordFailure = "vault changed" | "could not decrypt" | "bad record" | "record id mismatch" | "bad note";

/** A record that could not be used; the message names the reason. */
export class RecordError extends Error {
  readonly reason: RecordFailure;
  constructor(reason: RecordFailure) {
    super(reason);
    this.name = "RecordError";
    this.reason = reason;
  }
}

/**
 * Label of the record-id MAC. Every computer syncing one vault must use the
 * same value, or record ids stop agreeing: never change it.
 */
export const RECORD_ID_LABEL = "paperwick-record-1";

// ---- bytes -----------------------------------------------------------------

const encoder = new TextEncoder();

export function utf8(text: string): Uint8Array<ArrayBuffer> {
  return encoder.encode(text) as Uint8Array<ArrayBuffer>;
}

// ---- canonical form ----------------------------------------------------------

/** Rounds to the nearest multiple of 1/scale, halves towards positive infinity. */
function roundTo(value: number, scale: number): number {
  return Math.round(value * scale) / scale;
}

/** The note reduced to the fields that count, in their fixed order. */
export function canonicalNote(note: Note): CanonicalNote {
  return {
    id: note.id,
    html: note.html,
    checklist: note.checklist.map((item) => ({ id: item.id, text: item.text, done: Boolean(item.done) })),
    strokes: note.strokes.map((s) => ({
      color: s.color,
      size: s.size,
      points: s.points.map((p): [number, number, number] => [roundTo(p[0], 100), roundTo(p[1], 100), roundTo(p[2], 1000)]),
    })),
    tags: [...note.tags],
    color: note.color,
    pinned: Boolean(note.pinned),
    collapsed: Boolean(note.collapsed),
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
  };
}

/**
 * Compact JSON of a value built from plain objects, arrays, strings, numbers
 * and booleans, keys in insertion order. The language's own JSON writer is
 * exactly the form every computer must agree on: only the quotation mark,
 * the backslash, control characters and unpaired surrogates escaped (the
 * five short escapes, else \u with lower-case hex), numbers in their
 * shortest round-trip form, null for a number that is not finite.
 */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(value);
}

/** cyrb53 over the text's UTF-16 code units, seeded with its length, in base 36. */
export function cyrb53(text: string): string {
  const n = text.length;
  let h1 = 0xdeadbeef ^ n;
  let h2 = 0x41c6ce57 ^ n;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x9e3779b1);
    h2 = Math.imul(h2 ^ c, 0x5f356495);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 0x85ebca6b) ^ Math.imul(h2 ^ (h2 >>> 13), 0xc2b2ae35);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 0x85ebca6b) ^ Math.imul(h1 ^ (h1 >>> 13), 0xc2b2ae35);
  return ((h2 & 2097151) * 4294967296 + (h1 >>> 0)).toString(36);
}

/** The change hash of a note: cyrb53 of its canonical JSON. */
export function noteHash(note: Note): string {
  return cyrb53(canonicalJson(canonicalNote(note)));
}

// ---- keys --------------------------------------------------------------------

interface Keys {
  raw: Uint8Array;
  aes: Promise<CryptoKey>;
  hmac: Promise<CryptoKey>;
}

// The last key imported. The account client builds a new context (with a new
// byte array) on every call, so the bytes are compared, not the array.
let cachedKeys: Keys | null = null;

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

function keysOf(ctx: SyncContext): Keys {
  if (cachedKeys && sameBytes(cachedKeys.raw, ctx.key)) return cachedKeys;
  const raw = new Uint8Array(ctx.key);
  const keys: Keys = {
    raw,
    aes: crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]),
    hmac: crypto.subtle.importKey("raw", raw, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]),
  };
  // A key the platform refuses must not stay cached.
  keys.aes.catch(() => {
    if (cachedKeys === keys) cachedKeys = null;
  });
  keys.hmac.catch(() => {
    if (cachedKeys === keys) cachedKeys = null;
  });
  cachedKeys = keys;
  return keys;
}

/** AES-256-GCM under the vault key with a fresh 12-byte IV; ct carries the tag. */
export async function seal(
  ctx: SyncContext,
  plain: Uint8Array<ArrayBuffer>,
  ad: Uint8Array<ArrayBuffer>,
): Promise<{ iv: string; ct: string }> {
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const ct = await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: ad }, await keysOf(ctx).aes, plain);
  return { iv: toBase64url(iv), ct: toBase64url(new Uint8Array(ct)) };
}

/** Decrypts what `seal` made; null on any failure. */
export async function open(ctx: SyncContext, iv: string, ct: string, ad: Uint8Array<ArrayBuffer>): Promise<Uint8Array | null> {
  const ivBytes = fromBase64url(iv);
  const ctBytes = fromBase64url(ct);
  if (!ivBytes || !ctBytes || ivBytes.length === 0) return null;
  try {
    const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: ivBytes, additionalData: ad }, await keysOf(ctx).aes, ctBytes);
    return new Uint8Array(plain);
  } catch {
    return null;
  }
}

/** Inflates raw DEFLATE, decodes UTF-8 (bad sequences replaced) and parses JSON; undefined on failure. */
export function inflateJson(bytes: Uint8Array): unknown {
  try {
    return JSON.parse(new TextDecoder().decode(inflateSync(bytes)));
  } catch {
    return undefined;
  }
}

/** The web view's own raw DEFLATE streams, when it has them. */
function hasStreams(): boolean {
  try {
    new DecompressionStream("deflate-raw");
    new CompressionStream("deflate-raw");
    return true;
  } catch {
    return false;
  }
}
const STREAMS = typeof CompressionStream === "function" && typeof DecompressionStream === "function" && hasStreams();

async function throughStream(bytes: Uint8Array, stream: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  const writer = stream.writable.getWriter();
  const wrote = writer.write(bytes as Uint8Array<ArrayBuffer>).then(() => writer.close());
  wrote.catch(() => {});
  const out = new Uint8Array(await new Response(stream.readable).arrayBuffer());
  await wrote;
  return out;
}

/**
 * A record's plaintext: JSON text, UTF-8, raw DEFLATE at the platform's
 * default level (6). The web view's own stream is used where it has one:
 * measured against fflate in the program's web view, it is faster and does
 * not hold the page while it works.
 */
export async function deflateRecord(value: unknown): Promise<Uint8Array<ArrayBuffer>> {
  const bytes = utf8(JSON.stringify(value));
  if (!STREAMS) return deflateSync(bytes, { level: 6 }) as Uint8Array<ArrayBuffer>;
  return (await throughStream(bytes, new CompressionStream("deflate-raw"))) as Uint8Array<ArrayBuffer>;
}

/** What deflateRecord made (or any raw DEFLATE), parsed; undefined on failure. */
export async function inflateRecord(bytes: Uint8Array): Promise<unknown> {
  if (!STREAMS) return inflateJson(bytes);
  try {
    return JSON.parse(new TextDecoder().decode(await throughStream(bytes, new DecompressionStream("deflate-raw"))));
  } catch {
    return undefined;
  }
}

/** JSON text, UTF-8, raw DEFLATE at the given level. */
export function deflateJson(value: unknown, level: 6 | 9): Uint8Array<ArrayBuffer> {
  return deflateSync(utf8(JSON.stringify(value)), { level }) as Uint8Array<ArrayBuffer>;
}

/** The record id of a note: the first 18 bytes of HMAC-SHA-256(label "|" id), base64url. */
export async function recordId(ctx: SyncContext, noteId: string): Promise<string> {
  const mac = await crypto.subtle.sign("HMAC", await keysOf(ctx).hmac, utf8(`${RECORD_ID_LABEL}|${noteId}`));
  return toBase64url(new Uint8Array(mac, 0, 18));
}

function recordAd(ctx: SyncContext, rid: string): Uint8Array<ArrayBuffer> {
  return utf8(`${ctx.userId}|${ctx.appId}|${rid}`);
}

// ---- records -----------------------------------------------------------------

/** Encrypts one item into a record. */
export async function encodeRecord(ctx: SyncContext, item: SyncItem): Promise<SyncRecord> {
  const rid = await recordId(ctx, item.id);
  const plain: Record<string, unknown> = { v: 1, id: item.id, updatedAt: item.updatedAt, deleted: item.deleted };
  if (!item.deleted && item.note) plain.note = canonicalNote(item.note);
  const { iv, ct } = await seal(ctx, await deflateRecord(plain), recordAd(ctx, rid));
  return { rid, updatedAt: item.updatedAt, vid: ctx.vaultId, iv, ct };
}

/**
 * Decrypts and checks one record. Fails with a RecordError naming the first
 * check that failed; never returns a partly checked item.
 */
export async function decodeRecord(ctx: SyncContext, record: SyncRecord): Promise<SyncItem> {
  const r: unknown = record;
  // A record that is not even shaped like one is garbage, not a sign of
  // another vault: it must not make the engine forget the key.
  if (!isObject(r) || typeof r.vid !== "string" || typeof r.rid !== "string") throw new RecordError("bad record");
  if (r.vid !== ctx.vaultId) throw new RecordError("vault changed");
  if (typeof r.iv !== "string" || typeof r.ct !== "string") throw new RecordError("could not decrypt");
  const bytes = await open(ctx, r.iv, r.ct, recordAd(ctx, r.rid));
  const plain = bytes === null ? undefined : await inflateRecord(bytes);
  if (plain === undefined) throw new RecordError("could not decrypt");
  if (!isObject(plain) || plain.v !== 1 || typeof plain.id !== "string" || typeof plain.updatedAt !== "number") {
    throw new RecordError("bad record");
  }
  if ((await recordId(ctx, plain.id)) !== r.rid) throw new RecordError("record id mismatch");
  if (plain.deleted) return { id: plain.id, updatedAt: plain.updatedAt, deleted: true };
  const note = normalizeNote(plain.note);
  if (!note || note.id !== plain.id) throw new RecordError("bad note");
  return { id: plain.id, updatedAt: plain.updatedAt, deleted: false, note: { ...note, updatedAt: plain.updatedAt } };
}

/** The size of a record as counted for push batches. */
export function recordSize(record: SyncRecord): number {
  return record.ct.length + record.iv.length + record.rid.length + record.vid.length + 64;
}

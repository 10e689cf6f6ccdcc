// A small ZIP reader and writer for exchange files.
//
// Writing is fflate's `zipSync`. Reading is our own walk over the central
// directory, because the whole archive is untrusted: every offset and size is
// checked against the bytes we hold, only stored and DEFLATE entries are
// accepted, each entry's size and CRC-32 must match its directory record, and
// the inflated output is counted while it is produced, so an archive that
// would inflate to gigabytes is refused after at most `maxInflated` bytes
// (plus one chunk's worth) instead of taking the program down.

import { Inflate, zipSync } from "fflate";

/** The archive could not be opened; the message is for developers only. */
export class ZipError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ZipError";
  }
}

export interface ZipEntry {
  name: string;
  /** The inflated bytes; empty for entries that were inflated and dropped. */
  data: Uint8Array;
}

/** The entries' recorded sizes add up to more than the caller allows. */
export class ZipTooLargeError extends ZipError {}

export interface ReadZipOptions {
  /** Refuse the archive once all entries together inflate past this many bytes. */
  maxInflated: number;
  /** Which entries' bytes to keep; the others are inflated, checked and dropped. */
  keep?: (name: string) => boolean;
}

export interface WriteZipEntry {
  name: string;
  data: Uint8Array;
}

// 2026-01-01 00:00:00 as local time: fflate writes the MS-DOS date and time
// from the local fields of the Date, so this gives the same bytes in every
// time zone.
const FIXED_MTIME = (): Date => new Date(2026, 0, 1, 0, 0, 0, 0);

/** Writes the entries in order, DEFLATE level 6, fixed timestamps, no extras. */
export function writeZip(entries: WriteZipEntry[]): Uint8Array {
  const mtime = FIXED_MTIME();
  const files: Record<string, [Uint8Array, { level: 6; mtime: Date }]> = {};
  for (const e of entries) files[e.name] = [e.data, { level: 6, mtime }];
  return zipSync(files);
}

const SIG_EOCD = 0x06054b50;
const SIG_EOCD64_LOCATOR = 0x07064b50;
const SIG_EOCD64 = 0x06064b50;
const SIG_CENTRAL = 0x02014b50;
const SIG_LOCAL = 0x04034b50;
const MAX16 = 0xffff;
const MAX32 = 0xffffffff;
/** Compressed bytes handed to the inflater at a time; DEFLATE expands at most ~1032x. */
const INFLATE_CHUNK = 64 * 1024;

class Reader {
  constructor(private readonly b: Uint8Array) {}
  get length(): number {
    return this.b.length;
  }
  private need(at: number, n: number): void {
    if (at < 0 || at + n > this.b.length) throw new ZipError("record runs past the end of the file");
  }
  u16(at: number): number {
    this.need(at, 2);
    return this.b[at]! | (this.b[at + 1]! << 8);
  }
  u32(at: number): number {
    this.need(at, 4);
    return (this.b[at]! | (this.b[at + 1]! << 8) | (this.b[at + 2]! << 16) | (this.b[at + 3]! << 24)) >>> 0;
  }
  u64(at: number): number {
    const lo = this.u32(at);
    const hi = this.u32(at + 4);
    // Anything this large cannot fit in a file we would hold anyway.
    if (hi > 0x1fffff) throw new ZipError("64-bit value out of range");
    return hi * 0x100000000 + lo;
  }
  bytes(at: number, n: number): Uint8Array {
    this.need(at, n);
    return this.b.subarray(at, at + n);
  }
}

interface CentralRecord {
  name: string;
  flags: number;
  method: number;
  crc: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

function findEndRecord(r: Reader): number {
  const last = r.length - 22;
  const first = Math.max(0, last - MAX16);
  for (let at = last; at >= first; at--) {
    if (r.u32(at) === SIG_EOCD && at + 22 + r.u16(at + 20) <= r.length) return at;
  }
  throw new ZipError("no end of central directory record");
}

function decodeName(raw: Uint8Array, utf8: boolean): string {
  if (utf8) return new TextDecoder("utf-8").decode(raw);
  // Names without the UTF-8 flag are code page 437; the names we look for are
  // ASCII, which reads the same in either, so Latin-1 is close enough here.
  let s = "";
  for (const c of raw) s += String.fromCharCode(c);
  return s;
}

function readCentralDirectory(r: Reader): CentralRecord[] {
  const end = findEndRecord(r);
  const diskNo = r.u16(end + 4);
  const cdDisk = r.u16(end + 6);
  let count = r.u16(end + 10);
  let cdSize = r.u32(end + 12);
  let cdOffset = r.u32(end + 16);
  if (count === MAX16 || cdSize === MAX32 || cdOffset === MAX32) {
    const loc = end - 20;
    if (loc < 0 || r.u32(loc) !== SIG_EOCD64_LOCATOR) throw new ZipError("ZIP64 locator missing");
    const rec = r.u64(loc + 8);
    if (r.u32(rec) !== SIG_EOCD64) throw new ZipError("ZIP64 end record missing");
    count = r.u64(rec + 32);
    cdSize = r.u64(rec + 40);
    cdOffset = r.u64(rec + 48);
  } else if (diskNo !== 0 || cdDisk !== 0) {
    throw new ZipError("multi-volume archives are not supported");
  }
  if (cdOffset + cdSize > r.length) throw new ZipError("central directory runs past the end of the file");
  // Each record is at least 46 bytes; a larger count is a lie.
  if (count * 46 > cdSize) throw new ZipError("central directory too short for its entry count");

  const records: CentralRecord[] = [];
  let at = cdOffset;
  for (let i = 0; i < count; i++) {
    if (r.u32(at) !== SIG_CENTRAL) throw new ZipError("bad central directory record");
    const flags = r.u16(at + 8);
    const method = r.u16(at + 10);
    const crc = r.u32(at + 16);
    let compressedSize = r.u32(at + 20);
    let size = r.u32(at + 24);
    const nameLen = r.u16(at + 28);
    const extraLen = r.u16(at + 30);
    const commentLen = r.u16(at + 32);
    let localOffset = r.u32(at + 42);
    const name = decodeName(r.bytes(at + 46, nameLen), (flags & 0x800) !== 0);

    if (size === MAX32 || compressedSize === MAX32 || localOffset === MAX32) {
      // The ZIP64 extra field holds, in this order, only the values that overflowed.
      let ex = at + 46 + nameLen;
      const exEnd = ex + extraLen;
      let found = false;
      while (ex + 4 <= exEnd) {
        const id = r.u16(ex);
        const len = r.u16(ex + 2);
        if (id === 0x0001) {
          let p = ex + 4;
          const pEnd = p + len;
          const take = (): number => {
            if (p + 8 > pEnd) throw new ZipError("short ZIP64 extra field");
            const v = r.u64(p);
            p += 8;
            return v;
          };
          if (size === MAX32) size = take();
          if (compressedSize === MAX32) compressedSize = take();
          if (localOffset === MAX32) localOffset = take();
          found = true;
          break;
        }
        ex += 4 + len;
      }
      if (!found) throw new ZipError("ZIP64 extra field missing");
    }

    records.push({ name, flags, method, crc, compressedSize, size, localOffset });
    at += 46 + nameLen + extraLen + commentLen;
  }
  return records;
}

const CRC_TABLE = (() => {
  const t = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c;
  }
  return t;
})();

/** Running CRC-32 (the ZIP polynomial); start with 0 and feed chunks in order. */
export function crc32(data: Uint8Array, crc = 0): number {
  let c = ~crc;
  for (let i = 0; i < data.length; i++) c = CRC_TABLE[(c ^ data[i]!) & 0xff]! ^ (c >>> 8);
  return ~c >>> 0;
}

function concat(chunks: Uint8Array[], total: number): Uint8Array {
  if (chunks.length === 1) return chunks[0]!;
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

/**
 * Opens an archive and inflates every entry, in central-directory order.
 * Throws `ZipError` for anything that is not a sound archive of stored or
 * DEFLATE entries, and when the entries inflate past `maxInflated` bytes.
 */
export function readZip(bytes: Uint8Array, opts: ReadZipOptions): ZipEntry[] {
  const r = new Reader(bytes);
  const records = readCentralDirectory(r);

  let declared = 0;
  for (const rec of records) declared += rec.size;
  if (declared > opts.maxInflated) throw new ZipTooLargeError("entries too large when inflated");

  let inflated = 0;
  const out: ZipEntry[] = [];
  for (const rec of records) {
    if (rec.flags & 0x1) throw new ZipError(`${rec.name}: encrypted entries are not supported`);
    if (rec.method !== 0 && rec.method !== 8) throw new ZipError(`${rec.name}: compression method ${rec.method}`);
    const lh = rec.localOffset;
    if (r.u32(lh) !== SIG_LOCAL) throw new ZipError(`${rec.name}: bad local header`);
    const start = lh + 30 + r.u16(lh + 26) + r.u16(lh + 28);
    const packed = r.bytes(start, rec.compressedSize);
    const keep = opts.keep ? opts.keep(rec.name) : true;

    let crc = 0;
    let size = 0;
    const chunks: Uint8Array[] = [];
    const take = (chunk: Uint8Array): void => {
      size += chunk.length;
      inflated += chunk.length;
      // An entry larger than its record says is damaged anyway; stopping here
      // also keeps a lying record from inflating without bound.
      if (size > rec.size) throw new ZipError(`${rec.name}: more data than its recorded size`);
      if (inflated > opts.maxInflated) throw new ZipError("entries too large when inflated");
      crc = crc32(chunk, crc);
      if (keep && chunk.length) chunks.push(chunk);
    };

    if (rec.method === 0) {
      take(packed);
    } else {
      const inflater = new Inflate((chunk) => take(chunk));
      try {
        if (packed.length === 0) inflater.push(new Uint8Array(0), true);
        for (let at = 0; at < packed.length; at += INFLATE_CHUNK) {
          const end = Math.min(at + INFLATE_CHUNK, packed.length);
          inflater.push(packed.subarray(at, end), end === packed.length);
        }
      } catch (err) {
        if (err instanceof ZipError) throw err;
        throw new ZipError(`${rec.name}: ${err instanceof Error ? err.message : String(err)}`);
      }
    }
    if (size !== rec.size) throw new ZipError(`${rec.name}: size does not match its record`);
    if (crc !== rec.crc) throw new ZipError(`${rec.name}: CRC-32 does not match`);
    out.push({ name: rec.name, data: keep ? concat(chunks, size) : new Uint8Array(0) });
  }
  return out;
}

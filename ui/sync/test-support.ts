// Shared pieces of the sync tests: a context, notes, hand-built records and a
// fake account service speaking the records and settings endpoints.

import { newNote, type Note } from "../model";
import { deflateJson, recordId, seal, utf8, type SyncContext, type SyncRecord } from "./records";

export function context(over: Partial<SyncContext> = {}): SyncContext {
  const key = new Uint8Array(32);
  for (let i = 0; i < 32; i++) key[i] = i * 7 + 3;
  return { userId: "u1", appId: "paper-wick", vaultId: "v1", key, ...over };
}

let counter = 0;

export function note(over: Partial<Note> = {}): Note {
  counter++;
  return {
    ...newNote(),
    id: `n${counter}`,
    html: `<p>note ${counter}</p>`,
    createdAt: 1700000000000,
    updatedAt: 1700000000000 + counter,
    ...over,
  };
}

/** A note with `strokes` strokes of `points` points each. */
export function inkNote(strokes: number, points: number, over: Partial<Note> = {}): Note {
  const n = note(over);
  n.strokes = Array.from({ length: strokes }, (_, s) => ({
    color: "#223344",
    size: 4,
    points: Array.from({ length: points }, (_, p): [number, number, number] => [
      10 + s + p * 0.731,
      20 + Math.sin(p / 7) * 50.123,
      0.5 + ((p * 13) % 50) / 100,
    ]),
  }));
  return n;
}

/**
 * A record sealed under `ctx` with any plaintext, stored under `rid` (the
 * record id of `ridOf`, by default the plaintext's id).
 */
export async function handRecord(
  ctx: SyncContext,
  plain: unknown,
  opts: { ridOf?: string; raw?: Uint8Array<ArrayBuffer>; adCtx?: SyncContext; vid?: string } = {},
): Promise<SyncRecord> {
  const id = opts.ridOf ?? ((plain as { id?: unknown })?.id as string) ?? "none";
  const rid = await recordId(ctx, id);
  const ad = opts.adCtx ?? ctx;
  const bytes = opts.raw ?? deflateJson(plain, 6);
  const { iv, ct } = await seal(ctx, bytes, utf8(`${ad.userId}|${ad.appId}|${rid}`));
  return { rid, updatedAt: 1, vid: opts.vid ?? ctx.vaultId, iv, ct };
}

export function json(status: number, body: unknown): Response {
  return new Response(body === undefined ? "" : JSON.stringify(body), {
    status,
    headers: { "content-type": "application/json" },
  });
}

export interface FakeCall {
  method: string;
  path: string;
  body: unknown;
}

/**
 * An in-memory account service for one user: records with a monotonic
 * sequence (stale when older than the stored copy), a settings blob, and
 * hooks to answer a call differently.
 */
export class FakeService {
  records = new Map<string, SyncRecord & { seq: number }>();
  seq = 0;
  settings: unknown = null;
  vaultId = "v1";
  calls: FakeCall[] = [];
  /** Returns a response (or throws) to override the normal answer; undefined to go on. */
  hook: ((call: FakeCall) => Response | undefined) | null = null;
  recordsEndpoint = true;
  /** Holds a pull with `wait` until a record is committed (and says `live` in its answers). */
  live = false;
  private waiters = new Set<() => void>();
  private droppers = new Set<() => void>();

  request = async (path: string, init: RequestInit = {}): Promise<Response> => {
    const method = init.method ?? "GET";
    const body = typeof init.body === "string" ? JSON.parse(init.body) : undefined;
    const call = { method, path, body };
    this.calls.push(call);
    const hooked = this.hook?.(call);
    if (hooked) return hooked;
    const url = new URL(path, "https://sync.test");
    if (url.pathname === "/api/vault") return json(200, { vault: { id: this.vaultId } });
    if (url.pathname.startsWith("/api/records/")) {
      if (!this.recordsEndpoint) return json(404, { error: "Not found" });
      if (method === "GET") {
        const since = Number(url.searchParams.get("since"));
        const limit = Number(url.searchParams.get("limit"));
        if (since > this.seq) return json(410, { error: "The cursor is ahead of this service's records.", code: "cursor-ahead" });
        const wait = Number(url.searchParams.get("wait") ?? 0);
        if (this.live && wait > 0 && this.seq <= since) await this.held(wait * 1000, init.signal ?? undefined);
        const rows = [...this.records.values()].filter((r) => r.seq > since).sort((a, b) => a.seq - b.seq);
        const page = rows.slice(0, limit);
        const next = page.at(-1)?.seq ?? since;
        return json(200, {
          records: page.map(({ seq: _seq, ...r }) => r),
          next: String(next),
          more: rows.length > limit,
          ...(this.live ? { live: true } : {}),
        });
      }
      const results: { rid: string; status: string }[] = [];
      for (const r of (body as { records: SyncRecord[] }).records) {
        if (r.vid !== this.vaultId) return json(409, { error: "Encrypted sync was reset." });
        const old = this.records.get(r.rid);
        if (old && old.updatedAt > r.updatedAt) {
          results.push({ rid: r.rid, status: "stale" });
          continue;
        }
        this.records.set(r.rid, { ...r, seq: ++this.seq });
        results.push({ rid: r.rid, status: "ok" });
      }
      for (const wake of [...this.waiters]) wake();
      return json(200, { results, ...(this.live ? { live: true } : {}) });
    }
    if (url.pathname.startsWith("/api/settings/")) {
      if (method === "GET") return json(200, { data: this.settings });
      this.settings = (body as { data: unknown }).data;
      return json(200, {});
    }
    return json(404, { error: "Not found" });
  };

  /** Resolves when a record is committed or `ms` pass; an abort fails it as a dropped connection does. */
  private held(ms: number, signal?: AbortSignal): Promise<void> {
    return new Promise((done, fail) => {
      const wake = () => {
        end();
        done();
      };
      const end = () => {
        clearTimeout(timer);
        this.waiters.delete(wake);
        this.droppers.delete(aborted);
        signal?.removeEventListener("abort", aborted);
      };
      const aborted = () => {
        end();
        fail(Object.assign(new Error("Offline"), { name: "OfflineError" }));
      };
      const timer = setTimeout(() => {
        end();
        done();
      }, ms);
      this.waiters.add(wake);
      this.droppers.add(aborted);
      signal?.addEventListener("abort", aborted);
    });
  }

  /** The records as they stand, to put back later as a restored backup. */
  snapshot(): { records: Map<string, SyncRecord & { seq: number }>; seq: number } {
    return { records: new Map(this.records), seq: this.seq };
  }

  restore(copy: { records: Map<string, SyncRecord & { seq: number }>; seq: number }): void {
    this.records = new Map(copy.records);
    this.seq = copy.seq;
  }

  /** Drops every held pull as a lost connection does. */
  drop(): void {
    for (const fail of [...this.droppers]) fail();
  }

  /** Pulls held waiting right now. */
  get waiting(): number {
    return this.waiters.size;
  }

  count(method: string, prefix: string): number {
    return this.calls.filter((c) => c.method === method && c.path.startsWith(prefix)).length;
  }
}

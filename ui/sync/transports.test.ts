import { describe, expect, it, vi } from "vitest";
import { encodeRecord, type SyncItem, type SyncRecord } from "./records";
import {
  BadAnswerError,
  blobTransport,
  BlobTooLargeError,
  detectTransport,
  RecordsGoneError,
  recordsTransport,
  SyncLimits,
  SyncStatusError,
  UnreadableBlobError,
  VaultResetError,
} from "./transports";
import { context, FakeService, handRecord, json, note } from "./test-support";

// Real cryptography on a shared two-core machine: give each case room.
vi.setConfig({ testTimeout: 30000 });

const ctx = context();
const live = (n = note()): SyncItem => ({ id: n.id, updatedAt: n.updatedAt, deleted: false, note: n });
const offline = () => Object.assign(new Error("Offline"), { name: "OfflineError" });

async function failure(p: Promise<unknown>): Promise<unknown> {
  return p.then(
    () => null,
    (e: unknown) => e,
  );
}

describe("choosing the transport", () => {
  const cases: [string, (s: FakeService) => void, string | (new (...a: never[]) => Error)][] = [
    ["200 from the records probe", () => {}, "records"],
    ...[404, 405, 403].map((status): [string, (s: FakeService) => void, string] => [
      `${status} from the records probe`,
      (s) => (s.hook = (c) => (c.path.startsWith("/api/records/") ? json(status, {}) : undefined)),
      "blob",
    ]),
    ["500 from the probe", (s) => (s.hook = () => json(500, { error: "boom" })), SyncStatusError],
    ["409 from the probe", (s) => (s.hook = () => json(409, {})), VaultResetError],
    [
      "probe unreachable, vault answers",
      (s) =>
        (s.hook = (c) => {
          if (c.path.startsWith("/api/records/")) throw offline();
          return undefined;
        }),
      "blob",
    ],
    [
      "both unreachable",
      (s) =>
        (s.hook = () => {
          throw offline();
        }),
      Error,
    ],
  ];
  it.each(cases)("%s", async (_name, setup, want) => {
    const s = new FakeService();
    setup(s);
    if (typeof want === "string") {
      expect((await detectTransport(s, ctx)).kind).toBe(want);
    } else {
      expect(await failure(detectTransport(s, ctx))).toBeInstanceOf(want);
    }
    expect(s.calls[0]?.path).toBe("/api/records/paper-wick?since=0&limit=1");
  });

  it.each([404, 403, 405])("once this account has synced through records, %i on the probe is an error, not the blob", async (status) => {
    const s = new FakeService();
    s.hook = (c) => (c.path.startsWith("/api/records/") ? json(status, {}) : undefined);
    const err = await failure(detectTransport(s, ctx, { recordsSeen: true }));
    expect(err).toBeInstanceOf(RecordsGoneError);
    expect((err as SyncStatusError).status).toBe(status);
    s.hook = (c) => {
      if (c.path.startsWith("/api/records/")) throw offline();
      return undefined;
    };
    expect(((await failure(detectTransport(s, ctx, { recordsSeen: true }))) as Error).name).toBe("OfflineError");
  });

  it("passes the service's error text and status on", async () => {
    const s = new FakeService();
    s.hook = () => json(500, { error: "Database down" });
    const err = (await failure(detectTransport(s, ctx))) as SyncStatusError;
    expect([err.status, err.message]).toEqual([500, "Database down"]);
    s.hook = () => new Response("<html>", { status: 502 });
    expect(((await failure(detectTransport(s, ctx))) as Error).message).toBe("Sync failed (502)");
  });
});

describe("records transport", () => {
  it("pushes 26 small records as 25 and 1", async () => {
    const s = new FakeService();
    const items = Array.from({ length: 26 }, () => live());
    expect(await recordsTransport(s, ctx).push(items)).toEqual({ stale: [], tooLarge: [] });
    const posts = s.calls.filter((c) => c.method === "POST");
    expect(posts.map((c) => (c.body as { records: unknown[] }).records.length)).toEqual([25, 1]);
    expect(s.records.size).toBe(26);
  });

  // Records of a chosen size: the batching works on sizes, not on contents.
  const sized =
    (ctLength: (id: string) => number) =>
    async (_c: unknown, item: SyncItem): Promise<SyncRecord> => ({
      rid: `r-${item.id}`,
      updatedAt: item.updatedAt,
      vid: "v1",
      iv: "AAAAAAAAAAAAAAAA",
      ct: "A".repeat(ctLength(item.id)),
    });
  const postedSizes = (s: FakeService) =>
    s.calls
      .filter((c) => c.method === "POST")
      .map((c) => (c.body as { records: SyncRecord[] }).records.map((r) => r.ct.length + r.iv.length + r.rid.length + r.vid.length + 64));

  it("splits batches before the size limit, below 25 records", async () => {
    const s = new FakeService();
    const items = Array.from({ length: 10 }, () => live());
    await recordsTransport(s, ctx, { encode: sized(() => 1000000) }).push(items);
    const sizes = postedSizes(s);
    expect(sizes.map((b) => b.length)).toEqual([3, 3, 3, 1]);
    for (const batch of sizes) expect(batch.reduce((a, b) => a + b, 0)).toBeLessThanOrEqual(SyncLimits.batchBytes);
  });

  it("sends a record over the batch size alone and never one over 1048576 characters", async () => {
    const s = new FakeService();
    const [a, b, c, d] = [live(), live(), live(), live()];
    const lengths: Record<string, number> = { [a.id]: 10, [b.id]: SyncLimits.recordChars, [c.id]: SyncLimits.recordChars + 1, [d.id]: 10 };
    // The oversized one is left out; the rest fit one batch.
    const result = await recordsTransport(s, ctx, { encode: sized((id) => lengths[id] ?? 0) }).push([a, b, c, d]);
    expect(result.tooLarge).toEqual([c.id]);
    expect(postedSizes(s).map((batch) => batch.length)).toEqual([3]);
    expect(s.records.has(`r-${c.id}`)).toBe(false);

    const t = new FakeService();
    const big = Array.from({ length: 4 }, () => live());
    await recordsTransport(t, ctx, { encode: sized(() => SyncLimits.recordChars) }).push(big);
    expect(postedSizes(t).map((batch) => batch.length)).toEqual([2, 2]);
  });

  it("reports a real record over 1048576 characters as too large", async () => {
    const s = new FakeService();
    let seed = 3;
    const rnd = () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % 100000) / 7;
    const points = Array.from({ length: 120000 }, (): [number, number, number] => [rnd(), rnd(), rnd() / 1e4]);
    const huge = live(note({ strokes: [{ color: "#000", size: 2, points }] }));
    const small = live();
    const result = await recordsTransport(s, ctx).push([huge, small]);
    expect(result.tooLarge).toEqual([huge.id]);
    expect(s.records.size).toBe(1);
  }, 30000);

  it("maps stale results of this push to note ids and ignores others", async () => {
    const s = new FakeService();
    const a = live();
    const b = live();
    s.hook = (c) => {
      if (c.method !== "POST") return undefined;
      const rids = (c.body as { records: SyncRecord[] }).records.map((r) => r.rid);
      return json(200, {
        results: [{ rid: rids[1], status: "stale" }, { rid: "someone-else", status: "stale" }, { rid: rids[0], status: "ok" }, "junk"],
      });
    };
    expect(await recordsTransport(s, ctx).push([a, b])).toEqual({ stale: [b.id], tooLarge: [] });
  });

  it("raises on a failed batch after the earlier batches were sent", async () => {
    const s = new FakeService();
    let posts = 0;
    s.hook = (c) => (c.method === "POST" && ++posts === 2 ? json(413, { error: "Full" }) : undefined);
    const err = (await failure(recordsTransport(s, ctx).push(Array.from({ length: 30 }, () => live())))) as SyncStatusError;
    expect([err.status, err.message]).toEqual([413, "Full"]);
    expect(s.records.size).toBe(25);
  });

  it("pages with the cursor, percent-encoded, and follows more", async () => {
    const s = new FakeService();
    await recordsTransport(s, ctx).push(Array.from({ length: 60 }, () => live()));
    const t = recordsTransport(s, ctx);
    const first = await t.pull("0");
    expect([first.records.length, first.more, first.cursor]).toEqual([50, true, "50"]);
    const second = await t.pull(first.cursor);
    expect([second.records.length, second.more, second.cursor]).toEqual([10, false, "60"]);
    await failure(t.pull("a b/é"));
    expect(s.calls.at(-1)?.path).toBe("/api/records/paper-wick?since=a%20b%2F%C3%A9&limit=50");
  });

  it("skips records that do not decode and raises a vault reset for one of another vault", async () => {
    const s = new FakeService();
    const good = await encodeRecord(ctx, live());
    const foreignKey = await encodeRecord(context({ key: new Uint8Array(32).fill(5) }), live());
    const mismatch = await handRecord(ctx, { v: 1, id: "a", updatedAt: 1, deleted: true }, { ridOf: "b" });
    s.hook = () => json(200, { records: [good, foreignKey, mismatch, null, 7], next: "9", more: 0 });
    const page = await recordsTransport(s, ctx).pull("0");
    expect([page.records.length, page.skipped, page.more, page.cursor]).toEqual([1, 4, false, "9"]);

    const otherVault = await encodeRecord(context({ vaultId: "v2" }), live());
    s.hook = () => json(200, { records: [good, otherVault], next: 3, more: false });
    expect(await failure(recordsTransport(s, ctx).pull("0"))).toBeInstanceOf(VaultResetError);
  });

  const garbage: [string, unknown][] = [
    ["not JSON", "<html>"],
    ["an array", []],
    ["records not a list", { records: {}, next: "1", more: false }],
    ["no cursor", { records: [], more: false }],
    ["an object as cursor", { records: [], next: {}, more: false }],
    ["an empty cursor", { records: [], next: "", more: false }],
  ];
  it.each(garbage)("refuses a pull answer that is %s", async (_name, body) => {
    const s = new FakeService();
    s.hook = () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status: 200 });
    expect(await failure(recordsTransport(s, ctx).pull("0"))).toBeInstanceOf(BadAnswerError);
  });

  it("refuses a push answer without results, so nothing counts as sent", async () => {
    const s = new FakeService();
    s.hook = (c) => (c.method === "POST" ? json(200, { results: "ok" }) : undefined);
    expect(await failure(recordsTransport(s, ctx).push([live()]))).toBeInstanceOf(BadAnswerError);
  });

  it("learns from ordinary answers whether the service can wait, and asks it to only then", async () => {
    const s = new FakeService();
    const t = await detectTransport(s, ctx);
    expect(t.live).toBe(false);
    s.live = true;
    expect((await detectTransport(s, ctx)).live).toBe(true);
    const r = recordsTransport(s, ctx);
    await r.push([live()]);
    expect(r.live).toBe(true);
    await r.pull("0", { wait: 99 });
    expect(s.calls.at(-1)?.path).toBe("/api/records/paper-wick?since=0&limit=50&wait=60");
    // A service that stops saying so is no longer trusted to wait.
    s.live = false;
    await r.pull("0");
    expect(r.live).toBe(false);
  });

  it("turns 409 into a vault reset", async () => {
    const s = new FakeService();
    s.vaultId = "v2";
    expect(await failure(recordsTransport(s, ctx).push([live()]))).toBeInstanceOf(VaultResetError);
  });
});

describe("blob transport", () => {
  const day = 24 * 60 * 60 * 1000;
  const now = 1800000000000;

  it("round trips notes and tombstones, dropping tombstones older than 30 days", async () => {
    const s = new FakeService();
    const t = blobTransport(s, ctx);
    const n = note({ tags: ["x"] });
    const tomb = (id: string, age: number): SyncItem => ({ id, updatedAt: now - age, deleted: true });
    await t.push([live(n), tomb("old", 31 * day), tomb("young", 29 * day), { id: "__proto__", updatedAt: now, deleted: true }], now);
    const blob = s.settings as Record<string, unknown>;
    expect(Object.keys(blob)).toEqual(["v", "vid", "iv", "ct"]);
    const items = await t.read();
    expect([...items.keys()].sort()).toEqual([n.id, "__proto__", "young"].sort());
    expect(items.get(n.id)?.note?.tags).toEqual(["x"]);
    const pulled = await t.pull();
    expect([pulled.cursor, pulled.more, pulled.skipped, pulled.records.length]).toEqual(["blob", false, 0, 3]);
  });

  it("keeps a newer blob entry and reports the older push as stale; equal times replace", async () => {
    const s = new FakeService();
    const t = blobTransport(s, ctx);
    const n = note({ updatedAt: 100, html: "<p>first</p>" });
    await t.push([live(n)], now);
    const older = { ...n, updatedAt: 99, html: "<p>older</p>" };
    expect(await t.push([live(older)], now)).toEqual({ stale: [n.id], tooLarge: [] });
    expect((await t.read()).get(n.id)?.note?.html).toBe("<p>first</p>");
    const same = { ...n, html: "<p>same time</p>" };
    expect(await t.push([live(same)], now)).toEqual({ stale: [], tooLarge: [] });
    expect((await t.read()).get(n.id)?.note?.html).toBe("<p>same time</p>");
  });

  it("refuses to send a blob over 16384 bytes", async () => {
    const s = new FakeService();
    let seed = 11;
    const noisy = Array.from({ length: 20000 }, () =>
      String.fromCharCode(65 + ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % 26)),
    ).join("");
    const err = await failure(blobTransport(s, ctx).push([live(note({ html: `<p>${noisy}</p>` }))], now));
    expect(err).toBeInstanceOf(BlobTooLargeError);
    expect((err as Error).message).toBe("blob");
    expect(s.count("PUT", "/api/settings/")).toBe(0);
  });

  it("raises a vault reset for a blob of another vault, and never writes over a blob it cannot read", async () => {
    const s = new FakeService();
    const t = blobTransport(s, ctx);
    await blobTransport(s, context({ vaultId: "v2" })).push([live()], now);
    expect(await failure(t.read())).toBeInstanceOf(VaultResetError);
    s.settings = null;
    expect((await t.read()).size).toBe(0);
    const otherKey = context({ key: new Uint8Array(32).fill(9) });
    await blobTransport(s, otherKey).push([live()], now);
    const sealedElsewhere = s.settings;
    for (const data of [5, "x", { v: 1, vid: "v1", iv: "AAAA", ct: "AAAA" }, { v: 1, vid: "v1" }, sealedElsewhere]) {
      s.settings = data;
      expect(await failure(t.read())).toBeInstanceOf(UnreadableBlobError);
      expect(await failure(t.push([live()], now))).toBeInstanceOf(UnreadableBlobError);
      expect(s.settings).toBe(data);
    }
  });

  it("drops blob entries whose note is rejected or carries another id", async () => {
    const s = new FakeService();
    const t = blobTransport(s, ctx);
    await t.push([live(note({ id: "keep" }))], now);
    // Rebuild the blob by hand around bad entries.
    const bad = blobTransport(s, ctx);
    const items = await bad.read();
    expect(items.has("keep")).toBe(true);
    s.settings = null;
    const sealed = await import("./records");
    const { iv, ct } = await sealed.seal(
      ctx,
      sealed.deflateJson(
        {
          v: 1,
          records: {
            a: { updatedAt: 1, deleted: false, note: { id: "b" } },
            c: { updatedAt: 1, deleted: false, note: {} },
            d: { updatedAt: "x" },
            keep: { updatedAt: 2, deleted: false, note: note({ id: "keep" }) },
          },
        },
        9,
      ),
      sealed.utf8("u1|paper-wick|pw-blob-v1"),
    );
    s.settings = { v: 1, vid: "v1", iv, ct };
    expect([...(await t.read()).keys()]).toEqual(["keep"]);
    expect((await t.read()).get("keep")?.note?.updatedAt).toBe(2);
    // What this program cannot use goes back untouched when it writes the blob; an entry it sends replaces one.
    await t.push([live(note({ id: "c" }))], now);
    const opened = await sealed.open(
      ctx,
      (s.settings as { iv: string }).iv,
      (s.settings as { ct: string }).ct,
      sealed.utf8("u1|paper-wick|pw-blob-v1"),
    );
    const records = (sealed.inflateJson(opened!) as { records: Record<string, { note?: unknown }> }).records;
    expect(Object.keys(records).sort()).toEqual(["a", "c", "d", "keep"]);
    expect(records.a).toEqual({ updatedAt: 1, deleted: false, note: { id: "b" } });
    expect(records.d).toEqual({ updatedAt: "x" });
    expect((records.c!.note as { id: string }).id).toBe("c");
  });
});

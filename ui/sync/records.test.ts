import { deflateSync } from "fflate";
import { describe, expect, it, vi } from "vitest";
import {
  canonicalJson,
  canonicalNote,
  cyrb53,
  decodeRecord,
  encodeRecord,
  fromBase64url,
  noteHash,
  RecordError,
  recordId,
  recordSize,
  toBase64url,
  utf8,
  type SyncRecord,
} from "./records";
import { context, handRecord, inkNote, note } from "./test-support";

// Real cryptography on a shared two-core machine: give each case room.
vi.setConfig({ testTimeout: 30000 });

describe("change hash", () => {
  it("is cyrb53 in base 36", () => {
    expect(cyrb53("abc")).toBe("1a05pgwyywk");
    expect(cyrb53("")).toBe(cyrb53(""));
    expect(cyrb53("abd")).not.toBe(cyrb53("abc"));
  });

  const base = note({ id: "same", checklist: [{ id: "c", text: "t", done: false }] });
  const at = (x: number, p = 0.5) => ({ ...base, strokes: [{ color: "#000", size: 2, points: [[x, 5, p] as [number, number, number]] }] });
  const without = (key: string) => {
    const n: Record<string, unknown> = { ...base };
    delete n[key];
    return n;
  };
  const cases: [string, unknown, unknown, boolean][] = [
    ["x 10.121 and 10.124 (both 10.12)", at(10.121), at(10.124), true],
    ["x 10.124 and 10.125 (half rounds up)", at(10.124), at(10.125), false],
    ["x -10.125 and -10.12 (half rounds up)", at(-10.125), at(-10.12), true],
    ["pressure 0.5004 and 0.5", at(1, 0.5004), at(1, 0.5), true],
    ["pressure 0.5006 and 0.5", at(1, 0.5006), at(1, 0.5), false],
    ["fields outside the canonical form", { ...base, extra: "x", title: "t" }, base, true],
    ["pinned missing and false", without("pinned"), base, true],
    ["collapsed missing and false", without("collapsed"), base, true],
    ["a checklist item's done missing and false", { ...base, checklist: [{ id: "c", text: "t" }] }, base, true],
    ["extra fields on a checklist item", { ...base, checklist: [{ id: "c", text: "t", done: false, x: 1 }] }, base, true],
    ["extra fields on a stroke", { ...at(1), strokes: [{ ...at(1).strokes[0], w: 3 }] }, at(1), true],
    ["pinned true and false", { ...base, pinned: true }, base, false],
    ["updatedAt one apart", { ...base, updatedAt: base.updatedAt + 1 }, base, false],
    ["tags in another order", { ...base, tags: ["a", "b"] }, { ...base, tags: ["b", "a"] }, false],
  ];
  it.each(cases)("%s", (_name, a, b, same) => {
    expect(noteHash(a as never) === noteHash(b as never)).toBe(same);
  });

  it("rounds ink in the canonical form and keeps only its fields, in order", () => {
    const c = canonicalNote({ ...inkNote(1, 1), extra: 1 } as never);
    expect(Object.keys(c)).toEqual([
      "id",
      "html",
      "checklist",
      "strokes",
      "tags",
      "color",
      "pinned",
      "collapsed",
      "createdAt",
      "updatedAt",
    ]);
    const n = note({ strokes: [{ color: "#1", size: 3, points: [[1.005, -2.125, 0.0625]] }] });
    expect(canonicalNote(n).strokes[0]?.points[0]).toEqual([1, -2.12, 0.063]); // 1.005 * 100 is 100.49999999999999 in doubles
  });
});

describe("canonical JSON", () => {
  const cases: [string, string, string][] = [
    ["quote and backslash", 'a"b\\c', '"a\\"b\\\\c"'],
    ["short control escapes", "\b\t\n\f\r", '"\\b\\t\\n\\f\\r"'],
    ["other controls in lower-case hex", "\u0000\u0001\u001f", '"\\u0000\\u0001\\u001f"'],
    ["DEL, slash, U+2028 and non-ASCII as themselves", "\u007f/\u2028é€", '"\u007f/\u2028é€"'],
    ["a surrogate pair as itself", "😀", '"😀"'],
    ["a lone high surrogate", "a\ud83db", '"a\\ud83db"'],
    ["a lone low surrogate", "\ude00x", '"\\ude00x"'],
    ["a reversed pair", "\ude00\ud83d", '"\\ude00\\ud83d"'],
  ];
  it.each(cases)("strings: %s", (_name, input, out) => {
    expect(canonicalJson(input)).toBe(out);
  });

  const numbers: [number, string][] = [
    [0, "0"],
    [-0, "0"],
    [42, "42"],
    [1.5, "1.5"],
    [0.1 + 0.2, "0.30000000000000004"],
    [0.000001, "0.000001"],
    [0.0000001, "1e-7"],
    [1e20, "100000000000000000000"],
    [1e21, "1e+21"],
    [-1.5e-9, "-1.5e-9"],
    [NaN, "null"],
    [Infinity, "null"],
  ];
  it.each(numbers)("number %s", (input, out) => {
    expect(canonicalJson(input)).toBe(out);
  });

  it("writes a note compactly in field order", () => {
    const n = note({ id: "a", html: "<p>x</p>", tags: ["t"], createdAt: 1, updatedAt: 2, checklist: [{ id: "c", text: "y", done: true }] });
    expect(canonicalJson(canonicalNote(n))).toBe(
      '{"id":"a","html":"<p>x</p>","checklist":[{"id":"c","text":"y","done":true}],"strokes":[],"tags":["t"],"color":"sun","pinned":false,"collapsed":false,"createdAt":1,"updatedAt":2}',
    );
  });
});

describe("base64url", () => {
  it.each([0, 1, 2, 3, 4, 31, 32])("round trips %i bytes", (n) => {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + 250) & 255);
    const text = toBase64url(bytes);
    expect(text).not.toMatch(/[+/=]/);
    expect(fromBase64url(text)).toEqual(bytes);
    expect(fromBase64url(`${text}==`.slice(0, text.length + ((4 - (text.length % 4)) % 4)))).toEqual(bytes);
  });
  it.each(["a", "ab*c", "ab+c", "é"])("refuses %s", (text) => {
    expect(fromBase64url(text)).toBeNull();
  });
});

describe("records", () => {
  const ctx = context();

  it("gives a note one stable record id per key", async () => {
    const rid = await recordId(ctx, "n1");
    expect(rid).toMatch(/^[A-Za-z0-9_-]{24}$/);
    expect(await recordId(ctx, "n1")).toBe(rid);
    expect(await recordId(ctx, "n2")).not.toBe(rid);
    const other = context({ key: new Uint8Array(32).fill(9) });
    expect(await recordId(other, "n1")).not.toBe(rid);
  });

  it("round trips a note with ink, a checklist and odd text", async () => {
    const n = inkNote(3, 40, {
      html: "<p>caf\u00e9 😀</p>",
      tags: ["a", "b"],
      checklist: [{ id: "c1", text: "x\u0001", done: true }],
      pinned: true,
    });
    const record = await encodeRecord(ctx, { id: n.id, updatedAt: n.updatedAt, deleted: false, note: n });
    expect(Object.keys(record)).toEqual(["rid", "updatedAt", "vid", "iv", "ct"]);
    expect(record.vid).toBe("v1");
    expect(fromBase64url(record.iv)?.length).toBe(12);
    const item = await decodeRecord(ctx, record);
    expect(item.deleted).toBe(false);
    expect(noteHash(item.note!)).toBe(noteHash(n));
    expect(recordSize(record)).toBe(record.ct.length + record.iv.length + record.rid.length + record.vid.length + 64);

    const again = await encodeRecord(ctx, { id: n.id, updatedAt: n.updatedAt, deleted: false, note: n });
    expect(again.rid).toBe(record.rid);
    expect(again.iv).not.toBe(record.iv);
    expect(again.ct).not.toBe(record.ct);
  });

  it("encodes a deletion without its note and decodes a tombstone", async () => {
    const n = note();
    const record = await encodeRecord(ctx, { id: n.id, updatedAt: 99, deleted: true, note: n });
    expect(await decodeRecord(ctx, record)).toEqual({ id: n.id, updatedAt: 99, deleted: true });
  });

  it("takes updatedAt from the plaintext, not the note or the clear field", async () => {
    const n = note({ updatedAt: 5 });
    const record = await handRecord(ctx, { v: 1, id: n.id, updatedAt: 777, deleted: false, note: n });
    const item = await decodeRecord(ctx, { ...record, updatedAt: 1 });
    expect(item.updatedAt).toBe(777);
    expect(item.note?.updatedAt).toBe(777);
  });

  const n = note({ id: "target" });
  const good = { v: 1, id: "target", updatedAt: 10, deleted: false, note: n };
  const failures: [string, () => Promise<SyncRecord>, string][] = [
    ["another vault id", () => handRecord(ctx, good, { vid: "v2" }), "vault changed"],
    ["another user id in the associated data", () => handRecord(ctx, good, { adCtx: context({ userId: "u2" }) }), "could not decrypt"],
    ["another app id in the associated data", () => handRecord(ctx, good, { adCtx: context({ appId: "other" }) }), "could not decrypt"],
    [
      "another key",
      () =>
        handRecord(context({ key: new Uint8Array(32).fill(1) }), good, { ridOf: "target" }).then(async (r) => ({
          ...r,
          rid: await recordId(ctx, "target"),
        })),
      "could not decrypt",
    ],
    [
      "a tampered byte",
      async () => {
        const r = await handRecord(ctx, good);
        const bytes = fromBase64url(r.ct)!;
        bytes[5] = (bytes[5] ?? 0) ^ 1;
        return { ...r, ct: toBase64url(bytes) };
      },
      "could not decrypt",
    ],
    [
      "a record moved under another rid",
      async () => ({ ...(await handRecord(ctx, good)), rid: await recordId(ctx, "elsewhere") }),
      "could not decrypt",
    ],
    ["iv not base64url", async () => ({ ...(await handRecord(ctx, good)), iv: "!!" }), "could not decrypt"],
    ["not DEFLATE inside", () => handRecord(ctx, null, { ridOf: "target", raw: utf8("\xff\xfe not deflate") }), "could not decrypt"],
    ["bad JSON inside", () => handRecord(ctx, null, { ridOf: "target", raw: deflate("{not json") }), "could not decrypt"],
    ["version 2", () => handRecord(ctx, { ...good, v: 2 }), "bad record"],
    ["id not a string", () => handRecord(ctx, { ...good, id: 5 }, { ridOf: "target" }), "bad record"],
    ["updatedAt a string", () => handRecord(ctx, { ...good, updatedAt: "10" }), "bad record"],
    ["plaintext an array", () => handRecord(ctx, [good], { ridOf: "target" }), "bad record"],
    [
      "another note's id inside",
      () => handRecord(ctx, { ...good, id: "other", note: { ...n, id: "other" } }, { ridOf: "target" }),
      "record id mismatch",
    ],
    ["a rejected note", () => handRecord(ctx, { ...good, note: { html: "no id" } }), "bad note"],
    ["no note and not deleted", () => handRecord(ctx, { v: 1, id: "target", updatedAt: 10, deleted: false }), "bad note"],
    ["a note with another id", () => handRecord(ctx, { ...good, note: { ...n, id: "other" } }), "bad note"],
    ["not an object on the wire", async () => null as unknown as SyncRecord, "bad record"],
    ["no vid on the wire", async () => ({ ...(await handRecord(ctx, good)), vid: undefined }) as unknown as SyncRecord, "bad record"],
  ];
  it.each(failures)("fails on %s", async (_name, make, reason) => {
    const record = await make();
    const err = await decodeRecord(ctx, record).then(
      () => null,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(RecordError);
    expect((err as RecordError).message).toBe(reason);
  });

  it("survives mutated records: each decodes to the original or fails with a reason", async () => {
    const source = inkNote(2, 10, { html: "<p>mutate me</p>" });
    const record = await encodeRecord(ctx, { id: source.id, updatedAt: source.updatedAt, deleted: false, note: source });
    let seed = 12345;
    const rand = (n: number) => {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      return seed % n;
    };
    const fields = ["rid", "vid", "iv", "ct", "updatedAt"] as const;
    const junk: unknown[] = [null, 0, "", "x", [], {}, true, "A".repeat(5000)];
    for (let i = 0; i < 300; i++) {
      const mutated: Record<string, unknown> = { ...record };
      const field = fields[rand(fields.length)]!;
      const value = mutated[field];
      if (rand(3) === 0 || typeof value !== "string") {
        mutated[field] = junk[rand(junk.length)];
      } else {
        const pos = rand(value.length + 1);
        const alphabet = "ABCxyz019-_*";
        mutated[field] = rand(2)
          ? value.slice(0, pos) + alphabet.charAt(rand(alphabet.length)) + value.slice(pos + 1)
          : value.slice(0, pos);
      }
      try {
        const item = await decodeRecord(ctx, mutated as unknown as SyncRecord);
        expect(noteHash(item.note!)).toBe(noteHash(source));
      } catch (err) {
        expect(err).toBeInstanceOf(RecordError);
      }
    }
  });
});

function deflate(text: string): Uint8Array<ArrayBuffer> {
  return deflateSync(utf8(text)) as Uint8Array<ArrayBuffer>;
}

// Runs inside the program's board page (bundled by sync-steps.ts): the steps
// of sync's heavy work, each alternative interleaved round by round on the
// same input, with the engine as the program sets it (JIT off by default).
import { deflateSync, inflateSync } from "fflate";
import { b64urlEncode, b64urlEncodeInScript, fromBase64url, fromBase64urlInScript } from "../../ui/account/base64url";
import type { Note } from "../../ui/model";
import { argsJson } from "../../ui/shell/bridge";
import { freshState, stateJson, type SyncEntry } from "../../ui/sync/engine";
import { canonicalNote, decodeRecord, deflateRecord, encodeRecord, noteHash, type SyncContext } from "../../ui/sync/records";

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

/** A note with `strokes` strokes of 200 points. */
function inkNote(id: string, strokes: number, r: () => number): Note {
  return {
    id,
    html: "<p>ink</p>",
    checklist: [],
    strokes: Array.from({ length: strokes }, () => {
      let x = 20 + r() * 200;
      let y = 20 + r() * 150;
      return {
        color: "#1f2937",
        size: 4,
        points: Array.from({ length: 200 }, (): [number, number, number] => {
          x += (r() - 0.5) * 12;
          y += (r() - 0.5) * 12;
          return [x, y, 0.3 + r() * 0.6];
        }),
      };
    }),
    tags: ["work"],
    color: "sky",
    pinned: false,
    collapsed: false,
    createdAt: 1767225600000,
    updatedAt: 1767225600000,
  };
}

/** Each step's name and its time in each round, in the order they ran. */
export type Steps = [string, number[]][];

export async function run(rounds: number): Promise<{ steps: Steps; native: boolean; differ: string[] }> {
  const r = rng(7);
  const key = crypto.getRandomValues(new Uint8Array(32));
  const ctx: SyncContext = { userId: "u", appId: "paper-wick", vaultId: "v", key };
  const heavy = inkNote("heavy", 20, r);
  const batch = Array.from({ length: 250 }, (_, i) => inkNote(`n${i}`, i % 10 === 0 ? 3 : 0, r));
  const state = freshState();
  for (let i = 0; i < 5000; i++) {
    const entry: SyncEntry = {
      updatedAt: 1767225600000 + i,
      deleted: false,
      hash: "1a05pgwyywk",
      dirty: false,
      base: "1a05pgwyywk",
      baseAt: 1767225600000 + i,
    };
    state.entries.set(`note-${i}`, entry);
  }
  const plain = await deflateRecord({ v: 1, id: heavy.id, updatedAt: 1, deleted: false, note: canonicalNote(heavy) });
  const steps: Steps = [];
  const time = async (name: string, fn: () => unknown) => {
    const t = performance.now();
    await fn();
    const took = performance.now() - t;
    const step = steps.find(([n]) => n === name);
    if (step) step[1].push(took);
    else steps.push([name, [took]]);
  };
  let record = await encodeRecord(ctx, { id: heavy.id, updatedAt: 1, deleted: false, note: heavy });
  for (let round = 0; round < rounds; round++) {
    await time("encodeRecord, ink-heavy note (20 x 200 points)", async () => {
      record = await encodeRecord(ctx, { id: heavy.id, updatedAt: 1, deleted: false, note: heavy });
    });
    await time("decodeRecord, same", () => decodeRecord(ctx, record));
    await time("  canonicalNote", () => canonicalNote(heavy));
    await time("  noteHash", () => noteHash(heavy));
    await time("  JSON.stringify of the record plaintext", () => JSON.stringify({ v: 1, note: canonicalNote(heavy) }));
    await time("  deflate (stream)", () => deflateRecord({ v: 1, note: canonicalNote(heavy) }));
    const bytes = new TextEncoder().encode(JSON.stringify({ v: 1, note: canonicalNote(heavy) }));
    await time("  deflate, fflate, of the same bytes", () => deflateSync(bytes, { level: 6 }));
    await time("  deflate, stream, of the same bytes", () =>
      new Response(new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate-raw"))).arrayBuffer(),
    );
    await time("  inflate, fflate", () => inflateSync(plain));
    await time("  inflate, stream", () =>
      new Response(new Blob([plain]).stream().pipeThrough(new DecompressionStream("deflate-raw"))).arrayBuffer(),
    );
    await time("  base64url encode, script loop", () => b64urlEncodeInScript(plain));
    await time("  base64url encode, b64urlEncode", () => b64urlEncode(plain));
    await time("  base64url decode, script loop", () => fromBase64urlInScript(record.ct));
    await time("  base64url decode, fromBase64url", () => fromBase64url(record.ct));
    await time("state: stateJson of 5000 entries", () => stateJson(state));
    const text = stateJson(state);
    await time("state: localStorage.setItem of it", () => localStorage.setItem("paperwick.bench.state", text));
    await time("save_notes args: argsJson of 250 notes", () => argsJson({ notes: batch }));
    await time("save_notes args: as written before, with a replacer for every value", () =>
      JSON.stringify({ notes: batch }, (_key, value: unknown) => (typeof value === "string" ? value.replace(/x/g, "y") : value)),
    );
  }
  localStorage.removeItem("paperwick.bench.state");
  const native = typeof (Uint8Array.prototype as { toBase64?: unknown }).toBase64 === "function";
  // The engine's own base64 and the script's agree, on odd input too.
  const texts = [
    "",
    "-_8=",
    "-_8",
    "a",
    "ab+c",
    "ab/c",
    "a b",
    "abcde",
    "AB",
    "AB==",
    "AB=",
    "ABC=",
    "ABC==",
    "AAB",
    "AAF",
    "A===",
    "AA====",
    "\u00e9AAA",
  ];
  for (let n = 0; n < 40; n++) texts.push(b64urlEncodeInScript(crypto.getRandomValues(new Uint8Array(n))));
  const same = (a: Uint8Array | null, b: Uint8Array | null) => (a === null ? b === null : b !== null && a.join() === b.join());
  const differ = texts.filter((t) => !same(fromBase64url(t), fromBase64urlInScript(t)));
  for (let n = 0; n < 40; n++) {
    const bytes = crypto.getRandomValues(new Uint8Array(n));
    if (b64urlEncode(bytes) !== b64urlEncodeInScript(bytes)) differ.push(`encode of ${n} bytes`);
  }
  return { steps, native, differ };
}

// Runs inside the web view (bundled by deflate-webview.ts): raw DEFLATE of
// record plaintexts, fflate against the web view's own CompressionStream and
// DecompressionStream ("deflate-raw"), interleaved round by round.
import { deflateSync, inflateSync } from "fflate";

function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 0x100000000;
  };
}

/** Record plaintexts like a user's notes: text, and every 10th with 3 strokes of 200 points. */
function plaintexts(count: number): Uint8Array[] {
  const r = rng(7);
  const enc = new TextEncoder();
  return Array.from({ length: count }, (_, i) => {
    const strokes =
      i % 10 === 0
        ? Array.from({ length: 3 }, () => ({
            color: "#1f2937",
            size: 4,
            points: Array.from({ length: 200 }, () => [
              Math.round(r() * 30000) / 100,
              Math.round(r() * 20000) / 100,
              Math.round(r() * 1000) / 1000,
            ]),
          }))
        : [];
    const note = {
      id: `s${i}`,
      html: `<div><b>Meeting ${i}</b></div><ul><li>agenda item ${r().toFixed(4)}</li></ul><p>${"some words here ".repeat(8)}</p>`,
      checklist: [{ id: `c${i}`, text: `task ${i}`, done: false }],
      strokes,
      tags: ["work"],
      color: "sky",
      pinned: false,
      collapsed: false,
      createdAt: 1767225600000,
      updatedAt: 1767225600000 + i,
    };
    return enc.encode(JSON.stringify({ v: 1, id: note.id, updatedAt: note.updatedAt, deleted: false, note }));
  });
}

async function stream(bytes: Uint8Array, t: CompressionStream | DecompressionStream): Promise<Uint8Array> {
  return new Uint8Array(await new Response(new Blob([bytes as BlobPart]).stream().pipeThrough(t)).arrayBuffer());
}

export interface DeflateRun {
  count: number;
  rounds: { fflateDeflate: number; streamDeflate: number; fflateInflate: number; streamInflate: number }[];
  sameBytesBack: boolean;
  longestFflateMs: number;
}

export async function run(count: number, rounds: number): Promise<DeflateRun> {
  const plain = plaintexts(count);
  const packed = plain.map((p) => deflateSync(p, { level: 6 }));
  const out: DeflateRun["rounds"] = [];
  let longest = 0;
  for (let round = 0; round < rounds; round++) {
    let t = performance.now();
    for (const p of plain) {
      const s = performance.now();
      deflateSync(p, { level: 6 });
      longest = Math.max(longest, performance.now() - s);
    }
    const fflateDeflate = performance.now() - t;
    t = performance.now();
    for (const p of plain) await stream(p, new CompressionStream("deflate-raw"));
    const streamDeflate = performance.now() - t;
    t = performance.now();
    for (const p of packed) inflateSync(p);
    const fflateInflate = performance.now() - t;
    t = performance.now();
    for (const p of packed) await stream(p, new DecompressionStream("deflate-raw"));
    const streamInflate = performance.now() - t;
    out.push({ fflateDeflate, streamDeflate, fflateInflate, streamInflate });
  }
  // Each reads the other's output.
  const a = await stream(packed[0]!, new DecompressionStream("deflate-raw"));
  const b = inflateSync(await stream(plain[0]!, new CompressionStream("deflate-raw")));
  const same = (x: Uint8Array, y: Uint8Array) => x.length === y.length && x.every((v, i) => v === y[i]);
  return { count, rounds: out, sameBytesBack: same(a, plain[0]!) && same(b, plain[0]!), longestFflateMs: longest };
}

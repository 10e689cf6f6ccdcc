import { describe, expect, it } from "vitest";
import { deflateSync, zipSync } from "fflate";
import { crc32, readZip, ZipError } from "./zip";

const enc = new TextEncoder();

describe("readZip", () => {
  const bytes = zipSync({
    a: [new Uint8Array(3000), { level: 6 }],
    b: [enc.encode("hello"), { level: 0 }],
  });

  it("lets the entries inflate to the bound exactly, and not one byte more", () => {
    expect(readZip(bytes, { maxInflated: 3005 }).map((e) => [e.name, e.data.length])).toEqual([
      ["a", 3000],
      ["b", 5],
    ]);
    expect(() => readZip(bytes, { maxInflated: 3004 })).toThrow(ZipError);
  });

  it("checks but drops the entries it is not asked to keep", () => {
    const entries = readZip(bytes, { maxInflated: 1 << 20, keep: (n) => n === "b" });
    expect(entries.map((e) => e.data.length)).toEqual([0, 5]);
    expect(new TextDecoder().decode(entries[1]!.data)).toBe("hello");
  });

  it("stops inflating an entry once it passes its recorded size", () => {
    // One entry recorded as 10 bytes whose data inflates to 8 MiB.
    const big = deflateSync(new Uint8Array(8 << 20), { level: 9 });
    const name = enc.encode("x");
    const local = new Uint8Array(30 + name.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(8, 8, true);
    lv.setUint32(18, big.length, true);
    lv.setUint32(22, 10, true);
    lv.setUint16(26, name.length, true);
    local.set(name, 30);
    const central = new Uint8Array(46 + name.length);
    const cv = new DataView(central.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(10, 8, true);
    cv.setUint32(20, big.length, true);
    cv.setUint32(24, 10, true);
    cv.setUint16(28, name.length, true);
    central.set(name, 46);
    const endRec = new Uint8Array(22);
    const ev = new DataView(endRec.buffer);
    ev.setUint32(0, 0x06054b50, true);
    ev.setUint16(8, 1, true);
    ev.setUint16(10, 1, true);
    ev.setUint32(12, central.length, true);
    ev.setUint32(16, local.length + big.length, true);
    const file = new Uint8Array([...local, ...big, ...central, ...endRec]);
    expect(() => readZip(file, { maxInflated: 1 << 30 })).toThrow(/more data than its recorded size/);
  });

  it("computes the ZIP CRC-32, also in pieces", () => {
    const data = enc.encode("The quick brown fox jumps over the lazy dog");
    expect(crc32(data)).toBe(0x414fa339);
    expect(crc32(data.subarray(10), crc32(data.subarray(0, 10)))).toBe(0x414fa339);
  });
});

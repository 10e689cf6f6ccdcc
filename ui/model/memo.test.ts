import { expect, test } from "vitest";
import { Memo, clearMemos } from "./memo";

test("an entry limit drops the oldest entries first", () => {
  const m = new Memo(3, 1000);
  for (const k of ["a", "b", "c", "d"]) m.set(k, k.toUpperCase());
  expect(m.size).toBe(3);
  expect(m.get("a")).toBeUndefined();
  expect(m.get("d")).toBe("D");
});

test("a character limit drops the oldest entries; one oversized entry is not kept", () => {
  const m = new Memo(100, 80); // an entry may take at most 10 characters
  m.set("k1", "xxxx"); // 6 characters each
  for (let i = 2; i <= 13; i++) m.set("k" + i, "x".repeat(6 - String(i).length));
  expect(m.get("k1")).toBeUndefined();
  expect(m.get("k13")).toBeDefined();
  m.set("big", "x".repeat(8)); // 11 characters: too large to keep
  expect(m.get("big")).toBeUndefined();
  expect(m.get("k13")).toBeDefined();
});

test("replacing a value does not count its old size twice", () => {
  const r = new Memo(100, 40);
  for (let i = 0; i < 50; i++) r.set("k", String(i % 10));
  r.set("o", "v");
  expect(r.get("k")).toBe("9");
  expect(r.get("o")).toBe("v");
  clearMemos();
  expect(r.size).toBe(0);
});

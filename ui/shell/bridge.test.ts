import { gzipSync } from "node:zlib";
import { describe, expect, it, vi } from "vitest";
import { argsJson, GZIP_JSON, invoke } from "./bridge";

describe("argsJson", () => {
  it.each([
    ["a lone high half", "a\ud83db", "a\ufffdb"],
    ["a lone low half", "a\ude00b", "a\ufffdb"],
    ["a high half at the end", "note \ud83d", "note \ufffd"],
    ["two high halves in a row", "\ud83d\ud83d\ude00", "\ufffd\ud83d\ude00"],
    ["a whole emoji stays", "ok \ud83d\ude00", "ok \ud83d\ude00"],
  ])("%s", (_name, text, expected) => {
    const json = argsJson({ note: { id: "n", html: text, tags: [text] } });
    expect(json).not.toMatch(/\\ud[89a-f]/);
    expect(JSON.parse(json)).toEqual({ note: { id: "n", html: expected, tags: [expected] } });
  });

  it("keeps a backslash followed by the letters of an escape, beside a lone half or not", () => {
    for (const text of ["C:\\ud83d", "C:\\ud83d \ud83d"]) {
      expect(JSON.parse(argsJson({ text }))).toEqual({ text: text.replace("\ud83d", "\ufffd") });
    }
  });
});

describe("invoke answers", () => {
  const value = { notes: [{ id: "n1", html: "<p>Grüße 🙂 ".repeat(5000) + "</p>" }], n: 2 };
  const text = JSON.stringify(value);

  it.each([
    ["plain JSON", () => new Response(text, { headers: { "content-type": "application/json" } })],
    ["JSON compressed by the host", () => new Response(gzipSync(text), { headers: { "content-type": GZIP_JSON } })],
  ])("%s reads as the value", async (_name, answer) => {
    vi.stubGlobal(
      "fetch",
      vi.fn(async () => answer()),
    );
    try {
      expect(await invoke("list_notes")).toEqual(value);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

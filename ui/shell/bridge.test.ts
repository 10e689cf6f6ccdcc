import { describe, expect, it } from "vitest";
import { argsJson } from "./bridge";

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
});

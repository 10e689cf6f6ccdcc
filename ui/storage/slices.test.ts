import { beforeEach, describe, expect, it, vi } from "vitest";

const host = vi.hoisted(() => ({ answer: null as unknown }));
vi.mock("../shell/bridge", () => ({
  hasHost: () => true,
  invoke: async () => host.answer,
  listen: () => () => {},
  monitors: { available: async () => [], primary: async () => null },
}));

import { normalizeNote } from "../model";
import { listNotesInSlices } from "./slices";

const enc = new TextEncoder();
/** Pieces joined the way the host sends them: each followed by a NUL byte. */
const raw = (...pieces: string[]) => enc.encode(pieces.map((p) => `${p}\0`).join("")).buffer;

beforeEach(() => {
  host.answer = null;
});

describe("the note list read in slices", () => {
  it("gives the stored notes in order, as normalisation makes them, leaving out elements that are not notes", async () => {
    const pieces = [
      '{\n  "id": "a",\n  "html": "<p>caf\u00e9 \\u0000 \ud83d\ude00</p>",\n  "pinned": 1,\n  "createdAt": 1,\n  "updatedAt": 2\n}',
      "7",
      '{"html": "no id"}',
      '{"id": "b", "tags": ["x"], "createdAt": 3, "updatedAt": 5}',
    ];
    host.answer = raw(...pieces);
    const notes = await listNotesInSlices(async () => {});
    expect(notes.map((n) => n.id)).toEqual(["a", "b"]);
    expect(notes).toEqual(pieces.map((p) => normalizeNote(JSON.parse(p))).filter(Boolean));
    host.answer = new ArrayBuffer(0);
    expect(await listNotesInSlices(async () => {})).toEqual([]);
  });

  // A piece that cannot be read fails the whole list rather than dropping a
  // note that a caller would then take for deleted.
  it.each([
    ["a piece that is not JSON", raw('{"id": "a"}', '{"id": "b"')],
    ["an empty piece", raw('{"id": "a"}', "")],
    ["a list cut short (no closing NUL)", enc.encode('{"id": "a"}\0{"id": "b"}').buffer],
    ["an answer that is not bytes", [{ id: "a" }]],
  ])("fails on %s", async (_name, answer) => {
    host.answer = answer;
    await expect(listNotesInSlices(async () => {})).rejects.toThrow("The note list could not be read.");
  });
});

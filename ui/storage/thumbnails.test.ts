import { describe, expect, it, vi } from "vitest";
vi.mock("../shell/bridge", () => ({ invoke: vi.fn() }));
import type { CardNote } from "./cards";
import { MAX_THUMBNAILS_BY_ID, ThumbnailLoader } from "./thumbnails";

const card = (id: string, updatedAt = 1): CardNote => ({ id, updatedAt, inked: true }) as unknown as CardNote;

/**
 * A loader whose calls wait until the test answers them, and whose turn ends
 * when the test says so.
 */
function setup(limit?: number) {
  const calls: { ids: string[]; answer: (value: unknown) => void; fail: (err: unknown) => void }[] = [];
  const fetch = vi.fn(
    (ids: string[]) =>
      new Promise<unknown>((answer, fail) => {
        calls.push({ ids, answer, fail });
      }),
  );
  let pending: (() => void)[] = [];
  const endTurn = () => {
    const run = pending;
    pending = [];
    for (const fn of run) fn();
  };
  const loader = new ThumbnailLoader(fetch, (fn) => pending.push(fn), limit);
  return { loader, calls, fetch, endTurn };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the thumbnail loader", () => {
  it("joins the asks of one turn into one call, reads only the ids asked, and keeps each answer for its version", async () => {
    const { loader, calls, fetch, endTurn } = setup();
    const a = card("a");
    const got = Promise.all([loader.load(a), loader.load(card("b")), loader.load(a), loader.load(card("c")), loader.load(card("d"))]);
    expect(fetch).not.toHaveBeenCalled();
    endTurn();
    expect(calls.map((c) => c.ids)).toEqual([["a", "b", "c", "d"]]);
    calls[0]!.answer({ a: "A", b: "B", c: 7, x: "not asked" });
    // c's member is not text, d has none: both have no thumbnail.
    expect(await got).toEqual(["A", "B", "A", "", ""]);
    expect(loader.keptText(a)).toBe("A");
    expect(loader.keptText(card("x"))).toBeUndefined();

    // The same versions again: nothing asked.
    expect(await Promise.all([loader.load(card("a")), loader.load(card("d"))])).toEqual(["A", ""]);
    endTurn();
    expect(fetch).toHaveBeenCalledTimes(1);
    // A newer version of a note is asked for, and its answer replaces the old.
    expect(loader.keptText(card("a", 2))).toBeUndefined();
    const newer = loader.load(card("a", 2));
    endTurn();
    expect(calls[1]!.ids).toEqual(["a"]);
    calls[1]!.answer({ a: "A2" });
    expect(await newer).toBe("A2");
    expect(loader.keptText(card("a", 1))).toBeUndefined();
  });

  it("asks for at most the limit of ids a call", async () => {
    const { loader, calls, endTurn } = setup();
    const n = 2 * MAX_THUMBNAILS_BY_ID + 5;
    for (let i = 0; i < n; i++) void loader.load(card(`n${i}`));
    endTurn();
    expect(calls.map((c) => c.ids.length)).toEqual([MAX_THUMBNAILS_BY_ID, MAX_THUMBNAILS_BY_ID, 5]);
    expect(new Set(calls.flatMap((c) => c.ids)).size).toBe(n);
  });

  it.each([
    { what: "a failed call", end: (c: { fail: (e: unknown) => void }) => c.fail(new Error("gone")) },
    { what: "an answer that is no object", end: (c: { answer: (v: unknown) => void }) => c.answer(null) },
    { what: "a list for an answer", end: (c: { answer: (v: unknown) => void }) => c.answer(["A"]) },
    { what: "a text for an answer", end: (c: { answer: (v: unknown) => void }) => c.answer("A") },
  ])("$what fails those asks, keeps nothing, and only a later ask calls again", async ({ end }) => {
    const { loader, calls, endTurn } = setup();
    const first = loader.load(card("a"));
    endTurn();
    end(calls[0]! as never);
    await expect(first).rejects.toThrow();
    await settle();
    endTurn();
    expect(calls).toHaveLength(1);
    expect(loader.keptText(card("a"))).toBeUndefined();
    const again = loader.load(card("a"));
    endTurn();
    calls[1]!.answer({ a: "A" });
    expect(await again).toBe("A");
  });

  it("a call that throws at once fails its asks the same way", async () => {
    const loader = new ThumbnailLoader(
      () => {
        throw new Error("no host");
      },
      (fn) => fn(),
    );
    await expect(loader.load(card("a"))).rejects.toThrow("no host");
  });

  it("forgets changed notes: nothing kept, and an answer already on its way serves only its own asks", async () => {
    const { loader, calls, endTurn } = setup();
    const old = loader.load(card("a"));
    void loader.load(card("b"));
    endTurn();
    calls[0]!.answer({ a: "A-old", b: "B" });
    await old;
    loader.forget(["b"]);
    expect(loader.keptText(card("b"))).toBeUndefined();
    expect(loader.keptText(card("a"))).toBe("A-old");

    // a is asked for, then changes (same stamp) while the call is on its way.
    loader.forget(["a"]);
    const before = loader.load(card("a"));
    endTurn();
    loader.forget(["a"]);
    const after = loader.load(card("a"));
    endTurn();
    expect(calls.map((c) => c.ids)).toEqual([["a", "b"], ["a"], ["a"]]);
    calls[2]!.answer({ a: "A-new" });
    calls[1]!.answer({ a: "A-between" }); // the older call answers last
    expect(await before).toBe("A-between");
    expect(await after).toBe("A-new");
    expect(loader.keptText(card("a"))).toBe("A-new");
  });

  it("keeps a bounded set, the least recently used going first", async () => {
    const { loader, calls, endTurn } = setup(3);
    for (const id of ["a", "b", "c"]) void loader.load(card(id));
    endTurn();
    calls[0]!.answer({ a: "A", b: "B", c: "C" });
    await settle();
    await loader.load(card("a")); // used again
    void loader.load(card("d"));
    endTurn();
    calls[1]!.answer({ d: "D" });
    await settle();
    expect(["a", "b", "c", "d"].map((id) => loader.keptText(card(id)))).toEqual(["A", undefined, "C", "D"]);
  });

  it("tells when the first cards' thumbnails are drawn: those with one once shown, the rest once answered", async () => {
    const { loader, calls } = setup();
    const [a, b, c] = [card("a"), card("b"), card("c")];
    const plain = { id: "p", updatedAt: 1 } as unknown as CardNote;
    loader.prefetch([a, b, c, plain]);
    expect(calls.map((x) => x.ids)).toEqual([["a", "b", "c"]]);
    let done = false;
    void loader.whenShown([a, b, c, plain]).then(() => (done = true));
    calls[0]!.answer({ a: "A", c: "C" });
    await settle();
    loader.shown(a);
    await settle();
    expect(done).toBe(false);
    loader.shown(c);
    await settle();
    expect(done).toBe(true);
    // Drawn before it is waited for: settles at once.
    await expect(loader.whenShown([a])).resolves.toBeUndefined();
    // A failed call: settles, nothing drawn.
    const failing = setup();
    const waited = failing.loader.whenShown([card("z")]);
    failing.endTurn();
    failing.calls[0]!.fail(new Error("gone"));
    await expect(waited).resolves.toBeUndefined();
  });
});

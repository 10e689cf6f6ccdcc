import { describe, expect, it, vi } from "vitest";
import type { Note } from "../model";
import { buildExchangeFile, ExchangeFileError, MSG } from "./codec";
import type { ImportFile } from "./flow";
import { ImportQueue, READ_FALLBACK, saveBatches, type ImportDialog, type ImportQueueDeps } from "./queue";
import { sampleNote } from "./test-support";

const file = (name: string, ...ids: string[]): ImportFile => ({
  name,
  bytes: buildExchangeFile(ids.map((id, i) => sampleNote(i, { id }))),
});

/** A queue over an in-memory store, with every dialog recorded. */
function setup(stored: Note[] = []) {
  const store = [...stored];
  const shown: ImportDialog[] = [];
  const toasts: string[] = [];
  const deps: ImportQueueDeps = {
    listNotes: vi.fn(async () => [...store]),
    saveNotes: vi.fn(async (notes: Note[]) => {
      store.push(...notes);
    }),
    reload: vi.fn(),
    toast: (m) => toasts.push(m),
    onDialog: (d) => shown.push(d),
  };
  const queue = new ImportQueue(deps);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const now = () => {
    const d = queue.current;
    return d.kind === "none" ? "none" : `${d.kind}:${d.name}`;
  };
  return { queue, store, shown, toasts, deps, settle, now };
}

describe("ImportQueue", () => {
  it("shows one file at a time, in order, each after the one before is closed", async () => {
    const t = setup();
    t.queue.add([file("one.paperwick", "a"), file("two.paperwick", "b")]);
    await t.settle();
    expect(t.now()).toBe("preview:one.paperwick");
    t.queue.add([file("three.paperwick", "c")]);
    await t.settle();
    expect(t.now()).toBe("preview:one.paperwick");
    t.queue.close();
    await t.settle();
    expect(t.now()).toBe("preview:two.paperwick");
    t.queue.close();
    await t.settle();
    expect(t.now()).toBe("preview:three.paperwick");
    t.queue.close();
    await t.settle();
    expect(t.now()).toBe("none");
    // Idle again: a new file is shown straight away.
    t.queue.add([file("four.paperwick", "d")]);
    await t.settle();
    expect(t.now()).toBe("preview:four.paperwick");
    expect(t.store).toEqual([]);
  });

  it("shows refusals and failures in their turn, with the file's name", async () => {
    const t = setup();
    t.queue.add([{ name: "gone.paperwick", bytes: new Uint8Array(0) }]);
    t.queue.addFailure("", new ExchangeFileError(MSG.tooBig));
    t.queue.addFailure("", "no such file");
    await t.settle();
    expect(t.queue.current).toMatchObject({ kind: "error", name: "gone.paperwick", message: MSG.notOpenable });
    t.queue.close();
    await t.settle();
    expect(t.queue.current).toMatchObject({ kind: "error", name: "", message: MSG.tooBig });
    t.queue.close();
    await t.settle();
    expect(t.queue.current).toMatchObject({ kind: "error", name: "", message: READ_FALLBACK });
  });

  it("shows a failure to list the stored notes as an error, and goes on afterwards", async () => {
    const t = setup();
    t.deps.listNotes = vi.fn().mockRejectedValueOnce("host down").mockResolvedValue([]);
    t.queue.add([file("a.paperwick", "a"), file("b.paperwick", "b")]);
    await t.settle();
    expect(t.queue.current).toMatchObject({ kind: "error", name: "a.paperwick", message: READ_FALLBACK });
    t.queue.close();
    await t.settle();
    expect(t.now()).toBe("preview:b.paperwick");
  });

  it("offers to leave out the notes already here unchanged when the same file comes again", async () => {
    // The file holds n0, n1 and n2; n0 is stored as the file has it, n1 was
    // edited since, n2 is new.
    const t = setup([sampleNote(0), sampleNote(1, { html: "edited since" })]);
    const again = file("again.paperwick", "n0", "n1", "n2");
    t.queue.add([again, again]);
    await t.settle();
    expect(t.queue.current).toMatchObject({ plan: { count: 3, renamedCount: 2 }, fresh: { count: 2, renamedCount: 1 } });
    await t.queue.confirm(true);
    await t.settle();
    // n1 came as a copy beside the edited one; n2 as itself; n0 was left alone.
    expect(t.store.slice(2).map((n) => n.html)).toEqual([sampleNote(1).html, sampleNote(2).html]);
    expect(t.store.slice(2).map((n) => n.id === "n2")).toEqual([false, true]);
    expect(t.toasts).toEqual(["Imported 2 notes. 1 note already here was left as it is."]);

    // Copies are still made when asked for: every note of the file.
    expect(t.queue.current).toMatchObject({ fresh: { count: 1 } });
    await t.queue.confirm(false);
    expect(t.store).toHaveLength(7);
    expect(t.toasts[1]).toBe("Imported 3 notes.");

    // A file whose notes are not here has no such offer.
    t.queue.add([file("new.paperwick", "brand-new")]);
    await t.settle();
    expect(t.queue.current).toMatchObject({ fresh: null });
  });

  it("previews the plan, then on confirming re-plans against the notes stored now", async () => {
    const t = setup([sampleNote(9, { id: "x" })]);
    t.queue.add([file("f.paperwick", "x", "a", "b"), file("next.paperwick", "z")]);
    await t.settle();
    const preview = t.queue.current;
    expect(preview).toMatchObject({ kind: "preview", plan: { count: 3, renamedCount: 1 } });

    // Meanwhile another window stored a note with id "a".
    t.store.push(sampleNote(8, { id: "a" }));
    await t.queue.confirm();
    await t.settle();

    const saved = t.store.slice(2);
    expect(saved).toHaveLength(3);
    expect(saved.map((n) => n.id)).not.toContain("x");
    expect(saved.map((n) => n.id)).not.toContain("a");
    expect(saved[2]!.id).toBe("b");
    expect(saved.map((n) => n.html)).toEqual([0, 1, 2].map((i) => sampleNote(i).html));
    // The stored notes are left as they were.
    expect(t.store.slice(0, 2)).toEqual([sampleNote(9, { id: "x" }), sampleNote(8, { id: "a" })]);
    expect(t.deps.reload).toHaveBeenCalledTimes(1);
    expect(t.toasts).toEqual(["Imported 3 notes."]);
    expect(t.now()).toBe("preview:next.paperwick");

    await t.queue.confirm();
    expect(t.toasts).toEqual(["Imported 3 notes.", "Imported 1 note."]);
    expect(t.now()).toBe("none");
  });

  it.each([
    ["one batch fails whole", undefined, [], "No note was imported. The notes could not be saved: disk full"],
    ["batches saved before the failed one stay", 1, ["a"], "Only 1 note could be imported. The notes could not be saved: disk full"],
  ])("stops at a failed save (%s): the dialog stays open and says so, no toast", async (_name, limit, kept, failure) => {
    const t = setup();
    t.deps.batchTextLimit = limit;
    let calls = 0;
    t.deps.saveNotes = vi.fn(async (notes: Note[]) => {
      if (notes.some((n) => n.id === "b")) throw new Error("disk full");
      calls++;
      t.store.push(...notes);
    });
    t.queue.add([file("f.paperwick", "a", "b", "c"), file("later.paperwick", "z")]);
    await t.settle();
    await t.queue.confirm();
    await t.settle();
    expect(t.store.map((n) => n.id)).toEqual(kept);
    expect(calls).toBe(kept.length);
    expect(t.queue.current).toMatchObject({ kind: "preview", name: "f.paperwick", importing: false, failure });
    expect(t.deps.reload).toHaveBeenCalledTimes(kept.length > 0 ? 1 : 0);
    expect(t.toasts).toEqual([]);
    t.queue.close();
    await t.settle();
    expect(t.now()).toBe("preview:later.paperwick");
  });

  it("ignores a second confirm and any close while the notes are being saved", async () => {
    const t = setup();
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    t.deps.saveNotes = vi.fn(async (notes: Note[]) => {
      await gate;
      t.store.push(...notes);
    });
    t.queue.add([file("f.paperwick", "a"), file("g.paperwick", "b")]);
    await t.settle();
    const first = t.queue.confirm();
    await t.settle();
    expect(t.queue.current).toMatchObject({ kind: "preview", importing: true });
    void t.queue.confirm();
    t.queue.close();
    await t.settle();
    expect(t.now()).toBe("preview:f.paperwick");
    release();
    await first;
    await t.settle();
    expect(t.store.map((n) => n.id)).toEqual(["a"]);
    expect(t.now()).toBe("preview:g.paperwick");
  });

  it("does nothing on confirm when no preview is shown", async () => {
    const t = setup();
    t.queue.add([{ name: "bad", bytes: new Uint8Array([1, 2, 3]) }]);
    await t.settle();
    await t.queue.confirm();
    expect(t.deps.saveNotes).not.toHaveBeenCalled();
    expect(t.queue.current.kind).toBe("error");
  });
});

describe("saveBatches", () => {
  const n = (id: string, html = "") => sampleNote(0, { id, html });
  const size = (note: Note) => JSON.stringify(note).length + 1;
  it("keeps the order and splits only where the text would pass the limit", () => {
    const notes = [n("a"), n("b"), n("c", "x".repeat(500)), n("d")];
    expect(saveBatches(notes).map((b) => b.map((x) => x.id))).toEqual([["a", "b", "c", "d"]]);
    const limit = size(notes[0]!) + size(notes[1]!);
    expect(saveBatches(notes, limit).map((b) => b.map((x) => x.id))).toEqual([["a", "b"], ["c"], ["d"]]);
    expect(saveBatches([], limit)).toEqual([]);
  });
});

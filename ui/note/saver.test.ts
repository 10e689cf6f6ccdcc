import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { newNote, type Note } from "../model";
import { NoteSaver, RETRY_MS } from "./saver";

describe("NoteSaver", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(fail: () => string | null) {
    const stored: Note[] = [];
    const shown: (string | null)[] = [];
    let latest: Note | null = { ...newNote(), html: "typed" };
    const saver = new NoteSaver(
      async (note) => {
        const reason = fail();
        if (reason !== null) throw new Error(reason);
        stored.push(note);
      },
      () => latest,
      (f) => shown.push(f),
    );
    return { saver, stored, shown, setLatest: (n: Note | null) => (latest = n), latest: () => latest };
  }

  it("shows a failure, retries the newest state every few seconds, and clears once stored", async () => {
    let reason: string | null = "No space left on device";
    const t = setup(() => reason);
    t.saver.saveLater(t.latest()!);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.saver.unsaved).toBe(true);
    expect(t.shown).toEqual(["No space left on device"]);

    // Still failing: one more try after the pause, still shown once.
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(t.stored).toEqual([]);
    expect(t.shown).toEqual(["No space left on device"]);

    const newer = { ...t.latest()!, html: "typed more" };
    t.setLatest(newer);
    reason = null;
    await vi.advanceTimersByTimeAsync(RETRY_MS);
    expect(t.stored).toEqual([newer]);
    expect(t.saver.unsaved).toBe(false);
    expect(t.shown).toEqual(["No space left on device", null]);
    // Nothing more is retried once stored.
    await vi.advanceTimersByTimeAsync(RETRY_MS * 3);
    expect(t.stored).toHaveLength(1);
  });

  it("the next change tries again at once; only the newest save decides what is shown", async () => {
    let reason: string | null = "Permission denied";
    const t = setup(() => reason);
    await expect(t.saver.save(t.latest()!)).rejects.toThrow("Permission denied");
    reason = null;
    await t.saver.save(t.latest()!);
    expect(t.saver.unsaved).toBe(false);
    expect(t.shown).toEqual(["Permission denied", null]);
  });

  it("stops retrying when told to, or when there is nothing left to save", async () => {
    const calls = vi.fn(() => "Read-only file system");
    const t = setup(calls);
    t.saver.saveLater(t.latest()!);
    await vi.advanceTimersByTimeAsync(0);
    t.setLatest(null); // the note was deleted
    await vi.advanceTimersByTimeAsync(RETRY_MS * 2);
    expect(calls).toHaveBeenCalledTimes(1);

    const u = setup(calls);
    u.saver.saveLater(u.latest()!);
    await vi.advanceTimersByTimeAsync(0);
    u.saver.stop();
    await vi.advanceTimersByTimeAsync(RETRY_MS * 2);
    expect(calls).toHaveBeenCalledTimes(2);
  });
});

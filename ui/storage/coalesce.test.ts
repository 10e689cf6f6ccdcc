import { describe, expect, it } from "vitest";
import { coalesce } from "./coalesce";

/** A run that waits until released, recording when it started. */
function gatedRuns() {
  const started: number[] = [];
  const release: (() => void)[] = [];
  const run = () => {
    started.push(started.length);
    return new Promise<void>((ok) => release.push(ok));
  };
  return { started, release, run };
}

const tick = () => new Promise((ok) => setTimeout(ok, 0));

describe("coalesce", () => {
  it("answers every request made during a run with one further run", async () => {
    const g = gatedRuns();
    const request = coalesce(g.run);
    const first = request();
    const during = [request(), request(), request()];
    expect(g.started).toEqual([0]);
    expect(during[0]).toBe(during[2]);

    let firstDone = false;
    void first.then(() => (firstDone = true));
    g.release[0]!();
    await tick();
    expect(firstDone).toBe(true);
    expect(g.started).toEqual([0, 1]);

    let laterDone = false;
    void during[0]!.then(() => (laterDone = true));
    await tick();
    expect(laterDone).toBe(false);
    g.release[1]!();
    await Promise.all(during);
    expect(g.started).toEqual([0, 1]);
  });

  it("goes on after a failed run, and the failure reaches only its own requests", async () => {
    let calls = 0;
    const request = coalesce(async () => {
      calls++;
      if (calls === 1) throw new Error("unreadable");
    });
    const first = request();
    const second = request();
    await expect(first).rejects.toThrow("unreadable");
    await expect(second).resolves.toBeUndefined();
    await expect(request()).resolves.toBeUndefined();
    expect(calls).toBe(3);
  });

  it("starts at once when nothing runs", () => {
    const g = gatedRuns();
    const request = coalesce(g.run);
    void request();
    expect(g.started).toEqual([0]);
  });
});

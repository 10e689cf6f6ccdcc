// The ink thumbnail on the board's cards: drawn only for notes with strokes,
// never enlarged, scaled down to fit 200 by 70 with an 8 px margin.

import { afterAll, beforeAll, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness";
import { storedNote } from "../fixtures/notes";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const note = (id: string, html: string, strokes: unknown[]) => storedNote(id, { html, strokes, createdAt: 1000, updatedAt: 1000 });

// A line along y = 100 from x 0 to 400 (scaled by min(1, 200/408, 70/108)),
// and a short line at y 20 (drawn at full scale).
const wide = {
  color: "#1d2433",
  size: 4,
  points: [
    [0, 100, 0.5],
    [400, 100, 0.5],
  ],
};
const small = {
  color: "#d93a2b",
  size: 4,
  points: [
    [10, 20, 0.5],
    [100, 20, 0.5],
  ],
};

it("draws each card's strokes scaled to fit, and nothing for a note without ink", async () => {
  const p = await h.open({
    host: { list_notes: [note("a", "Wide", [wide]), note("b", "Small", [small]), note("c", "Plain", [])] },
  });
  const card = (title: string) => p.page.locator("article.card", { hasText: title });
  await card("Plain").waitFor();
  expect(await card("Plain").locator("canvas").count()).toBe(0);

  const probe = (title: string, x: number, y: number) =>
    card(title)
      .locator("canvas.ink-thumbnail")
      .evaluate(
        (c, [x, y]) => {
          const canvas = c as HTMLCanvasElement;
          const d = devicePixelRatio;
          const ctx = canvas.getContext("2d")!;
          return {
            buffer: [canvas.width, canvas.height, Math.round(200 * d), Math.round(70 * d)],
            alpha: ctx.getImageData(Math.round(x! * d), Math.round(y! * d), 1, 1).data[3]!,
          };
        },
        [x, y],
      );

  const s = Math.min(1, 200 / 408, 70 / 108);
  const w = await probe("Wide", 300 * s, 100 * s);
  expect(w.buffer.slice(0, 2)).toEqual(w.buffer.slice(2));
  expect(w.alpha).toBeGreaterThan(150);
  expect((await probe("Wide", 300 * s, 100 * s + 10)).alpha).toBe(0);

  expect((await probe("Small", 60, 20)).alpha).toBeGreaterThan(150);
  expect((await probe("Small", 60 * s, 20 * s)).alpha).toBe(0);
  expect(p.errors).toEqual([]);
  await p.close();
});

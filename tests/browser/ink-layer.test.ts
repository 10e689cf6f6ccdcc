// The ink layer inside the note window, driven with synthetic pointer events
// against a fake host: drawing with pressure, the eraser, undo and growth.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type OpenedPage } from "./harness";
import { storedNote } from "../fixtures/notes";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

type Pt = [number, number, number];
interface Stroke {
  color: string;
  size: number;
  points: Pt[];
}

function note(over: Record<string, unknown> = {}) {
  return storedNote("n1", { createdAt: 1000, updatedAt: 1000, ...over });
}

async function open(n: Record<string, unknown>): Promise<OpenedPage> {
  let stored = n;
  const p = await h.open({
    query: "?note=n1",
    viewport: { width: 320, height: 340 },
    host: {
      list_notes: () => [stored],
      save_note: (args: Record<string, unknown>) => {
        stored = args.note as Record<string, unknown>;
        return null;
      },
    },
  });
  // A note without ink has no layer until a tool is picked; its code loads then.
  await p.page.locator(".note-content").waitFor();
  if ((n as { strokes?: unknown[] }).strokes?.length) await p.page.locator("canvas.ink-layer").waitFor();
  return p;
}

interface Opts {
  pointerType?: string;
  buttons?: number;
}

/** Presses at the first point, moves through the rest and lifts, in layer coordinates. */
async function gesture(page: Page, points: Pt[], opts: Opts = {}, end: "pointerup" | "pointercancel" = "pointerup") {
  await page.locator("canvas.ink-layer").waitFor();
  return page.evaluate(
    ([points, opts, end]) => {
      const c = document.querySelector<HTMLCanvasElement>("canvas.ink-layer")!;
      const r = c.getBoundingClientRect();
      const fire = (type: string, [x, y, pressure]: number[], buttons: number) =>
        c.dispatchEvent(
          new PointerEvent(type, {
            bubbles: true,
            cancelable: true,
            composed: true,
            pointerId: 7,
            isPrimary: true,
            pointerType: opts.pointerType ?? "pen",
            pressure,
            buttons,
            clientX: r.left + x!,
            clientY: r.top + y!,
          }),
        );
      const held = opts.buttons ?? 1;
      fire("pointerdown", points[0]!, held);
      for (const p of points.slice(1)) fire("pointermove", p, held);
      fire(end, points[points.length - 1]!, 0);
    },
    [points, opts, end] as const,
  );
}

/** Alpha of the layer's pixel at a point in layer coordinates. */
const alphaAt = (page: Page, x: number, y: number) =>
  page.evaluate(
    ([x, y]) => {
      const c = document.querySelector<HTMLCanvasElement>("canvas.ink-layer")!;
      const d = devicePixelRatio;
      return c.getContext("2d")!.getImageData(Math.round(x! * d), Math.round(y! * d), 1, 1).data[3]!;
    },
    [x, y],
  );

/** Red channel of the layer's pixel at a point: high for light ink, low for the dark first ink. */
const redAt = (page: Page, x: number, y: number) =>
  page.evaluate(
    ([x, y]) => {
      const c = document.querySelector<HTMLCanvasElement>("canvas.ink-layer")!;
      const d = devicePixelRatio;
      return c.getContext("2d")!.getImageData(Math.round(x! * d), Math.round(y! * d), 1, 1).data[0]!;
    },
    [x, y],
  );

const strokesSaved = (p: OpenedPage) => p.callsTo("save_note").map((c) => (c.args.note as { strokes: Stroke[] }).strokes);
const tool = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

describe("drawing", () => {
  it("stores a pen stroke simplified, with pressure clamped and rounded", async () => {
    const p = await open(note());
    await tool(p.page, "Pen (draw or write by hand)").click();
    await gesture(p.page, [
      [20, 30, 0.4],
      [20.5, 30, 0.45], // closer than 1.2 px to the first: dropped
      [25.04, 30.06, 0.5333],
      [30, 35, 1.4],
    ]);
    await expect.poll(() => strokesSaved(p).length).toBe(1);
    expect(strokesSaved(p)[0]).toEqual([
      {
        color: "#1d2433",
        size: 4,
        points: [
          [20, 30, 0.4],
          [25, 30.1, 0.53],
          [30, 35, 1],
        ],
      },
    ]);
    await p.close();
  });

  it("showing the pen's options does not move the content: strokes stay under the pen", async () => {
    const p = await open(note());
    const top = (selector: string) => p.page.locator(selector).evaluate((el) => el.getBoundingClientRect().top);
    const before = await top(".note-content");
    await tool(p.page, "Pen (draw or write by hand)").click();
    await p.page.locator(".ink-options").waitFor();
    await p.page.locator("canvas.ink-layer").waitFor();
    expect(await top(".note-content")).toBe(before);
    const layer = await top("canvas.ink-layer");
    await tool(p.page, "Eraser (removes whole strokes)").click();
    expect(await top(".note-content")).toBe(before);
    expect(await top("canvas.ink-layer")).toBe(layer);
    await p.close();
  });

  it("a mouse tap stores one point at pressure 0.5 with the chosen colour and size", async () => {
    const p = await open(note());
    await tool(p.page, "Pen (draw or write by hand)").click();
    await p.page.getByRole("button", { name: "Pen size 8" }).click();
    await p.page.locator(".ink-options .ink-color").nth(1).click();
    await gesture(p.page, [[40, 50, 0]], { pointerType: "mouse" });
    await expect.poll(() => strokesSaved(p).length).toBe(1);
    expect(strokesSaved(p)[0]).toEqual([{ color: "#d93a2b", size: 8, points: [[40, 50, 0.5]] }]);
    // The dot is painted: the pixel under it is no longer transparent.
    expect(await alphaAt(p.page, 40, 50)).toBeGreaterThan(200);
    await p.close();
  });

  it("stores the first colour as itself on a slate note, painted light there and dark once the note is light", async () => {
    const p = await open(note({ color: "slate" }));
    await tool(p.page, "Pen (draw or write by hand)").click();
    await gesture(p.page, [
      [10, 10, 0.5],
      [60, 10, 0.5],
    ]);
    await expect.poll(() => strokesSaved(p).length).toBe(1);
    expect(strokesSaved(p)[0]![0]!.color).toBe("#1d2433");
    expect(await p.page.locator(".ink-options .ink-color").first().getAttribute("aria-pressed")).toBe("true");
    expect(await redAt(p.page, 35, 10)).toBeGreaterThan(200);
    await tool(p.page, "Colour").click();
    await tool(p.page, "Sunny").click();
    await expect.poll(() => strokesSaved(p).length).toBe(2);
    expect(strokesSaved(p)[1]![0]!.color).toBe("#1d2433");
    await expect.poll(() => redAt(p.page, 35, 10)).toBeLessThan(60);
    await p.close();
  });

  it("paints light ink stored by earlier versions dark on a light note", async () => {
    const p = await open(
      note({
        strokes: [
          {
            color: "#f4f6fb",
            size: 4,
            points: [
              [10, 10, 0.5],
              [60, 10, 0.5],
            ],
          },
        ],
      }),
    );
    await expect.poll(() => alphaAt(p.page, 35, 10)).toBeGreaterThan(200);
    expect(await redAt(p.page, 35, 10)).toBeLessThan(60);
    await p.close();
  });

  it("a cancelled pointer keeps what was drawn; off mode ignores the pointer", async () => {
    // Off mode: a note with ink shows it but lets the pointer through.
    const inked = await open(
      note({
        strokes: [
          {
            color: "#1d2433",
            size: 2,
            points: [
              [10, 40, 0.5],
              [90, 40, 0.5],
            ],
          },
        ],
      }),
    );
    await gesture(inked.page, [
      [10, 10, 0.5],
      [60, 10, 0.5],
    ]);
    await new Promise((ok) => setTimeout(ok, 200));
    expect(strokesSaved(inked)).toHaveLength(0);
    expect(await inked.page.locator("canvas.ink-layer").evaluate((c) => getComputedStyle(c).pointerEvents)).toBe("none");
    await inked.close();

    const p = await open(note());

    await tool(p.page, "Pen (draw or write by hand)").click();
    await gesture(
      p.page,
      [
        [10, 10, 0.5],
        [60, 10, 0.5],
      ],
      {},
      "pointercancel",
    );
    await expect.poll(() => strokesSaved(p).length).toBe(1);
    expect(strokesSaved(p)[0]![0]!.points).toEqual([
      [10, 10, 0.5],
      [60, 10, 0.5],
    ]);
    await p.close();
  });

  it("grows the content area when drawing near the bottom", async () => {
    const p = await open(note());
    await tool(p.page, "Pen (draw or write by hand)").click();
    await p.page.locator("canvas.ink-layer").waitFor();
    const height = await p.page.locator("canvas.ink-layer").evaluate((c) => c.clientHeight);
    const y = height - 30;
    await gesture(p.page, [
      [50, y - 5, 0.5],
      [50, y, 0.5],
    ]);
    await expect.poll(() => p.page.locator("canvas.ink-layer").evaluate((c) => c.clientHeight)).toBeGreaterThanOrEqual(Math.ceil(y + 120));
    const fit = await p.page
      .locator("canvas.ink-layer")
      .evaluate((c) => [(c as HTMLCanvasElement).height, Math.round(c.clientHeight * devicePixelRatio)]);
    expect(fit[0]).toBe(fit[1]);
    await p.close();
  });

  it("sizes the drawing buffer by the device pixel ratio", async () => {
    const p = await open(note({ strokes: [{ color: "#1d2433", size: 4, points: [[10, 10, 0.5]] }] }));
    const cdp = await p.context.newCDPSession(p.page);
    await cdp.send("Emulation.setDeviceMetricsOverride", { width: 320, height: 340, deviceScaleFactor: 2, mobile: false });
    await p.page.reload();
    const canvas = p.page.locator("canvas.ink-layer");
    await canvas.waitFor();
    await expect
      .poll(() =>
        canvas.evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height, c.clientWidth * 2, c.clientHeight * 2]),
      )
      .toSatisfy((v: number[]) => v[0] === Math.round(v[2]!) && v[1] === Math.round(v[3]!) && v[0]! > 2);
    await p.close();
  });

  it("keeps no ink layer on a note without ink until a tool is chosen, and gives it up when the ink is gone", async () => {
    const p = await open(note());
    const layers = () => p.page.locator("canvas.ink-layer").count();
    const size = () =>
      p.page.locator("canvas.ink-layer").evaluate((c) => [(c as HTMLCanvasElement).width, (c as HTMLCanvasElement).height, c.clientWidth]);
    expect(await layers()).toBe(0);

    await tool(p.page, "Pen (draw or write by hand)").click();
    await expect.poll(async () => (await size())[0]).toBeGreaterThan(100);
    await gesture(p.page, [
      [30, 30, 0.5],
      [80, 30, 0.5],
    ]);
    await expect.poll(() => strokesSaved(p).length).toBe(1);
    await tool(p.page, "Pen (draw or write by hand)").click(); // pen off: the stroke still shows
    expect((await size())[0]).toBeGreaterThan(100);
    expect(await alphaAt(p.page, 50, 30)).toBeGreaterThan(200);

    await tool(p.page, "Undo last ink change").click();
    await expect.poll(() => strokesSaved(p).at(-1)).toEqual([]);
    await expect.poll(layers).toBe(0);
    await p.close();
  });
});

describe("erasing and undo", () => {
  const a: Stroke = {
    color: "#1d2433",
    size: 2,
    points: [
      [10, 20, 0.5],
      [100, 20, 0.5],
    ],
  };
  const b: Stroke = { color: "#1b8a4b", size: 8, points: [[50, 120, 0.5]] };

  it("erases whole strokes, adds no step for a miss, and undoes", async () => {
    const p = await open(note({ strokes: [a, b] }));
    const undo = tool(p.page, "Undo last ink change");
    expect(await undo.isDisabled()).toBe(true);
    await tool(p.page, "Eraser (removes whole strokes)").click();

    await gesture(p.page, [
      [50, 60, 0.5],
      [50, 70, 0.5],
    ]); // touches nothing
    await new Promise((ok) => setTimeout(ok, 200));
    expect(strokesSaved(p)).toHaveLength(0);
    expect(await undo.isDisabled()).toBe(true);

    expect(await alphaAt(p.page, 30, 20)).toBeGreaterThan(200);
    await gesture(p.page, [
      [200, 29, 0.5],
      [55, 29, 0.5],
    ]); // within 8 + 1 of a's segment
    await expect.poll(() => strokesSaved(p)).toEqual([[b]]);
    expect(await undo.isDisabled()).toBe(false);
    expect(await alphaAt(p.page, 30, 20)).toBe(0);
    expect(await alphaAt(p.page, 50, 120)).toBeGreaterThan(200);

    await undo.click();
    await expect.poll(() => strokesSaved(p)).toEqual([[b], [a, b]]);
    expect(await undo.isDisabled()).toBe(true);
    expect(await alphaAt(p.page, 30, 20)).toBeGreaterThan(200);
    await p.close();
  });

  it("the pen's eraser button erases in pen mode instead of drawing", async () => {
    const p = await open(note({ strokes: [a, b] }));
    await tool(p.page, "Pen (draw or write by hand)").click();
    await gesture(
      p.page,
      [
        [60, 130, 0.5],
        [66, 136, 0.5],
      ],
      { buttons: 32 },
    ); // b is 16 px reach
    await expect.poll(() => strokesSaved(p)).toEqual([[a]]);
    await p.close();
  });

  it("keeps 50 undo steps", async () => {
    const p = await open(note());
    await tool(p.page, "Pen (draw or write by hand)").click();
    for (let i = 0; i < 51; i++) await gesture(p.page, [[10 + i * 4, 40, 0.5]], { pointerType: "mouse" });
    await expect.poll(() => strokesSaved(p).length).toBe(51);
    expect(strokesSaved(p)[50]).toHaveLength(51);
    const undo = tool(p.page, "Undo last ink change");
    for (let i = 0; i < 50; i++) await undo.click();
    expect(await undo.isDisabled()).toBe(true);
    await expect.poll(() => strokesSaved(p).length).toBe(101);
    expect(strokesSaved(p)[100]).toEqual([{ color: "#1d2433", size: 4, points: [[10, 40, 0.5]] }]);
    await p.close();
  });
});

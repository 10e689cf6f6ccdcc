import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { normalizeNote, type InkPoint, type InkStroke } from "../model";
import {
  drawStroke,
  INK_LIGHT_ON_DARK,
  eraseAt,
  inkContentHeight,
  inkPressure,
  inkWidth,
  roundHalfUp,
  simplifyStroke,
  strokeColor,
  strokeHit,
  thumbnailScale,
} from "./ink";

const stroke = (size: number, points: InkPoint[], color = "#1d2433"): InkStroke => ({ color, size, points });

describe("inkPressure", () => {
  it.each([
    [0.7, "pen", 0.7],
    [0, "pen", 0.5],
    [-0.2, "pen", 0.5],
    [0.01, "pen", 0.05],
    [1.4, "pen", 1],
    [NaN, "pen", 0.5],
    [Infinity, "pen", 0.5],
    [0.9, "mouse", 0.5],
    [0.9, "touch", 0.5],
  ])("raw %s from %s gives %s", (raw, type, want) => {
    expect(inkPressure(raw, type)).toBe(want);
  });
});

describe("inkWidth", () => {
  it.each([
    [4, 0.5, 4.7],
    [4, 1, 8],
    [8, 1, 16],
    [2, 0.05, 0.865],
    [1, 0.05, 0.6], // never thinner than 0.6
  ])("size %s at %s is %s px", (size, p, want) => {
    expect(inkWidth(size, p)).toBeCloseTo(want, 9);
  });
});

describe("strokeHit and eraseAt", () => {
  const line = stroke(8, [
    [0, 0, 0.5],
    [100, 0, 0.5],
  ]);
  const dot = stroke(8, [[0, 0, 0.5]]);
  it.each([
    ["line, 12 px above the middle", line, 50, 12, true],
    ["line, 12.1 px above the middle", line, 50, 12.1, false],
    ["line, beyond its end within reach", line, 111, 0, true],
    ["line, beyond its end out of reach", line, 112.5, 0, false],
    ["dot, within 16 px", dot, 16, 0, true],
    ["dot, 16.1 px away", dot, 0, 16.1, false],
    [
      "degenerate segment is measured to its end",
      stroke(4, [
        [5, 5, 0.5],
        [5, 5, 0.5],
      ]),
      5,
      15,
      true,
    ],
    ["stroke without points", stroke(8, []), 0, 0, false],
    ["malformed points", { color: "#000", size: 8, points: [[0, "x", 1]] } as unknown as InkStroke, 0, 0, false],
  ])("%s", (_name, s, x, y, want) => {
    expect(strokeHit(s, x, y, 8)).toBe(want);
  });

  it("keeps the strokes not hit, in order", () => {
    const a = stroke(2, [
      [0, 0, 0.5],
      [10, 0, 0.5],
    ]);
    const b = stroke(2, [[0, 100, 0.5]]);
    const c = stroke(2, [
      [50, 100, 0.5],
      [60, 100, 0.5],
    ]);
    expect(eraseAt([a, b, c], 2, 100)).toEqual([a, c]);
    expect(eraseAt([a, b, c], 500, 500)).toEqual([a, b, c]);
  });
});

describe("simplifyStroke", () => {
  it.each<[string, InkPoint[], InkPoint[]]>([
    [
      "two points stay as they are, unrounded",
      [
        [0.123, 0.456, 0.777],
        [0.5, 0.5, 0.5],
      ],
      [
        [0.123, 0.456, 0.777],
        [0.5, 0.5, 0.5],
      ],
    ],
    [
      "middle point 1 px from the first is dropped",
      [
        [0, 0, 0.5],
        [1, 0, 0.5],
        [5, 0, 0.5],
      ],
      [
        [0, 0, 0.5],
        [5, 0, 0.5],
      ],
    ],
    [
      "middle point exactly 1.2 px away is kept",
      [
        [0, 0, 0.5],
        [1.2, 0, 0.5],
        [5, 0, 0.5],
      ],
      [
        [0, 0, 0.5],
        [1.2, 0, 0.5],
        [5, 0, 0.5],
      ],
    ],
    [
      "last point is kept however close",
      [
        [0, 0, 0.5],
        [3, 0, 0.5],
        [3.1, 0, 0.5],
      ],
      [
        [0, 0, 0.5],
        [3, 0, 0.5],
        [3.1, 0, 0.5],
      ],
    ],
    [
      "distance counts from the last kept point",
      [
        [0, 0, 0.5],
        [0.7, 0, 0.5],
        [1.4, 0, 0.5],
        [2, 0, 0.5],
        [9, 9, 0.5],
      ],
      [
        [0, 0, 0.5],
        [1.4, 0, 0.5],
        [9, 9, 0.5],
      ],
    ],
    [
      "rounds halves up in decimal",
      [
        [1.15, 2.25, 0.125],
        [10, 10, 0.5],
        [-1.25, 3.04, 0.335],
      ],
      [
        [1.2, 2.3, 0.13],
        [10, 10, 0.5],
        [-1.2, 3, 0.34],
      ],
    ],
  ])("%s", (_name, input, want) => {
    expect(simplifyStroke(input)).toEqual(want);
  });

  it.each([
    [0.05, 1, 0.1],
    [1.005, 2, 1.01],
    [-0.05, 1, 0],
    [1e-7, 1, 0],
    [123.449, 1, 123.4],
  ])("roundHalfUp(%s, %s) = %s", (v, d, want) => {
    expect(roundHalfUp(v, d)).toBe(want);
  });
});

describe("inkContentHeight", () => {
  it.each<[string, InkStroke[], number]>([
    ["no strokes", [], 0],
    ["strokes without points", [stroke(4, [])], 0],
    [
      "size 4, lowest point at 200",
      [
        stroke(4, [
          [0, 10, 0.5],
          [5, 200, 0.5],
        ]),
      ],
      272,
    ],
    ["largest over all strokes, rounded up", [stroke(2, [[0, 10.2, 0.5]]), stroke(8, [[0, 50.5, 0.5]])], 131],
  ])("%s", (_name, strokes, want) => {
    expect(inkContentHeight(strokes)).toBe(want);
  });
});

describe("strokeColor", () => {
  it.each([
    ["#1d2433", "slate", "#f4f6fb"],
    ["#1d2433", "sun", "#1d2433"],
    ["#d93a2b", "slate", "#d93a2b"],
  ])("%s on %s draws %s", (chosen, note, want) => {
    expect(strokeColor(chosen, note)).toBe(want);
  });
});

describe("thumbnailScale", () => {
  it.each<[string, InkStroke[], number]>([
    [
      "reaching x 400 and y 100",
      [
        stroke(4, [
          [10, 10, 0.5],
          [400, 100, 0.5],
        ]),
      ],
      Math.min(1, 200 / 408, 70 / 108),
    ],
    ["within 100 by 30", [stroke(4, [[100, 30, 0.5]])], 1],
  ])("%s", (_name, strokes, want) => {
    expect(thumbnailScale(strokes, 200, 70)).toBeCloseTo(want, 12);
  });
});

// Records what drawStroke paints, as a list of shapes with their widths.
function recorder() {
  const ops: string[] = [];
  let path: string[] = [];
  const ctx = {
    strokeStyle: "",
    fillStyle: "",
    lineCap: "",
    lineJoin: "",
    lineWidth: 0,
    beginPath: () => (path = []),
    moveTo: (x: number, y: number) => path.push(`M${x},${y}`),
    lineTo: (x: number, y: number) => path.push(`L${x},${y}`),
    arc: (x: number, y: number, r: number) => path.push(`C${x},${y},r${r}`),
    stroke: () => ops.push(`stroke w${ctx.lineWidth} ${ctx.strokeStyle} ${path.join(" ")}`),
    fill: () => ops.push(`fill ${ctx.fillStyle} ${path.join(" ")}`),
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, ops, raw: ctx };
}

describe("drawStroke", () => {
  it.each<[string, [number, number, number][]]>([
    ["a single point", [[10, 20, 0.5]]],
    [
      "two points on one spot",
      [
        [10, 20, 0.5],
        [10, 20, 0.5],
      ],
    ],
    [
      "points on one spot with other pressures",
      [
        [10, 20, 0.5],
        [10, 20, 1],
        [10, 20, 0.2],
      ],
    ],
  ])("paints %s as a dot of the first point's width", (_name, points) => {
    const r = recorder();
    drawStroke(r.ctx, stroke(4, points, "#d93a2b"));
    expect(r.ops).toEqual([`fill #d93a2b C10,20,r${inkWidth(4, 0.5) / 2}`]);
    expect([r.raw.lineCap, r.raw.lineJoin]).toEqual(["round", "round"]);
  });

  it("gives each segment the width of its mean pressure, joining equal widths", () => {
    const r = recorder();
    drawStroke(
      r.ctx,
      stroke(4, [
        [0, 0, 0.5],
        [1, 0, 0.5],
        [2, 0, 0.5],
        [3, 0, 1],
        [4, 0, 1],
      ]),
    );
    const w = (p: number) => inkWidth(4, p);
    expect(r.ops).toEqual([
      `stroke w${w(0.5)} #1d2433 M0,0 L1,0 L2,0`,
      `stroke w${w(0.75)} #1d2433 M2,0 L3,0`,
      `stroke w${w(1)} #1d2433 M3,0 L4,0`,
    ]);
  });

  it.each<[string, string, boolean, string]>([
    ["near-black ink on a dark note is painted light", "#1d2433", true, INK_LIGHT_ON_DARK],
    ["short-form black too", "#000", true, INK_LIGHT_ON_DARK],
    ["coloured ink on a dark note keeps its colour", "#d93a2b", true, "#d93a2b"],
    ["near-black ink on a light note keeps its colour", "#1d2433", false, "#1d2433"],
    ["light ink stored on a dark note paints as the first ink on a light one", INK_LIGHT_ON_DARK, false, "#1d2433"],
    ["white too", "#fff", false, "#1d2433"],
    ["light ink on a dark note keeps its colour", INK_LIGHT_ON_DARK, true, INK_LIGHT_ON_DARK],
    ["coloured ink on a light note keeps its colour", "#1f6fd1", false, "#1f6fd1"],
    ["a colour in another form is left as it is", "rgb(0,0,0)", true, "rgb(0,0,0)"],
  ])("%s", (_name, color, dark, painted) => {
    const r = recorder();
    const s = stroke(
      4,
      [
        [0, 0, 0.5],
        [5, 0, 0.5],
      ],
      color,
    );
    drawStroke(r.ctx, s, dark);
    expect(r.raw.strokeStyle).toBe(painted);
    expect(s.color).toBe(color);
  });

  it.each<[string, unknown]>([
    ["no points", stroke(4, [])],
    ["points that are not triples", { color: "#000", size: 4, points: [[1, 2]] }],
    ["points not a list", { color: "#000", size: 4, points: "x" }],
    ["no size", { color: "#000", points: [[1, 2, 0.5]] }],
  ])("paints nothing for a stroke with %s", (_name, s) => {
    const r = recorder();
    drawStroke(r.ctx, s as InkStroke);
    expect(r.ops).toEqual([]);
  });
});

describe("which strokes are drawn", () => {
  // The host's card thumbnails read the same cases, so a card draws what its
  // note window draws.
  const { cases } = JSON.parse(
    readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../tests/fixtures/ink-strokes.json"), "utf8"),
  ) as { cases: { name: string; stroke: unknown; drawn: boolean; color?: string }[] };

  it.each(cases.map((c) => [c.name, c] as const))("%s", (_name, c) => {
    const { strokes } = normalizeNote({ id: "n", strokes: [c.stroke] })!;
    expect(strokes.map((s) => s.color)).toEqual(c.drawn ? [c.color] : []);
    const r = recorder();
    drawStroke(r.ctx, c.stroke as InkStroke);
    const points = c.drawn ? (c.stroke as InkStroke).points.length : 0;
    expect(r.ops).toHaveLength(points === 0 ? 0 : 1);
    if (points > 0) expect(r.ops[0]).toContain(` ${c.color} `);
  });
});

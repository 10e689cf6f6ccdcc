import { describe, expect, test } from "vitest";
import { cleanLayout, fitToWorkArea, overlapArea, windowsToReopen } from "./index";

describe("cleanLayout", () => {
  test.each([null, 3, "x", [], [{ x: 1, y: 1, w: 1, h: 1 }], true])("%j gives an empty layout", (value) => {
    expect(Object.keys(cleanLayout(value))).toEqual([]);
  });

  test("bad entries dropped, good ones rounded and reduced, order kept", () => {
    const layout = cleanLayout({
      b: { x: 10.5, y: -10.5, w: 300.4, h: 200.6, open: 1, extra: "x" },
      strY: { x: 1, y: "5", w: 10, h: 10 },
      zeroW: { x: 1, y: 1, w: 0, h: 10 },
      negH: { x: 1, y: 1, w: 10, h: -1 },
      noH: { x: 1, y: 1, w: 10 },
      nan: { x: NaN, y: 1, w: 10, h: 10 },
      inf: { x: 1, y: 1, w: Infinity, h: 10 },
      nullEntry: null,
      arr: [1, 2, 3, 4],
      a: { x: -0.4, y: 0, w: 0.3, h: 1, open: "false" },
      closed: { x: 0, y: 0, w: 5, h: 5, open: 0 },
    });
    expect(Object.keys(layout)).toEqual(["b", "a", "closed"]);
    expect(layout.b).toEqual({ x: 11, y: -10, w: 300, h: 201, open: true });
    expect(layout.a).toEqual({ x: 0, y: 0, w: 0, h: 1, open: true });
    expect(Object.is(layout.a!.x, -0)).toBe(false);
    expect(layout.closed!.open).toBe(false);
  });

  test("an id named __proto__ is an ordinary entry", () => {
    const layout = cleanLayout(JSON.parse('{"__proto__": {"x":1,"y":2,"w":3,"h":4,"open":true}}'));
    expect(Object.keys(layout)).toEqual(["__proto__"]);
    expect(windowsToReopen(layout, ["__proto__"])).toEqual(["__proto__"]);
    expect(JSON.parse(JSON.stringify(layout))).toEqual(JSON.parse('{"__proto__": {"x":1,"y":2,"w":3,"h":4,"open":true}}'));
  });
});

describe("overlapArea", () => {
  const r = (x: number, y: number, w: number, h: number) => ({ x, y, w, h });
  test.each([
    [r(0, 0, 10, 10), r(5, 5, 10, 10), 25],
    [r(0, 0, 10, 10), r(10, 0, 10, 10), 0],
    [r(0, 0, 10, 10), r(20, 20, 5, 5), 0],
    [r(0, 0, 100, 100), r(10, 10, 5, 5), 25],
    [r(0, 0, 10, 10), r(-5, 2, 10, 100), 40],
  ])("%j and %j overlap by %d", (a, b, area) => {
    expect(overlapArea(a, b)).toBe(area);
    expect(overlapArea(b, a)).toBe(area);
  });
});

describe("fitToWorkArea", () => {
  const primary = { x: 0, y: 0, w: 1920, h: 1040 };
  const right = { x: 1920, y: 0, w: 1280, h: 1024 };
  test.each([
    ["inside: unchanged", { x: 100, y: 100, w: 320, h: 340 }, [primary], { x: 100, y: 100, w: 320, h: 340 }],
    ["monitor gone: onto primary, pushed left", { x: 5000, y: 100, w: 320, h: 340 }, [primary], { x: 1600, y: 100, w: 320, h: 340 }],
    ["too wide: area width at its left edge", { x: 300, y: 0, w: 3000, h: 340 }, [primary], { x: 0, y: 0, w: 1920, h: 340 }],
    ["too small: minimum size", { x: 10, y: 10, w: 100, h: 20 }, [primary], { x: 10, y: 10, w: 220, h: 44 }],
    ["tiny area: area size", { x: 10, y: 10, w: 100, h: 20 }, [{ x: 0, y: 0, w: 200, h: 40 }], { x: 0, y: 0, w: 200, h: 40 }],
    ["equal overlap: first listed", { x: 1800, y: 0, w: 240, h: 100 }, [primary, right], { x: 1680, y: 0, w: 240, h: 100 }],
    ["equal overlap, other order", { x: 1800, y: 0, w: 240, h: 100 }, [right, primary], { x: 1920, y: 0, w: 240, h: 100 }],
    ["more overlap wins", { x: 1900, y: 10, w: 300, h: 100 }, [primary, right], { x: 1920, y: 10, w: 300, h: 100 }],
    ["above and left: moved in", { x: -500, y: -500, w: 320, h: 340 }, [right, primary], { x: 1920, y: 0, w: 320, h: 340 }],
    ["offset area", { x: 0, y: 0, w: 320, h: 340 }, [{ x: -1280, y: 200, w: 1280, h: 800 }], { x: -320, y: 200, w: 320, h: 340 }],
    ["no areas: as stored", { x: 5000, y: 5, w: 10, h: 10 }, [], { x: 5000, y: 5, w: 10, h: 10 }],
    [
      "only empty areas: as stored",
      { x: 5000, y: 5, w: 10, h: 10 },
      [
        { x: 0, y: 0, w: 0, h: 900 },
        { x: 0, y: 0, w: 900, h: -1 },
      ],
      { x: 5000, y: 5, w: 10, h: 10 },
    ],
    ["empty area skipped", { x: 5, y: 5, w: 300, h: 300 }, [{ x: 0, y: 0, w: 0, h: 0 }, right], { x: 1920, y: 5, w: 300, h: 300 }],
  ])("%s", (_name, rect, areas, expected) => {
    const fitted = fitToWorkArea(rect, areas);
    expect(fitted).toEqual(expected);
    expect(Object.keys(fitted)).toEqual(["x", "y", "w", "h"]);
  });

  test("open is not carried over", () => {
    expect(fitToWorkArea({ x: 1, y: 2, w: 300, h: 300, open: true } as never, [])).toEqual({
      x: 1,
      y: 2,
      w: 300,
      h: 300,
    });
  });
});

describe("windowsToReopen", () => {
  test("open entries of existing notes, in layout order", () => {
    const layout = cleanLayout({
      c: { x: 0, y: 0, w: 1, h: 1, open: true },
      gone: { x: 0, y: 0, w: 1, h: 1, open: true },
      a: { x: 0, y: 0, w: 1, h: 1, open: true },
      closed: { x: 0, y: 0, w: 1, h: 1, open: false },
    });
    expect(windowsToReopen(layout, ["a", "closed", "c"])).toEqual(["c", "a"]);
    expect(windowsToReopen(layout, new Set(["a"]))).toEqual(["a"]);
    expect(windowsToReopen(layout, [])).toEqual([]);
  });
});

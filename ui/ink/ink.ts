// Pure ink operations: pressure and width rules, painting one stroke, eraser
// hit tests, stroke simplification and the height a note needs for its ink.
//
// Strokes reach us from stored notes without any shape check, so every
// function here treats a malformed stroke (points that are not number
// triples, a size that is not a number) as having no usable points instead of
// throwing.

import { DEFAULT_INK_COLOR, isDrawableStroke, type InkPoint, type InkStroke } from "../model";

/** The ink colours of the toolbar, in order; the first is the default. */
export const INK_COLORS = [DEFAULT_INK_COLOR, "#d93a2b", "#1f6fd1", "#1b8a4b"] as const;
/** What the first ink colour draws as on a dark ("slate") note. */
export const INK_LIGHT_ON_DARK = "#f4f6fb";
/** The pen sizes of the toolbar, in order. */
export const PEN_SIZES = [2, 4, 8] as const;
export const DEFAULT_PEN_SIZE = 4;
/** Eraser radius used by `eraseAt`, CSS pixels. */
export const ERASER_RADIUS = 8;
/** Points closer than this to the last kept point are dropped on finish. */
export const SIMPLIFY_MIN_DISTANCE = 1.2;

export type InkMode = "off" | "pen" | "erase";

/** Effective pressure: only pens report it; anything unusable counts as 0.5. */
export function inkPressure(raw: number, pointerType: string): number {
  if (pointerType !== "pen" || !Number.isFinite(raw) || raw <= 0) return 0.5;
  return Math.min(1, Math.max(0.05, raw));
}

/** Line width in CSS pixels for a pen size at a pressure. */
export function inkWidth(size: number, pressure: number): number {
  return Math.max(0.6, size * (0.35 + pressure * 1.65));
}

/**
 * The stroke's points when the ink code can draw it, else an empty list. A
 * stroke with any bad point is skipped whole rather than drawn half.
 */
export function strokePoints(stroke: unknown): readonly InkPoint[] {
  return isDrawableStroke(stroke) ? stroke.points : [];
}

/**
 * Paints one stroke. A single point is a dot; otherwise every pair of
 * consecutive points is a segment whose width follows the mean pressure of its
 * ends. Runs of segments with the same width are stroked as one polyline:
 * with round caps and joins and an opaque colour that covers exactly the same
 * pixels as stroking each segment on its own, and it is far cheaper.
 */
export function drawStroke(ctx: CanvasRenderingContext2D, stroke: InkStroke, onDark = false): void {
  const pts = strokePoints(stroke);
  if (pts.length === 0) return;
  const color = paintColor(typeof stroke.color === "string" ? stroke.color : DEFAULT_INK_COLOR, onDark);
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  const first = pts[0]!;
  // A tap whose pointer came back to where it started is stored as several
  // points on one spot: canvases paint nothing for such a zero-length line, so
  // it is painted as the dot of a one-point stroke.
  if (pts.every((p) => p[0] === first[0] && p[1] === first[1])) {
    ctx.beginPath();
    ctx.arc(first[0], first[1], inkWidth(stroke.size, first[2]) / 2, 0, Math.PI * 2);
    ctx.fill();
    return;
  }
  let width = -1;
  for (let i = 1; i < pts.length; i++) {
    const a = pts[i - 1]!;
    const b = pts[i]!;
    const w = inkWidth(stroke.size, (a[2] + b[2]) / 2);
    if (w !== width) {
      if (width >= 0) ctx.stroke();
      width = w;
      ctx.lineWidth = w;
      ctx.beginPath();
      ctx.moveTo(a[0], a[1]);
    }
    ctx.lineTo(b[0], b[1]);
  }
  ctx.stroke();
}

function distToSegment(px: number, py: number, a: InkPoint, b: InkPoint): number {
  const dx = b[0] - a[0];
  const dy = b[1] - a[1];
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return Math.hypot(px - a[0], py - a[1]);
  const t = Math.min(1, Math.max(0, ((px - a[0]) * dx + (py - a[1]) * dy) / len2));
  return Math.hypot(px - (a[0] + t * dx), py - (a[1] + t * dy));
}

/** Whether an eraser of radius r at (x, y) touches the stroke. */
export function strokeHit(stroke: InkStroke, x: number, y: number, r: number): boolean {
  const pts = strokePoints(stroke);
  if (pts.length === 0) return false;
  if (pts.length === 1) {
    const p = pts[0]!;
    return Math.hypot(x - p[0], y - p[1]) <= r + stroke.size;
  }
  const reach = r + stroke.size / 2;
  for (let i = 1; i < pts.length; i++) {
    if (distToSegment(x, y, pts[i - 1]!, pts[i]!) <= reach) return true;
  }
  return false;
}

/** The strokes an eraser at (x, y) leaves, in the given order. */
export function eraseAt(strokes: readonly InkStroke[], x: number, y: number): InkStroke[] {
  return strokes.filter((s) => !strokeHit(s, x, y, ERASER_RADIUS));
}

/** Rounds to a number of decimals, halves towards positive infinity, in decimal. */
export function roundHalfUp(v: number, digits: number): number {
  if (!Number.isFinite(v)) return v;
  // Shift through the decimal text so that 1.15 rounds to 1.2, not 1.1.
  const [m, e] = String(v).split("e");
  const r = Math.round(Number(`${m}e${Number(e ?? 0) + digits}`));
  const [m2, e2] = String(r).split("e");
  const out = Number(`${m2}e${Number(e2 ?? 0) - digits}`);
  return out === 0 ? 0 : out;
}

/** The points to store for a finished stroke. */
export function simplifyStroke(points: readonly InkPoint[]): InkPoint[] {
  if (points.length < 3) return points.slice();
  const first = points[0]!;
  const kept: InkPoint[] = [first];
  let last = first;
  for (let i = 1; i < points.length - 1; i++) {
    const p = points[i]!;
    if (Math.hypot(p[0] - last[0], p[1] - last[1]) >= SIMPLIFY_MIN_DISTANCE) {
      kept.push(p);
      last = p;
    }
  }
  kept.push(points[points.length - 1]!);
  return kept.map((p) => [roundHalfUp(p[0], 1), roundHalfUp(p[1], 1), roundHalfUp(p[2], 2)]);
}

/** Height in CSS pixels the content area needs to show every stroke. */
export function inkContentHeight(strokes: readonly InkStroke[]): number {
  let bottom = 0;
  for (const s of strokes) {
    const pts = strokePoints(s);
    for (const p of pts) bottom = Math.max(bottom, p[1] + 2 * s.size);
  }
  return bottom > 0 ? Math.ceil(bottom + 64) : 0;
}

/** Relative luminance of a "#rgb" or "#rrggbb" colour (0 black to 1 white), or null for other forms. */
export function luminance(color: string): number | null {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(color);
  if (!m) return null;
  const hex = m[1]!.length === 3 ? [...m[1]!].map((c) => c + c).join("") : m[1]!;
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
}

/** Ink this dark or darker is lightened on a dark note. */
const DARK_INK = 0.08;
/** Ink this light or lighter is darkened on a light note. */
const LIGHT_INK = 0.75;

/**
 * The colour a stroke is painted with. Strokes are stored with the ink the
 * pen meant (the first ink colour is stored as itself on every note), and
 * painted to show on the note's colour: on a dark note near-black ink is
 * painted as the light ink; on a light note near-white ink (stored by earlier
 * versions for the first colour on a dark note) is painted as the first ink
 * colour. The stored colour is not changed.
 */
export function paintColor(color: string, onDark: boolean): string {
  const l = luminance(color);
  if (l === null) return color;
  if (onDark) return l <= DARK_INK ? INK_LIGHT_ON_DARK : color;
  return l >= LIGHT_INK ? INK_COLORS[0] : color;
}

/** How a chosen ink shows on a note of this colour (its swatch in the pen's options). */
export function strokeColor(chosen: string, noteColor: string): string {
  return paintColor(chosen, noteColor === "slate");
}

/** Scale of the board's ink thumbnail: never enlarged, 8 px margin before scaling. */
export function thumbnailScale(strokes: readonly InkStroke[], width: number, height: number): number {
  let maxX = 1;
  let maxY = 1;
  for (const s of strokes) {
    for (const p of strokePoints(s)) {
      maxX = Math.max(maxX, p[0]);
      maxY = Math.max(maxY, p[1]);
    }
  }
  return Math.min(1, width / (maxX + 8), height / (maxY + 8));
}

// Window geometry: validating the remembered layout and fitting a remembered
// rectangle into a work area that exists now.

import { isTruthy } from "./note";

/** A window placement in physical pixels: outer position, inner size. */
export interface Geo {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A note window's remembered placement and whether it was open. */
export interface LayoutEntry extends Geo {
  open: boolean;
}

/** Note id to entry, in the order delivered. */
export type Layout = Record<string, LayoutEntry>;

/** Windows never come back narrower or lower than this (unless the area is smaller). */
export const MIN_WINDOW_W = 220;
export const MIN_WINDOW_H = 44;

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** Rounds to the nearest integer, halves towards positive infinity, never -0. */
function roundHalfUp(v: number): number {
  return Math.round(v) + 0;
}

/**
 * Validates a decoded layout: entries need finite x, y, w, h with w and h
 * above 0; numbers are rounded, `open` becomes a boolean, other fields go.
 * Bad entries are dropped; anything but an object gives an empty layout.
 */
export function cleanLayout(value: unknown): Layout {
  // No prototype: an id such as "__proto__" stays an ordinary entry.
  const layout = Object.create(null) as Layout;
  if (typeof value !== "object" || value === null || Array.isArray(value)) return layout;
  for (const [id, raw] of Object.entries(value as Record<string, unknown>)) {
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) continue;
    const e = raw as Record<string, unknown>;
    const { x, y, w, h } = e;
    if (!isFiniteNumber(x) || !isFiniteNumber(y) || !isFiniteNumber(w) || !isFiniteNumber(h)) {
      continue;
    }
    if (w <= 0 || h <= 0) continue;
    layout[id] = {
      x: roundHalfUp(x),
      y: roundHalfUp(y),
      w: roundHalfUp(w),
      h: roundHalfUp(h),
      open: isTruthy(e.open),
    };
  }
  return layout;
}

/** Area of the intersection of two rectangles; 0 when they do not intersect. */
export function overlapArea(a: Geo, b: Geo): number {
  const ow = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
  const oh = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
  return ow > 0 && oh > 0 ? ow * oh : 0;
}

/**
 * Places a remembered rectangle on the work area it overlaps most (the first
 * area, the primary monitor's, when it overlaps none), grown to the minimum
 * size, shrunk to the area's size and moved wholly inside it. With no usable
 * work area the rectangle is returned as it is.
 */
export function fitToWorkArea(rect: Geo, areas: readonly Geo[]): Geo {
  let best: Geo | null = null;
  let bestOverlap = -1;
  for (const area of areas) {
    if (!(area.w > 0 && area.h > 0)) continue;
    const overlap = overlapArea(rect, area);
    if (overlap > bestOverlap) {
      best = area;
      bestOverlap = overlap;
    }
  }
  if (!best) return { x: rect.x, y: rect.y, w: rect.w, h: rect.h };
  const w = Math.max(Math.min(MIN_WINDOW_W, best.w), Math.min(rect.w, best.w));
  const h = Math.max(Math.min(MIN_WINDOW_H, best.h), Math.min(rect.h, best.h));
  const x = Math.min(Math.max(rect.x, best.x), best.x + best.w - w);
  const y = Math.min(Math.max(rect.y, best.y), best.y + best.h - h);
  return { x, y, w, h };
}

/** Ids of the windows that were open and whose notes still exist, in layout order. */
export function windowsToReopen(layout: Layout, noteIds: Iterable<string>): string[] {
  const existing = new Set(noteIds);
  const ids: string[] = [];
  for (const id of Object.keys(layout)) {
    const entry = layout[id];
    if (entry && entry.open === true && existing.has(id)) ids.push(id);
  }
  return ids;
}

// The note record, its parts and the colour palette, with the one gate every
// note passes when it enters the UI: `normalizeNote`.

import { sanitizeHtml } from "./html";

import type { ChecklistItem, ColorInfo, InkPoint, InkStroke, Note, NoteColor } from "./types";

export type { ChecklistItem, ColorInfo, InkPoint, InkStroke, Note, NoteColor } from "./types";

/** Palette keys in swatch order. */
export const NOTE_COLORS: readonly NoteColor[] = Object.freeze(["sun", "peach", "rose", "mint", "sky", "lilac", "slate"]);

export const PALETTE: Readonly<Record<NoteColor, Readonly<ColorInfo>>> = Object.freeze({
  sun: Object.freeze({ label: "Sunny", bg: "#fff1a8", edge: "#f2d65c" }),
  peach: Object.freeze({ label: "Peach", bg: "#ffd9b8", edge: "#f5ad73" }),
  rose: Object.freeze({ label: "Rose", bg: "#ffd0dc", edge: "#ef93ab" }),
  mint: Object.freeze({ label: "Mint", bg: "#ccf2d9", edge: "#7fd3a0" }),
  sky: Object.freeze({ label: "Sky", bg: "#cfe6ff", edge: "#86b8ef" }),
  lilac: Object.freeze({ label: "Lilac", bg: "#e4d8ff", edge: "#ae96ec" }),
  slate: Object.freeze({ label: "Night", bg: "#2b3446", edge: "#46526b" }),
});

/** The default colour of a new or repaired note. */
export const DEFAULT_COLOR: NoteColor = "sun";

/** True for exactly one of the seven keys (case-sensitive). */
export function isNoteColor(value: unknown): value is NoteColor {
  return typeof value === "string" && Object.prototype.hasOwnProperty.call(PALETTE, value);
}

/** Label, background and edge of a colour; anything unknown gets the default colour's. */
export function colorInfo(color: string): Readonly<ColorInfo> {
  return isNoteColor(color) ? PALETTE[color] : PALETTE[DEFAULT_COLOR];
}

/** The dark colour: its notes are drawn with light text (and light first ink). */
export function isDarkColor(color: string): boolean {
  return color === "slate";
}

/** Truthiness of a decoded JSON value: false, null, missing, 0 and "" are false. */
export function isTruthy(value: unknown): boolean {
  return Boolean(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** A JSON object: not null and not an array. */
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The first ink colour: what a stroke without a colour is drawn in. */
export const DEFAULT_INK_COLOR = "#1d2433";

/** A stroke as stored, whose colour may be missing. */
export type DrawableStroke = Omit<InkStroke, "color"> & { color?: string };

/**
 * A stroke the ink code can draw: an object with a finite `size` and a
 * `points` array whose every element is an array starting with three finite
 * numbers, and with a string `color` or none (drawn in `DEFAULT_INK_COLOR`).
 * An empty `points` array is accepted (it draws nothing). The host's card
 * thumbnails keep the same strokes; tests/fixtures/ink-strokes.json holds
 * the two to it.
 */
export function isDrawableStroke(value: unknown): value is DrawableStroke {
  if (!isObject(value)) return false;
  if ((value.color !== undefined && typeof value.color !== "string") || !isFiniteNumber(value.size)) return false;
  const points = value.points;
  if (!Array.isArray(points)) return false;
  for (const p of points) {
    if (!Array.isArray(p) || p.length < 3) return false;
    if (!isFiniteNumber(p[0]) || !isFiniteNumber(p[1]) || !isFiniteNumber(p[2])) return false;
  }
  return true;
}

/**
 * What a stored stroke may hold. The ink layer draws sizes 2, 4 and 8 at
 * pressures 0.05 to 1, inside a note's content area; a stroke from a file,
 * the sync service or a hand-edited store with values beyond these would
 * paint one huge blot or stretch the note's scroll area without end, so its
 * values are pulled inside them. The host holds its stores to the same.
 */
export const INK_LIMITS = Object.freeze({
  minSize: 0.5,
  maxSize: 32,
  /** x and y lie within plus or minus this many CSS pixels. */
  maxCoord: 20000,
  minPressure: 0.05,
  maxPressure: 1,
});

const clamp = (v: number, lo: number, hi: number) => (v < lo ? lo : v > hi ? hi : v);

function pointInLimits(p: InkPoint): boolean {
  const c = INK_LIMITS.maxCoord;
  return p[0] >= -c && p[0] <= c && p[1] >= -c && p[1] <= c && p[2] >= INK_LIMITS.minPressure && p[2] <= INK_LIMITS.maxPressure;
}

/**
 * A drawable stroke as the ink code reads it: its colour (the default ink
 * colour when it has none), its size and the three numbers of each point,
 * each within `INK_LIMITS`. Anything else riding on it could make the note
 * too deep or too large to store, so it is left out. A stroke that holds
 * nothing else, within the limits, is kept as the same object.
 */
function plainStroke(stroke: DrawableStroke): InkStroke {
  const sizeOk = stroke.size >= INK_LIMITS.minSize && stroke.size <= INK_LIMITS.maxSize;
  const plain =
    typeof stroke.color === "string" &&
    sizeOk &&
    Object.keys(stroke).length === 3 &&
    stroke.points.every((p) => p.length === 3 && pointInLimits(p));
  if (plain) return stroke as InkStroke;
  const c = INK_LIMITS.maxCoord;
  return {
    color: stroke.color ?? DEFAULT_INK_COLOR,
    size: clamp(stroke.size, INK_LIMITS.minSize, INK_LIMITS.maxSize),
    points: stroke.points.map((p): InkPoint => [
      clamp(p[0], -c, c),
      clamp(p[1], -c, c),
      clamp(p[2], INK_LIMITS.minPressure, INK_LIMITS.maxPressure),
    ]),
  };
}

/**
 * A new id: the prefix (one letter, "n" by default), the current time in base
 * 36, then up to five random base-36 digits.
 */
export function makeId(prefix = "n"): string {
  return prefix + Date.now().toString(36) + Math.random().toString(36).slice(2, 7);
}

/** A fresh, unsaved note with the default fields. */
export function newNote(): Note {
  const now = Date.now();
  return {
    id: makeId("n"),
    html: "",
    checklist: [],
    strokes: [],
    tags: [],
    color: DEFAULT_COLOR,
    pinned: false,
    collapsed: false,
    createdAt: now,
    updatedAt: now,
  };
}

function normalizeChecklist(value: unknown): ChecklistItem[] {
  if (!Array.isArray(value)) return [];
  const items: ChecklistItem[] = [];
  for (const el of value) {
    if (!isObject(el) || typeof el.text !== "string") continue;
    items.push({
      id: typeof el.id === "string" ? el.id : makeId("c"),
      text: el.text,
      done: isTruthy(el.done),
    });
  }
  return items;
}

/**
 * Repairs any decoded JSON value into a `Note`, or rejects it (null) when it
 * has no usable `id`. Bad fields fall back to their defaults; unknown fields
 * are dropped; strokes the ink code could not draw are dropped, and the others
 * keep only their colour (the default ink colour for a stroke without one),
 * size and the first three numbers of each point, each pulled inside
 * `INK_LIMITS`.
 */
export function normalizeNote(value: unknown): Note | null {
  if (!isObject(value)) return null;
  const id = value.id;
  if (typeof id !== "string" || id === "") return null;
  const color = isNoteColor(value.color) ? value.color : DEFAULT_COLOR;
  const html = typeof value.html === "string" ? sanitizeHtml(value.html) : "";
  const checklist = normalizeChecklist(value.checklist);
  const strokes = Array.isArray(value.strokes) ? value.strokes.filter(isDrawableStroke).map(plainStroke) : [];
  const tags = Array.isArray(value.tags) ? value.tags.filter((t): t is string => typeof t === "string") : [];
  const createdAt = isFiniteNumber(value.createdAt) ? value.createdAt : Date.now();
  const updatedAt = isFiniteNumber(value.updatedAt) ? value.updatedAt : Date.now();
  return {
    id,
    html,
    checklist,
    strokes,
    tags,
    color,
    pinned: isTruthy(value.pinned),
    collapsed: isTruthy(value.collapsed),
    createdAt,
    updatedAt,
  };
}

// The transparent drawing surface laid over a note's content area. It shows
// the given strokes, records new ones with pressure and erases whole strokes,
// and reports each finished change with the complete new stroke list. The
// stroke in progress and the erase preview live in refs: a pointer move
// repaints the canvas directly without a React render.

import { useCallback, useEffect, useRef } from "react";
import type { PointerEvent as ReactPointerEvent } from "react";
import type { InkPoint, InkStroke } from "../model";
import { drawStroke, eraseAt, inkPressure, simplifyStroke, type InkMode } from "./ink";

/** The pen's eraser button in a pointer event's `buttons` mask. */
const ERASER_BUTTON = 32;
/** A sample this close to the layer's bottom edge asks for more room. */
const REACH_MARGIN = 40;

export interface InkLayerProps {
  strokes: readonly InkStroke[];
  mode: InkMode;
  /** Colour and size of new strokes. */
  color: string;
  size: number;
  /** Receives the complete new stroke list after each finished change. */
  onChange: (strokes: InkStroke[]) => void;
  /** Receives the y of a sample drawn near the bottom edge. */
  onReach: (y: number) => void;
  /** The note is dark: near-black ink is painted light. */
  dark?: boolean;
}

/** How many leading strokes the two lists share, compared by identity. */
function sharedPrefix(a: readonly InkStroke[], b: readonly InkStroke[]): number {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a[i] === b[i]) i++;
  return i;
}

/** The old list when erasing removed nothing, so its painting can be reused. */
function keepIfSame<T>(before: T[] | readonly T[], after: T[]): T[] {
  return after.length === before.length ? (before as T[]) : after;
}

export function InkLayer({ strokes, mode, color, size, onChange, onReach, dark = false }: InkLayerProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const props = useRef({ strokes, mode, color, size, onChange, onReach, dark });
  props.current = { strokes, mode, color, size, onChange, onReach, dark };
  const drawing = useRef<InkStroke | null>(null);
  const preview = useRef<InkStroke[] | null>(null);
  const scale = useRef(1);

  // The finished strokes (or the erase preview) are painted once into a
  // backing canvas of the same size; each pointer move then copies that and
  // paints only the stroke in progress on top. The picture is the same as
  // painting every stroke again, at a fraction of the cost on a busy note.
  const backing = useRef<{ canvas: HTMLCanvasElement | null; list: readonly InkStroke[] | null; key: string }>({
    canvas: null,
    list: null,
    key: "",
  });

  // A note without ink and not being drawn on keeps no pixel buffers at all:
  // most notes never get a stroke, and every open note window would otherwise
  // hold two canvases the size of its content.
  const needsPixels = () => {
    const p = props.current;
    return p.strokes.length > 0 || p.mode !== "off" || drawing.current !== null || preview.current !== null;
  };

  const paint = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas || !needsPixels()) return;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    const s = scale.current;
    const list = preview.current ?? props.current.strokes;
    const b = backing.current;
    const dark = props.current.dark;
    const key = `${canvas.width}x${canvas.height}@${s}${dark ? " dark" : ""}`;
    if (!b.canvas) b.canvas = document.createElement("canvas");
    const bctx = b.canvas.getContext("2d");
    if (bctx && (b.list !== list || b.key !== key)) {
      // Strokes only added at the end (a finished stroke, the same list
      // passed through the note again) are painted over what is there.
      const kept = b.key === key && b.list ? sharedPrefix(b.list, list) : 0;
      if (b.list && kept === b.list.length) {
        bctx.setTransform(s, 0, 0, s, 0, 0);
        for (let i = kept; i < list.length; i++) drawStroke(bctx, list[i]!, dark);
      } else {
        if (b.canvas.width !== canvas.width) b.canvas.width = canvas.width;
        if (b.canvas.height !== canvas.height) b.canvas.height = canvas.height;
        bctx.setTransform(1, 0, 0, 1, 0, 0);
        bctx.clearRect(0, 0, b.canvas.width, b.canvas.height);
        bctx.setTransform(s, 0, 0, s, 0, 0);
        for (const stroke of list) drawStroke(bctx, stroke, dark);
      }
      b.list = list;
      b.key = key;
    }
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, canvas.width, canvas.height);
    if (bctx) {
      ctx.drawImage(b.canvas, 0, 0);
    } else {
      ctx.setTransform(s, 0, 0, s, 0, 0);
      for (const stroke of list) drawStroke(ctx, stroke, dark);
    }
    if (drawing.current) {
      ctx.setTransform(s, 0, 0, s, 0, 0);
      drawStroke(ctx, drawing.current, dark);
    }
  }, []);

  // Fits the drawing buffer to the displayed size times the pixel ratio.
  const fit = useCallback(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    const dpr = Number.isFinite(window.devicePixelRatio) && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    scale.current = dpr;
    const pixels = needsPixels();
    if (!pixels) {
      backing.current = { canvas: null, list: null, key: "" };
      // The canvas is shown stretched and transparent; a 1 × 1 buffer is as
      // good as none.
      if (canvas.width !== 1) canvas.width = 1;
      if (canvas.height !== 1) canvas.height = 1;
      return;
    }
    const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
    const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    paint();
  }, [paint]);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    fit();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => fit());
    ro.observe(canvas);
    return () => ro.disconnect();
  }, [fit]);

  // Strokes or the drawing mode may have made pixels needed (or no longer
  // needed): size the buffer accordingly and paint.
  useEffect(() => {
    fit();
  }, [strokes, mode, dark, fit]);

  const sample = (e: PointerEvent, rect: DOMRect): InkPoint => [
    e.clientX - rect.left,
    e.clientY - rect.top,
    inkPressure(e.pressure, e.pointerType),
  ];

  const onPointerDown = (ev: ReactPointerEvent<HTMLCanvasElement>) => {
    const p = props.current;
    if (p.mode === "off") return;
    ev.preventDefault();
    const canvas = ev.currentTarget;
    try {
      canvas.setPointerCapture(ev.pointerId);
    } catch {
      // Capture is a nicety; drawing works without it.
    }
    const pt = sample(ev, canvas.getBoundingClientRect());
    if (p.mode === "erase" || (ev.buttons & ERASER_BUTTON) !== 0) {
      drawing.current = null;
      preview.current = keepIfSame(p.strokes, eraseAt(p.strokes, pt[0], pt[1]));
    } else {
      preview.current = null;
      drawing.current = { color: p.color, size: p.size, points: [pt] };
    }
    paint();
  };

  const onPointerMove = (ev: ReactPointerEvent<HTMLCanvasElement>) => {
    const p = props.current;
    if (p.mode === "off" || (!drawing.current && !preview.current)) return;
    ev.preventDefault();
    const canvas = ev.currentTarget;
    const rect = canvas.getBoundingClientRect();
    const height = canvas.clientHeight;
    const native: PointerEvent = ev;
    let events: PointerEvent[] = [];
    if (typeof native.getCoalescedEvents === "function") events = native.getCoalescedEvents();
    if (events.length === 0) events = [native];
    for (const e of events) {
      const pt = sample(e, rect);
      if (drawing.current && pt[1] > height - REACH_MARGIN) p.onReach(pt[1]);
      if (preview.current) preview.current = keepIfSame(preview.current, eraseAt(preview.current, pt[0], pt[1]));
      else if (drawing.current) drawing.current.points.push(pt);
    }
    paint();
  };

  const onPointerEnd = () => {
    const p = props.current;
    const stroke = drawing.current;
    const kept = preview.current;
    // The list handed on becomes the given one at once, so that a second
    // change arriving before the next render builds on it rather than on a
    // stale list.
    if (stroke) {
      drawing.current = null;
      const next = [...p.strokes, { ...stroke, points: simplifyStroke(stroke.points) }];
      p.strokes = next;
      p.onChange(next);
    }
    if (kept) {
      preview.current = null;
      if (kept.length !== p.strokes.length) {
        p.strokes = kept;
        p.onChange(kept);
      }
    }
    paint();
  };

  const active = mode !== "off";
  return (
    <canvas
      ref={canvasRef}
      className="ink-layer"
      aria-label="Ink layer"
      data-mode={mode}
      style={{
        pointerEvents: active ? "auto" : "none",
        touchAction: active ? "none" : "auto",
        cursor: mode === "pen" ? "crosshair" : mode === "erase" ? "cell" : "auto",
      }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
    />
  );
}

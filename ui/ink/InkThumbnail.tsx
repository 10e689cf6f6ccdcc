// A small read-only rendering of a note's strokes for the board's cards.

import { useEffect, useRef } from "react";
import type { InkStroke } from "../model";
import { drawStroke, thumbnailScale } from "./ink";

/**
 * A thumbnail made by the host: {"scale": S, "strokes": [...]}, the strokes
 * already thinned for this size. Null when the text is not one.
 */
export function readThumbnail(text: string): { scale: number; strokes: InkStroke[] } | null {
  try {
    const value: unknown = JSON.parse(text);
    if (value === null || typeof value !== "object") return null;
    const { scale, strokes } = value as { scale?: unknown; strokes?: unknown };
    if (typeof scale !== "number" || !(scale > 0 && scale <= 1) || !Array.isArray(strokes)) return null;
    return { scale, strokes: strokes as InkStroke[] };
  } catch {
    return null;
  }
}

export function InkThumbnail({
  strokes,
  thumbnail,
  width,
  height,
  dark = false,
}: {
  strokes: readonly InkStroke[];
  /** The host's thumbnail text; drawn instead of `strokes` when given. */
  thumbnail?: string;
  width: number;
  height: number;
  /** The card is dark: near-black ink is painted light. */
  dark?: boolean;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas) return;
    const thin = thumbnail === undefined ? null : readThumbnail(thumbnail);
    const drawn = thin ? thin.strokes : strokes;
    const dpr = Number.isFinite(window.devicePixelRatio) && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    // Setting the buffer size clears it: a canvas drawn before for other ink
    // (the card's note changed) is left empty when there is nothing to draw.
    canvas.width = Math.max(1, Math.round(width * dpr));
    canvas.height = Math.max(1, Math.round(height * dpr));
    if (drawn.length === 0) return;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    const s = dpr * (thin ? thin.scale : thumbnailScale(drawn, width, height));
    ctx.setTransform(s, 0, 0, s, 0, 0);
    for (const stroke of drawn) drawStroke(ctx, stroke, dark);
  }, [strokes, thumbnail, width, height, dark]);
  // Shown at its size, or scaled down whole where the card is narrower.
  return (
    <canvas
      ref={ref}
      className="ink-thumbnail"
      aria-hidden="true"
      style={{ display: "block", width, maxWidth: "100%", height: "auto", aspectRatio: `${width} / ${height}` }}
    />
  );
}

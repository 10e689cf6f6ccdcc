// A small read-only rendering of a note's strokes for the board's cards.

import { useEffect, useRef } from "react";
import type { InkStroke } from "../model";
import { drawStroke, thumbnailScale } from "./ink";

export function InkThumbnail({
  strokes,
  width,
  height,
  dark = false,
}: {
  strokes: readonly InkStroke[];
  width: number;
  height: number;
  /** The card is dark: near-black ink is painted light. */
  dark?: boolean;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const canvas = ref.current;
    if (!canvas || strokes.length === 0) return;
    const dpr = Number.isFinite(window.devicePixelRatio) && window.devicePixelRatio > 0 ? window.devicePixelRatio : 1;
    // Setting the buffer size clears it.
    canvas.width = Math.max(1, Math.round(width * dpr));
    canvas.height = Math.max(1, Math.round(height * dpr));
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    const s = dpr * thumbnailScale(strokes, width, height);
    ctx.setTransform(s, 0, 0, s, 0, 0);
    for (const stroke of strokes) drawStroke(ctx, stroke, dark);
  }, [strokes, width, height, dark]);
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

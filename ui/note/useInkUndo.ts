// Ink changes with their undo: each change keeps the strokes before it, up to
// the last 50 changes.

import { useRef, useState, type RefObject } from "react";
import type { InkStroke, Note } from "../model";

const UNDO_LIMIT = 50;

export function useInkUndo(latest: RefObject<Note | null>, apply: (fields: Partial<Note>, immediate: boolean) => void) {
  const history = useRef<InkStroke[][]>([]);
  const [depth, setDepth] = useState(0);

  const change = (strokes: InkStroke[]) => {
    const cur = latest.current;
    if (!cur) return;
    history.current.push(cur.strokes);
    if (history.current.length > UNDO_LIMIT) history.current.shift();
    setDepth(history.current.length);
    apply({ strokes }, true);
  };

  const undo = () => {
    const prev = history.current.pop();
    setDepth(history.current.length);
    if (prev) apply({ strokes: prev }, true);
  };

  return { change, undo, canUndo: depth > 0 };
}

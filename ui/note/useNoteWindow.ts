// The note's own window: where it stands (recorded 400 ms after the last move
// or resize, and once more, as closed, when it is closed), its size when the
// note is collapsed and expanded, and keeping it on top.

import { useEffect, useMemo, useRef } from "react";
import type { Geo } from "../model";
import { writeLayoutEntry } from "../storage";
import { currentWindow, hasHost } from "../shell/bridge";
import type { DocumentWindow } from "./useNoteDocument";

/** Delay between the last move or resize and recording the geometry. */
export const GEOMETRY_MS = 400;
/** Height of a collapsed window, logical pixels. */
export const COLLAPSED_HEIGHT = 44;
/** A window is never expanded to less than this, logical pixels. */
const MIN_EXPANDED_HEIGHT = 160;

export interface NoteWindow extends DocumentWindow {
  /** Shrinks the window to its title bar, or gives it back its height. */
  setCollapsed(collapsed: boolean): Promise<void>;
  setAlwaysOnTop(pinned: boolean): void;
}

export function useNoteWindow(id: string): NoteWindow {
  const closing = useRef(false);
  const lastGeo = useRef<Geo | null>(null);
  const expandedHeight = useRef(340);

  useEffect(() => {
    if (!hasHost()) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const record = async () => {
      if (closing.current || gone) return;
      try {
        const [pos, size] = await Promise.all([currentWindow.outerPosition(), currentWindow.innerSize()]);
        if (closing.current || gone) return;
        const geo = { x: pos.x, y: pos.y, w: size.width, h: size.height };
        lastGeo.current = geo;
        await writeLayoutEntry(id, geo, true);
      } catch {
        // Not recorded this time; the next move or resize tries again.
      }
    };
    const later = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void record();
      }, GEOMETRY_MS);
    };
    const stops = [currentWindow.onMoved(later), currentWindow.onResized(later)];
    void record();
    return () => {
      gone = true;
      if (timer !== null) clearTimeout(timer);
      for (const stop of stops) stop();
    };
  }, [id]);

  return useMemo<NoteWindow>(
    () => ({
      hold: () => {
        closing.current = true;
      },
      release: () => {
        closing.current = false;
      },
      close: async () => {
        if (!hasHost()) {
          window.close();
          return;
        }
        const geo = lastGeo.current;
        if (geo) await writeLayoutEntry(id, geo, false);
        await currentWindow.close();
      },
      setCollapsed: async (collapsed) => {
        if (!hasHost()) return;
        try {
          const [scale, size] = await Promise.all([currentWindow.scaleFactor(), currentWindow.innerSize()]);
          const s = scale > 0 ? scale : 1;
          const width = size.width / s;
          if (collapsed) {
            expandedHeight.current = Math.max(size.height / s, MIN_EXPANDED_HEIGHT);
            await currentWindow.setSize(width, COLLAPSED_HEIGHT);
          } else {
            await currentWindow.setSize(width, expandedHeight.current);
          }
        } catch {
          // The note keeps its state; the window keeps its size.
        }
      },
      setAlwaysOnTop: (pinned) => {
        if (hasHost()) currentWindow.setAlwaysOnTop(pinned).catch(() => {});
      },
    }),
    [id],
  );
}

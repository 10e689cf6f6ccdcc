import { useEffect } from "react";
import { noteMatches, type Note } from "../model";

/**
 * Keeps the text the search filter needs ready for every note, a slice at a
 * time while the page is idle, so the first keystroke in a large board does
 * not pay for parsing every note at once.
 */
export function useTextWarmup(notes: readonly Note[]) {
  useEffect(() => {
    let i = 0;
    let handle = 0;
    let cancelled = false;
    const idle = (fn: () => void) =>
      typeof window.requestIdleCallback === "function"
        ? window.requestIdleCallback(fn, { timeout: 500 })
        : window.setTimeout(fn, 16);
    const step = () => {
      if (cancelled) return;
      const end = Math.min(notes.length, i + 250);
      // A term no note holds makes the filter derive (and remember) all it needs.
      for (; i < end; i++) noteMatches(notes[i]!, "\u0000");
      if (i < notes.length) handle = idle(step);
    };
    handle = idle(step);
    return () => {
      cancelled = true;
      if (typeof window.cancelIdleCallback === "function") window.cancelIdleCallback(handle);
      window.clearTimeout(handle);
    };
  }, [notes]);
}

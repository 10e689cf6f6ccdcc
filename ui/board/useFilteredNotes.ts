import { useEffect, useMemo, useRef } from "react";
import { SearchIndex, narrows, type Note } from "../model";
import { SLICE_MS } from "../storage/slices";

interface Filtered {
  index: SearchIndex<Note>;
  search: string;
  tag: string | null;
  found: number[];
}

/**
 * The notes of `sorted` that match the search and the selected tag, in
 * order. The search texts of the notes are made ahead, a slice at a time
 * while the page is idle, so that no keystroke pays for them; and while a
 * word is typed on, each keystroke looks only among the notes the one
 * before left shown, not through the whole board again.
 */
export function useFilteredNotes<T extends Note>(sorted: readonly T[], search: string, tag: string | null): readonly T[] {
  const index = useMemo(() => new SearchIndex(sorted), [sorted]);
  useWarmup(index);
  const last = useRef<Filtered | null>(null);
  return useMemo(() => {
    // Nothing to filter by: every note, without going through them.
    if (tag === null && search.trim() === "") return sorted;
    const before = last.current;
    const within = before !== null && before.index === index && before.tag === tag && narrows(before.search, search) ? before.found : null;
    const found = index.match(search, tag, within);
    last.current = { index, search, tag, found };
    if (found.length === sorted.length) return sorted;
    const shown: T[] = new Array<T>(found.length);
    for (let k = 0; k < found.length; k++) shown[k] = sorted[found[k]!]!;
    return shown;
  }, [index, sorted, search, tag]);
}

/** Makes the index's search texts while the page is idle, a slice at a time. */
function useWarmup(index: SearchIndex<Note>): void {
  useEffect(() => {
    let handle = 0;
    let cancelled = false;
    const idle = (fn: () => void) =>
      typeof window.requestIdleCallback === "function" ? window.requestIdleCallback(fn, { timeout: 500 }) : window.setTimeout(fn, 16);
    const step = () => {
      if (cancelled) return;
      if (!index.warm(performance.now() + SLICE_MS)) handle = idle(step);
    };
    handle = idle(step);
    return () => {
      cancelled = true;
      if (typeof window.cancelIdleCallback === "function") window.cancelIdleCallback(handle);
      window.clearTimeout(handle);
    };
  }, [index]);
}

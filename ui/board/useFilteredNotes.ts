import { useMemo, useRef } from "react";
import { narrows, noteMatches, type Note } from "../model";

interface Filtered<T> {
  sorted: readonly T[];
  search: string;
  tag: string | null;
  shown: readonly T[];
}

/**
 * The notes of `sorted` that match the search and the selected tag, in
 * order. While a word is typed on, each keystroke looks only among the notes
 * the one before left shown, not through the whole board again.
 */
export function useFilteredNotes<T extends Note>(sorted: readonly T[], search: string, tag: string | null): readonly T[] {
  const last = useRef<Filtered<T> | null>(null);
  return useMemo(() => {
    // Nothing to filter by: every note, without going through them.
    if (tag === null && search.trim() === "") return sorted;
    const before = last.current;
    const from =
      before !== null && before.sorted === sorted && before.tag === tag && narrows(before.search, search)
        ? before.shown
        : sorted;
    const shown = from.filter((note) => noteMatches(note, search, tag));
    last.current = { sorted, search, tag, shown };
    return shown;
  }, [sorted, search, tag]);
}

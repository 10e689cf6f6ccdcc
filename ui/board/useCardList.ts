// The board's list of cards: read once the board is made, read again on
// every change notice (only the notes a notice names, when they are few),
// one reading at a time, and kept on screen under a notice when a reading
// fails.

import { takeKeptNotices } from "./firstReading";
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { sortNotes } from "../model";
import { coalesce, onNoteIdsChanged } from "../storage";
import { cardsOf, listCards, MAX_CARDS_BY_ID, mergeCards, type CardNote, type FirstCards } from "../storage/cards";
import { thumbnails } from "../storage/thumbnails";
import { errorText } from "../shell/bridge";
import { reopenLastWindows } from "./actions";
import { cardsToFill } from "./CardGrid";

export interface CardList {
  /** Every card, in stored order. */
  notes: CardNote[];
  /** The first screenful of a long list, shown while the rest is made; null once the list is in. */
  firstCards: FirstCards | null;
  /** Why the note list could not be read; null once it was. */
  loadFailure: string | null;
  /** The list as last read; null until a reading succeeds. */
  listed: RefObject<CardNote[] | null>;
  /** Reads the whole list again. */
  reload: () => Promise<void>;
}

/**
 * The cards, from the first reading on. The windows that were open at the
 * last run are reopened once that reading is in.
 */
export function useCardList(): CardList {
  const [notes, setNotes] = useState<CardNote[]>([]);
  const [firstCards, setFirstCards] = useState<FirstCards | null>(null);
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const listed = useRef<CardNote[] | null>(null);
  /**
   * The notes changed since the list was last read, when the notices named
   * them and they are few; "all" when the whole list is to be read again.
   */
  const changed = useRef<Set<string> | "all">("all");
  // One reading at a time; notices that come meanwhile share one more.
  const readList = useMemo(
    () =>
      coalesce(async () => {
        const ids = changed.current;
        changed.current = new Set();
        try {
          const before = listed.current;
          let cards: CardNote[];
          if (before === null) {
            const count = cardsToFill(window.innerWidth, window.innerHeight);
            let shownFirst = false;
            cards = await listCards({
              count,
              show: (first) => {
                shownFirst = true;
                // Their thumbnails are on their way while the board draws them.
                thumbnails.prefetch(first.cards);
                setFirstCards(first);
              },
            });
            if (!shownFirst) thumbnails.prefetch(sortNotes(cards).slice(0, count));
          } else if (ids === "all") {
            cards = await listCards();
          } else {
            if (ids.size === 0) return;
            const named = [...ids];
            const fresh = await cardsOf(named);
            // Those notes changed: their thumbnails are fetched again.
            thumbnails.forget(named);
            cards = mergeCards(before, named, fresh);
          }
          listed.current = cards;
          setNotes(cards);
          setFirstCards(null);
          setLoadFailure(null);
        } catch (err) {
          // Whatever was asked is asked again, whole, at the next reading.
          changed.current = "all";
          // The previous list stays on screen, under a notice saying why.
          setFirstCards(null);
          setLoadFailure(errorText(err));
        }
      }),
    [],
  );
  /** Asks for a reading after a change; `ids` null: any note may have changed. */
  const noteChanged = useCallback(
    (ids: readonly string[] | null) => {
      const now = changed.current;
      if (ids === null || now === "all" || now.size + ids.length > MAX_CARDS_BY_ID) {
        changed.current = "all";
      } else {
        for (const id of ids) now.add(id);
      }
      return readList();
    },
    [readList],
  );
  const reload = useCallback(() => noteChanged(null), [noteChanged]);

  useEffect(() => {
    const first = reload();
    const stop = onNoteIdsChanged((_source, ids) => void noteChanged(ids));
    for (const ids of takeKeptNotices()) void noteChanged(ids);
    reopenLastWindows(first.then(() => listed.current)).catch(() => {});
    // Exchange files handed to the program are taken by ExchangeDialogs.
    return stop;
  }, [reload, noteChanged]);

  return { notes, firstCards, loadFailure, listed, reload };
}

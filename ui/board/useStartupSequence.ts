// What the board does once its first cards are on screen: the start-up
// marks, then it says when the whole list is painted (or could not be read),
// the time for the account (which asks the keyring) and the update check
// (useLaterParts), so that neither holds up the cards.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { afterPaint, markFirstPaint } from "./marks";
import type { CardList } from "./useCardList";

/** Whether the board has settled: its list is painted or failed. */
export function useStartupSequence({ notes, firstCards, listed, loadFailure }: CardList): boolean {
  // The first frame painted with stored notes: the first screenful, or the whole list.
  const painted = useRef(false);
  const [settled, setSettled] = useState(false);
  useLayoutEffect(() => {
    if (painted.current || (firstCards === null && listed.current === null)) return;
    painted.current = true;
    markFirstPaint(firstCards?.cards ?? listed.current ?? []);
  }, [notes, firstCards, listed]);
  useEffect(() => {
    if (settled) return;
    if (listed.current !== null) afterPaint(() => setSettled(true));
    else if (loadFailure !== null) setSettled(true);
  }, [notes, loadFailure, settled, listed]);
  return settled;
}

// The board's performance marks, which the benchmarks and tests read: when
// the first cards are on screen, and when their ink thumbnails are drawn.

import type { CardNote } from "../storage/cards";
import { thumbnails } from "../storage/thumbnails";

/** The performance mark set once the first list is on screen. */
export const BOARD_PAINTED = "paperwick:board-painted";
/** The performance mark set once the ink thumbnails of the first cards shown are drawn. */
export const FIRST_THUMBNAILS = "paperwick:first-thumbnails";

/** Runs `fn` once the next frame is painted. */
export function afterPaint(fn: () => void): void {
  requestAnimationFrame(() => {
    const after = new MessageChannel();
    after.port1.onmessage = () => fn();
    after.port2.postMessage(0);
  });
}

/**
 * Marks when the thumbnails of the first cards drawn (those of `cards` on the
 * page now) are drawn too.
 */
function markFirstThumbnails(cards: readonly CardNote[]): void {
  const onPage = new Set<string>();
  for (const el of document.querySelectorAll<HTMLElement>(".card[data-note-id]")) onPage.add(el.dataset.noteId ?? "");
  const drawn = cards.filter((card) => onPage.has(card.id));
  void thumbnails.whenShown(drawn).then(() => afterPaint(() => performance.mark(FIRST_THUMBNAILS)));
}

/** Marks the next frame painted as the board's first, `first` its cards, and then their thumbnails. */
export function markFirstPaint(first: readonly CardNote[]): void {
  afterPaint(() => {
    performance.mark(BOARD_PAINTED);
    markFirstThumbnails(first);
  });
}

// The board's first reading of the note list, asked for as soon as this
// module runs (the board imports it first), before the board's view is made:
// the host reads the store while the page builds the board. The change
// notices that come meanwhile are kept for the board, which starts listening
// only once its view is up.

import { onNoteIdsChanged } from "../storage";
import { askCards } from "../storage/cards";

let kept: (string[] | null)[] | null = null;
let stop: (() => void) | null = null;

/** Asks for the cards and keeps the change notices from now on; once per page. */
function startFirstReading(): void {
  if (kept !== null) return;
  kept = [];
  // Listening before asking: a change made after the host read the store is
  // always among the notices kept.
  stop = onNoteIdsChanged((_source, ids) => kept?.push(ids));
  askCards();
}

/**
 * The ids each notice named since startFirstReading (null: any note), in
 * order; it stops keeping them, and later calls give none.
 */
export function takeKeptNotices(): (string[] | null)[] {
  stop?.();
  stop = null;
  const notices = kept ?? [];
  kept = [];
  return notices;
}

startFirstReading();

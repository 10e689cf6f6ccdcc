// Changes to a note's checklist, each item found by its place, else by its id
// (the list may have changed since the item was drawn).

import { makeId, type ChecklistItem } from "../model";

/** The list with one item changed, or removed when `change` is null; the list itself when the item is gone. */
export function editItem(
  list: readonly ChecklistItem[],
  index: number,
  itemId: string,
  change: ((item: ChecklistItem) => ChecklistItem) | null,
): ChecklistItem[] | null {
  const at = list[index]?.id === itemId ? index : list.findIndex((i) => i.id === itemId);
  if (at < 0) return null;
  return change ? list.map((i, n) => (n === at ? change(i) : i)) : list.filter((_, n) => n !== at);
}

/** A new, empty item. */
export function newItem(): ChecklistItem {
  return { id: makeId("c"), text: "", done: false };
}

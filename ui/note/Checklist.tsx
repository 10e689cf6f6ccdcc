// The note's checklist: one row per item with its check box, a one-line text
// field and a remove button. Enter adds an item at the end; Backspace in an
// empty field removes the item and moves to the one before it.

import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import type { ChecklistItem } from "../model";

/** How the item's check box and remove button name it: "item" and its text, or its place while it has none. */
function itemName(item: ChecklistItem, index: number): string {
  return item.text.trim() === "" ? `item ${index + 1}` : `item “${item.text}”`;
}

export function Checklist({
  items,
  onText,
  onToggle,
  onRemove,
  onAdd,
}: {
  items: readonly ChecklistItem[];
  /** Each change names the item by its place and its id (ids from old files may repeat). */
  onText: (index: number, id: string, text: string) => void;
  onToggle: (index: number, id: string) => void;
  onRemove: (index: number, id: string) => void;
  onAdd: () => void;
}) {
  if (items.length === 0) return null;

  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>, index: number, item: ChecklistItem) => {
    if (e.isComposing) return;
    if (e.key === "Enter") {
      e.preventDefault();
      onAdd();
    } else if (e.key === "Backspace" && e.currentTarget.value === "") {
      e.preventDefault();
      const before = index > 0 ? items[index - 1] : undefined;
      onRemove(index, item.id);
      if (before) setTimeout(() => document.getElementById("hv-" + before.id)?.focus(), 0);
    }
  };

  // Keys stay stable per item even when an id repeats.
  const seen = new Map<string, number>();
  const keys = items.map((item) => {
    const n = seen.get(item.id) ?? 0;
    seen.set(item.id, n + 1);
    return n === 0 ? item.id : `${item.id}#${n}`;
  });

  return (
    <ul className="note-checklist">
      {items.map((item, index) => (
        <li key={keys[index]} className={item.done ? "done" : undefined}>
          <input
            type="checkbox"
            aria-label={`Done: ${itemName(item, index)}`}
            checked={item.done}
            onChange={() => onToggle(index, item.id)}
          />
          <input
            id={"hv-" + item.id}
            className="item-text"
            type="text"
            aria-label={`Checklist item ${index + 1}`}
            placeholder="To do"
            value={item.text}
            onChange={(e) => onText(index, item.id, e.currentTarget.value)}
            onKeyDown={(e) => onKeyDown(e, index, item)}
          />
          <button
            type="button"
            className="item-remove"
            title="Remove item"
            aria-label={`Remove ${itemName(item, index)}`}
            onClick={() => onRemove(index, item.id)}
          >
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

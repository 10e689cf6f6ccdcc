// The note's checklist: one row per item with its check box, a one-line text
// field and a remove button. Enter adds an item at the end; Backspace in an
// empty field removes the item and moves to the one before it.

import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import type { ChecklistItem } from "../model";

export function Checklist({
  items,
  onText,
  onToggle,
  onRemove,
  onAdd,
}: {
  items: readonly ChecklistItem[];
  onText: (id: string, text: string) => void;
  onToggle: (id: string) => void;
  onRemove: (id: string) => void;
  onAdd: () => void;
}) {
  if (items.length === 0) return null;

  const onKeyDown = (e: ReactKeyboardEvent<HTMLInputElement>, index: number, item: ChecklistItem) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === "Enter") {
      e.preventDefault();
      onAdd();
    } else if (e.key === "Backspace" && e.currentTarget.value === "") {
      e.preventDefault();
      const before = index > 0 ? items[index - 1] : undefined;
      onRemove(item.id);
      if (before) setTimeout(() => document.getElementById("hv-" + before.id)?.focus(), 0);
    }
  };

  return (
    <ul className="note-checklist">
      {items.map((item, index) => (
        <li key={item.id} className={item.done ? "done" : undefined}>
          <input type="checkbox" aria-label="Done" checked={item.done} onChange={() => onToggle(item.id)} />
          <input
            id={"hv-" + item.id}
            className="item-text"
            type="text"
            placeholder="To do"
            value={item.text}
            onChange={(e) => onText(item.id, e.target.value)}
            onKeyDown={(e) => onKeyDown(e, index, item)}
          />
          <button
            type="button"
            className="item-remove"
            title="Remove item"
            aria-label="Remove item"
            onClick={() => onRemove(item.id)}
          >
            ×
          </button>
        </li>
      ))}
    </ul>
  );
}

import { useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from "react";

/**
 * The tag chips: "All", then one chip per tag. Clicking "All" clears the
 * selection; clicking a tag selects it, and clicking the selected one again
 * clears it.
 *
 * For the keyboard the row is one tab stop (the chip last focused, at first
 * the selected one); the arrow keys, Home and End move between the chips.
 */
export function TagRow({
  tags,
  selected,
  onSelect,
}: {
  tags: readonly string[];
  selected: string | null;
  onSelect: (tag: string | null) => void;
}) {
  const row = useRef<HTMLDivElement>(null);
  const chips: (string | null)[] = [null, ...tags];
  // The chip last focused, while it is still in the row.
  const [focused, setFocused] = useState<string | null | undefined>(undefined);
  const stop = focused !== undefined && chips.includes(focused) ? focused : chips.includes(selected) ? selected : null;

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const buttons = [...(row.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
    const at = buttons.indexOf(e.target as HTMLButtonElement);
    if (at < 0) return;
    const n = buttons.length;
    const next =
      e.key === "ArrowRight" || e.key === "ArrowDown"
        ? (at + 1) % n
        : e.key === "ArrowLeft" || e.key === "ArrowUp"
          ? (at - 1 + n) % n
          : e.key === "Home"
            ? 0
            : e.key === "End"
              ? n - 1
              : null;
    if (next === null) return;
    e.preventDefault();
    buttons[next]?.focus();
  };

  return (
    <div ref={row} className="tag-row" role="toolbar" aria-label="Tags" onKeyDown={onKeyDown}>
      {chips.map((tag) => {
        const on = tag === selected;
        return (
          <button
            key={tag === null ? "\u0000all" : "#" + tag}
            type="button"
            className={on ? "chip on" : "chip"}
            aria-pressed={on}
            tabIndex={tag === stop ? 0 : -1}
            onFocus={() => setFocused(tag)}
            onClick={() => onSelect(tag === null || on ? null : tag)}
          >
            {tag === null ? "All" : "#" + tag}
          </button>
        );
      })}
    </div>
  );
}

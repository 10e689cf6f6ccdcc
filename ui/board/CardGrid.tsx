import {
  useCallback,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent as ReactKeyboardEvent,
  type ReactNode,
  type Ref,
} from "react";

export const COLUMN_MIN = 220;
export const GAP = 14;
const PAD_X = 18;
const ESTIMATED_ROW = 170;

/** The least height of a card. */
const CARD_MIN_HEIGHT = 140;

interface Item {
  id: string;
}

/** How many cards fill a grid of this size at most: its columns times the rows of the smallest cards that fit, and one more. */
export function cardsToFill(width: number, height: number): number {
  const cols = Math.max(1, Math.floor((width - 2 * PAD_X + GAP) / (COLUMN_MIN + GAP)));
  return cols * (Math.ceil(height / (CARD_MIN_HEIGHT + GAP)) + 1);
}

export interface CardGridHandle {
  /** Makes the item the grid's tab stop and puts the keyboard focus on it, scrolling it into view. */
  focusItem(id: string): void;
}

/** The grid's index for a key pressed on one of its cards, or null when the key is not the grid's. */
export function keyTarget(key: string, index: number, count: number, cols: number): number | null {
  const lastRowStart = Math.floor((count - 1) / cols) * cols;
  switch (key) {
    case "ArrowRight":
      return Math.min(index + 1, count - 1);
    case "ArrowLeft":
      return Math.max(index - 1, 0);
    // Down from a row above a shorter last row goes to that row's last card.
    case "ArrowDown":
      return index < lastRowStart ? Math.min(index + cols, count - 1) : index;
    case "ArrowUp":
      return index >= cols ? index - cols : index;
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/**
 * The card grid: columns at least 220 px wide sharing the width equally,
 * 14 px apart. Only the rows near the visible part are in the page; the rest
 * are stood in for by space of their measured (or estimated) height, so a
 * board of thousands of notes filters and scrolls as quickly as a small one.
 *
 * For the keyboard the grid is one tab stop: the card last focused (the
 * first card at first), which `renderItem` is told is `active`. The arrow
 * keys, Home and End move the focus between cards.
 */
export function CardGrid<T extends Item>({
  items,
  renderItem,
  message,
  label,
  ref,
}: {
  items: readonly T[];
  renderItem: (item: T, active: boolean) => ReactNode;
  /** Shown across the grid instead of the cards when there are none. */
  message?: ReactNode;
  /** The grid's accessible name. */
  label: string;
  ref?: Ref<CardGridHandle>;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  /** The card that is the grid's tab stop, while it is shown. */
  const [activeId, setActiveId] = useState<string | null>(null);
  /** A card to focus once it is in the page. */
  const pendingFocus = useRef<string | null>(null);
  const [view, setView] = useState(() => ({
    width: Math.max(0, (typeof window === "undefined" ? 960 : window.innerWidth) - 2 * PAD_X),
    height: typeof window === "undefined" ? 680 : window.innerHeight,
    top: 0,
  }));
  // Measured row heights, keyed by the row's width and note ids, and their
  // sum, for the estimate of rows not measured yet.
  const heights = useRef(new Map<string, number>());
  const measuredSum = useRef(0);
  const remember = useCallback((key: string, h: number) => {
    const map = heights.current;
    if (map.size > 50000) {
      map.clear();
      measuredSum.current = 0;
    }
    measuredSum.current += h - (map.get(key) ?? 0);
    map.set(key, h);
  }, []);
  const [, setMeasured] = useState(0);
  const observer = useRef<ResizeObserver | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const update = () =>
      setView((v) => {
        const width = Math.max(0, el.clientWidth - 2 * PAD_X);
        const height = el.clientHeight;
        return v.width === width && v.height === height ? v : { ...v, width, height };
      });
    update();
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(update);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  // Rows report their rendered height; a change re-renders the spacers.
  useLayoutEffect(() => {
    if (typeof ResizeObserver === "undefined") return;
    observer.current = new ResizeObserver((entries) => {
      let changed = false;
      for (const entry of entries) {
        const el = entry.target as HTMLElement;
        const key = el.dataset.rowKey;
        if (!key || !el.isConnected) continue;
        const h = el.offsetHeight;
        if (heights.current.get(key) !== h) {
          remember(key, h);
          changed = true;
        }
      }
      if (changed) setMeasured((n) => n + 1);
    });
    return () => observer.current?.disconnect();
  }, [remember]);

  const rowRef = useCallback(
    (el: HTMLDivElement | null) => {
      if (!el) return;
      const key = el.dataset.rowKey;
      if (key && !heights.current.has(key)) remember(key, el.offsetHeight);
      observer.current?.observe(el);
    },
    [remember],
  );

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const top = el.scrollTop;
    setView((v) => (v.top === top ? v : { ...v, top }));
  }, []);

  const cols = Math.max(1, Math.floor((view.width + GAP) / (COLUMN_MIN + GAP)));
  const rowCount = Math.ceil(items.length / cols);
  const rowKey = (r: number) => {
    let key = `${Math.round(view.width)}`;
    for (let i = r * cols; i < Math.min(items.length, (r + 1) * cols); i++) key += "\u0000" + items[i]!.id;
    return key;
  };

  const measuredCount = heights.current.size;
  const estimate = measuredCount > 0 ? measuredSum.current / measuredCount : ESTIMATED_ROW;

  const found = activeId === null ? -1 : items.findIndex((item) => item.id === activeId);
  const activeIndex = found >= 0 ? found : 0;

  /** The top of row `r` in the scrolled content, from measured or estimated heights. */
  const rowTop = (r: number) => {
    let top = 0;
    for (let i = 0; i < r; i++) top += (heights.current.get(rowKey(i)) ?? estimate) + GAP;
    return top;
  };

  const focusIndex = (index: number) => {
    const item = items[index];
    const el = scroller.current;
    if (!item || !el) return;
    setActiveId(item.id);
    pendingFocus.current = item.id;
    // A row far away is not in the page yet: scroll to it first.
    const row = Math.floor(index / cols);
    if (row < first || row > last) el.scrollTop = rowTop(row);
    focusPending();
  };

  const focusPending = () => {
    const id = pendingFocus.current;
    const cell = id === null ? null : scroller.current?.querySelector<HTMLElement>(`[data-item-id="${CSS.escape(id)}"]`);
    const target = cell?.querySelector<HTMLElement>("[tabindex]");
    if (!target) return;
    pendingFocus.current = null;
    target.focus({ preventScroll: true });
    target.scrollIntoView({ block: "nearest" });
  };
  // A card asked for that was not in the page yet is focused once it is.
  useLayoutEffect(() => {
    if (pendingFocus.current !== null) focusPending();
  });

  useImperativeHandle(ref, () => ({
    focusItem(id: string) {
      const index = items.findIndex((item) => item.id === id);
      if (index >= 0) focusIndex(index);
    },
  }));

  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const cell = (e.target as HTMLElement).closest<HTMLElement>("[data-item-id]");
    if (!cell) return;
    const index = items.findIndex((item) => item.id === cell.dataset.itemId);
    if (index < 0) return;
    const next = keyTarget(e.key, index, items.length, cols);
    if (next === null) return;
    e.preventDefault();
    focusIndex(next);
  };

  // Rows overlapping the visible part, with half a screen to spare each
  // side: every keystroke of a search may bring all of them anew.
  const spare = Math.max(view.height / 2, 300);
  const from = view.top - spare;
  const to = view.top + view.height + spare;
  let offset = 0;
  let first = rowCount;
  let last = rowCount - 1;
  let before = 0;
  const keys: string[] = [];
  for (let r = 0; r < rowCount; r++) {
    const key = rowKey(r);
    keys.push(key);
    const h = (heights.current.get(key) ?? estimate) + (r > 0 ? GAP : 0);
    if (first === rowCount && offset + h >= from) {
      first = r;
      before = offset;
    }
    if (offset > to && first !== rowCount) {
      last = r - 1;
      break;
    }
    offset += h;
  }
  // The rows below are stood in for by their estimate: measuring them would
  // mean going through every row of a big board on every keystroke.
  const after = (rowCount - 1 - last) * (estimate + GAP);

  const rows: ReactNode[] = [];
  for (let r = first; r <= last; r++) {
    rows.push(
      <div
        key={r}
        ref={rowRef}
        className="grid-row"
        role="row"
        aria-rowindex={r + 1}
        data-row-key={keys[r]}
        style={{ gridTemplateColumns: `repeat(${cols}, minmax(0, 1fr))`, marginTop: r > 0 ? GAP : 0 }}
      >
        {items.slice(r * cols, (r + 1) * cols).map((item, c) => (
          <div key={item.id} className="grid-cell" role="gridcell" aria-colindex={c + 1} data-item-id={item.id}>
            {renderItem(item, r * cols + c === activeIndex)}
          </div>
        ))}
      </div>,
    );
  }

  return (
    <div ref={scroller} className="grid-scroll" onScroll={onScroll}>
      {items.length === 0 ? (
        <div className="grid">{message !== undefined && <div className="grid-message">{message}</div>}</div>
      ) : (
        <div
          className="grid"
          role="grid"
          aria-label={label}
          aria-rowcount={rowCount}
          aria-colcount={cols}
          onKeyDown={onKeyDown}
          onFocus={(e) => {
            const id = (e.target as HTMLElement).closest<HTMLElement>("[data-item-id]")?.dataset.itemId;
            if (id !== undefined && id !== activeId) setActiveId(id);
          }}
        >
          {before > 0 && <div style={{ height: before }} aria-hidden="true" />}
          {rows}
          {after > 0 && <div style={{ height: after }} aria-hidden="true" />}
        </div>
      )}
    </div>
  );
}

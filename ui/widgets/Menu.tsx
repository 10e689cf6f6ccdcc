import { createContext, useContext, useEffect, useLayoutEffect, useState, type ReactNode } from "react";

const CloseMenu = createContext<() => void>(() => {});

/** Closes the menu that is open now, if any. */
let closeOpenMenu: (() => void) | null = null;

/**
 * A header button with a drop-down menu. The items are the children (use
 * `MenuItem`). A click on the button opens or closes the menu; the menu also
 * closes when the pointer leaves it, when an item is chosen, and on Escape.
 * One menu is open at a time: opening one closes the other.
 */
export function MenuButton({
  label,
  disabled = false,
  className = "btn btn-ghost",
  children,
}: {
  label: string;
  disabled?: boolean;
  className?: string;
  children?: ReactNode;
}) {
  const [open, setOpen] = useState(false);
  const isOpen = open && !disabled;

  // Before the frame is painted, so that two menus never show together
  // (Preact runs plain effects only after the next frame).
  useLayoutEffect(() => {
    if (!isOpen) return;
    const close = () => setOpen(false);
    if (closeOpenMenu && closeOpenMenu !== close) closeOpenMenu();
    closeOpenMenu = close;
    return () => {
      if (closeOpenMenu === close) closeOpenMenu = null;
    };
  }, [isOpen]);

  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [isOpen]);

  return (
    <div className="menu-anchor">
      <button
        type="button"
        className={className}
        disabled={disabled}
        aria-haspopup="menu"
        aria-expanded={isOpen}
        onClick={() => setOpen((o) => !o)}
      >
        {label}
      </button>
      {isOpen && (
        <div className="menu" role="menu" aria-label={label.replace(/\s*▾$/, "")} onMouseLeave={() => setOpen(false)}>
          <CloseMenu.Provider value={() => setOpen(false)}>{children}</CloseMenu.Provider>
        </div>
      )}
    </div>
  );
}

/** One menu entry; choosing it closes the menu, then runs `onSelect`. */
export function MenuItem({
  onSelect,
  disabled = false,
  title,
  children,
}: {
  onSelect: () => void;
  disabled?: boolean;
  title?: string;
  children: ReactNode;
}) {
  const close = useContext(CloseMenu);
  return (
    <button
      type="button"
      role="menuitem"
      className="menu-item"
      disabled={disabled}
      title={title}
      onClick={() => {
        close();
        onSelect();
      }}
    >
      {children}
    </button>
  );
}

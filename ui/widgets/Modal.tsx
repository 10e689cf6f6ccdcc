import { useEffect, useRef, type ReactNode } from "react";

/**
 * A ref that focuses its element when it is put on the page, as React's
 * `autoFocus` does: Preact leaves that to the browser, which honours the
 * attribute only for the first such element a page ever shows. One function
 * for every use, so that a re-render does not focus it again.
 */
export const focusOnMount = (el: HTMLElement | null): void => el?.focus();

/**
 * The shared look of the program's modal dialogs: a full-window backdrop with
 * the dialog centred on it. A click inside the dialog never closes it; a
 * click on the backdrop closes it only when `closeOnBackdrop` is set. Escape
 * calls `onClose` when `closeOnEscape` is set.
 */
export function Modal({
  label,
  onClose,
  closeOnBackdrop = false,
  closeOnEscape = false,
  className,
  role = "dialog",
  children,
}: {
  /** The dialog's accessible name. */
  label: string;
  /** "alertdialog" for a dialog that reports a problem. */
  role?: "dialog" | "alertdialog";
  onClose?: () => void;
  closeOnBackdrop?: boolean;
  closeOnEscape?: boolean;
  className?: string;
  children: ReactNode;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const first = dialog.current?.querySelector<HTMLElement>("[data-autofocus], button, input, [tabindex]");
    (first ?? dialog.current)?.focus();
    return () => previous?.focus?.();
  }, []);

  useEffect(() => {
    if (!closeOnEscape) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close.current?.();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [closeOnEscape]);

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (closeOnBackdrop && e.target === e.currentTarget) close.current?.();
      }}
    >
      <div
        ref={dialog}
        className={className ? `modal ${className}` : "modal"}
        role={role}
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}

// The board's own shortcuts: Ctrl+N (Cmd+N on a Mac) makes a note, Ctrl+F
// goes to the search field.

import { useEffect, type RefObject } from "react";

export function useBoardShortcuts(mac: boolean, newNote: () => void, searchField: RefObject<HTMLInputElement | null>) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(mac ? e.metaKey : e.ctrlKey)) return;
      const key = e.key.toLowerCase();
      if (key === "n") {
        e.preventDefault();
        newNote();
      } else if (key === "f") {
        e.preventDefault();
        searchField.current?.focus();
        searchField.current?.select();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [mac, newNote, searchField]);
}

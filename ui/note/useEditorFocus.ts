// Where the keyboard goes in a note window: the editor, with the caret at the
// end of the text, as soon as the note is shown, whenever the window gets the
// focus while nothing in it has it, and on the first Tab from nowhere. So a
// note opened from the board takes typing at once, and a keyboard user reaches
// the text in one Tab however the focus was lost (a click on the title bar).

import { useEffect, type RefObject } from "react";
import type { EditorHandle } from "./Editor";

/** True when no element of the page has the keyboard focus. */
function nothingFocused(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body || at === document.documentElement;
}

/** Puts the caret at the end of the editor; true when the editor took it (a collapsed note's does not). */
function toEditor(editor: RefObject<EditorHandle | null>): boolean {
  editor.current?.focusEnd();
  return !nothingFocused();
}

export function useEditorFocus(shown: boolean, editor: RefObject<EditorHandle | null>): void {
  useEffect(() => {
    if (!shown) return;
    toEditor(editor);
    const onFocus = () => {
      if (nothingFocused()) toEditor(editor);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Tab" || e.shiftKey || e.ctrlKey || e.altKey || e.metaKey || !nothingFocused()) return;
      if (toEditor(editor)) e.preventDefault();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("keydown", onKey);
    };
  }, [shown, editor]);
}

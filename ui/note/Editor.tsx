// The rich-text editor: an editing surface whose content the user sees as it
// stands; what the note stores is its sanitised form. The surface is never
// rewritten while the user types; the note view replaces its content only on
// a reload after another window or sync changed the note, when nothing typed
// here waits for its save, and a focused editor keeps its caret in the text.

import { useEffect, useImperativeHandle, useRef, useState } from "react";
import type { ClipboardEvent as ReactClipboardEvent, KeyboardEvent as ReactKeyboardEvent, Ref } from "react";
import { sanitizeHtml } from "../model";

export interface EditorHandle {
  /** Runs an editing command on the current selection and applies the result. */
  format(command: string): void;
  /** Shows `html`; the caret stays where it was in the text. */
  replace(html: string): void;
  /** Puts the caret in the editor. */
  focus(): void;
  /** Puts the caret at the end of the editor's text. */
  focusEnd(): void;
  /** Types keys at the caret, as the keyboard would, and applies the result. */
  typeKeys(keys: readonly TypedKey[]): void;
}

/** A key to type: text, or Enter (a new line) or Backspace. */
export type TypedKey = { text: string } | { key: "Enter" | "Backspace" };

/** Plain clipboard text as markup that shows exactly those characters. */
export function plainTextToHtml(text: string): string {
  return text.replace(/[&<>]/g, (c) => `&#${c.charCodeAt(0)};`).replace(/\n/g, "<br>");
}

/** True when the caret is in a list item of the editor. */
function inListItem(editor: HTMLElement): boolean {
  const at = window.getSelection()?.anchorNode ?? null;
  const item = (at instanceof Element ? at : at?.parentElement)?.closest("li");
  return !!item && editor.contains(item);
}

/** Enter as the editor answers it: a new item in a list, else a line break. */
function enterKey(editor: HTMLElement): void {
  document.execCommand(inListItem(editor) ? "insertParagraph" : "insertLineBreak", false);
}

/** Where the caret stands in `root`, counted in characters of its text; null when it is not inside. */
function caretOffset(root: HTMLElement): number | null {
  const sel = window.getSelection();
  if (!sel || sel.rangeCount === 0 || !root.contains(sel.focusNode)) return null;
  const before = document.createRange();
  before.selectNodeContents(root);
  before.setEnd(sel.focusNode!, sel.focusOffset);
  return before.toString().length;
}

/** Puts the caret `offset` characters into `root`'s text, or at its end when the text is shorter. */
function placeCaret(root: HTMLElement, offset: number): void {
  const range = document.createRange();
  range.selectNodeContents(root);
  range.collapse(false);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  let left = offset;
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const length = node.textContent?.length ?? 0;
    if (left <= length) {
      range.setStart(node, left);
      range.collapse(true);
      break;
    }
    left -= length;
  }
  const sel = window.getSelection();
  sel?.removeAllRanges();
  sel?.addRange(range);
}

function looksEmpty(el: HTMLElement): boolean {
  return (el.textContent ?? "") === "" && el.querySelector("li") === null;
}

export function Editor({ html, onContent, ref }: { html: string; onContent: (html: string) => void; ref?: Ref<EditorHandle> }) {
  const el = useRef<HTMLDivElement>(null);
  const [empty, setEmpty] = useState(true);
  /** An input method is composing text at the caret. */
  const composing = useRef(false);

  const apply = () => {
    const node = el.current;
    if (!node) return;
    setEmpty(looksEmpty(node));
    onContent(sanitizeHtml(node.innerHTML));
  };

  useImperativeHandle(ref, () => ({
    format(command: string) {
      const node = el.current;
      if (!node) return;
      node.focus();
      document.execCommand(command, false);
      apply();
    },
    focus() {
      el.current?.focus();
    },
    focusEnd() {
      const node = el.current;
      if (!node) return;
      node.focus();
      const range = document.createRange();
      range.selectNodeContents(node);
      range.collapse(false);
      const sel = window.getSelection();
      sel?.removeAllRanges();
      sel?.addRange(range);
    },
    typeKeys(keys: readonly TypedKey[]) {
      const node = el.current;
      if (!node || keys.length === 0) return;
      if (document.activeElement !== node) node.focus();
      for (const k of keys) {
        if ("text" in k) document.execCommand("insertText", false, k.text);
        else if (k.key === "Enter") enterKey(node);
        else document.execCommand("delete", false);
      }
      apply();
    },
    replace(next: string) {
      const node = el.current;
      if (!node) return;
      if (node.innerHTML !== next) {
        // Text being composed would be torn apart; the next change brings the rest.
        if (composing.current) return;
        // A focused editor keeps the caret where it was in the text.
        const caret = document.activeElement === node ? caretOffset(node) : null;
        node.innerHTML = next;
        if (caret !== null) placeCaret(node, caret);
      }
      setEmpty(looksEmpty(node));
    },
  }));

  // An empty editor takes the note's text whenever the note has some: this is
  // what fills it when it first appears.
  useEffect(() => {
    const node = el.current;
    if (!node) return;
    if (node.innerHTML === "" && html !== "") node.innerHTML = html;
    setEmpty(looksEmpty(node));
  }, [html]);

  // Enter starts a new line with a line break rather than the surface's own
  // "a<div>b</div>", whose first line has no block of its own: the note's
  // plain text (titles, previews, search) sees the line break. In a list,
  // Enter keeps making new items.
  const onKeyDown = (e: ReactKeyboardEvent<HTMLDivElement>) => {
    // Ctrl+U underlines, as Ctrl+B and Ctrl+I make bold and italic.
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === "u") {
      e.preventDefault();
      document.execCommand("underline", false);
      apply();
      return;
    }
    if (e.key !== "Enter" || e.shiftKey || e.isComposing || !el.current) return;
    if (inListItem(el.current)) return;
    e.preventDefault();
    document.execCommand("insertLineBreak", false);
  };

  const onPaste = (e: ReactClipboardEvent<HTMLDivElement>) => {
    e.preventDefault();
    const data = e.clipboardData;
    if (!data) return;
    const rich = data.getData("text/html");
    const insert = rich !== "" ? sanitizeHtml(rich) : plainTextToHtml(data.getData("text/plain"));
    document.execCommand("insertHTML", false, insert);
    apply();
  };

  return (
    <div
      ref={el}
      className={"note-editor" + (empty ? " empty" : "")}
      contentEditable
      role="textbox"
      aria-multiline="true"
      aria-label="Note text"
      data-placeholder="Write something…"
      onInput={apply}
      onKeyDown={onKeyDown}
      onPaste={onPaste}
      onCompositionStart={() => (composing.current = true)}
      onCompositionEnd={() => (composing.current = false)}
    />
  );
}

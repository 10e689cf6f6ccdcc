// A new note's window is shown at once, but its editor is ready only once the
// page has loaded. The host holds the keys typed meanwhile; when the editor
// has the caret, this hands them over in the order they were typed: first
// the ones the host held, then any that reached the page while those were on
// their way.

import { useEffect, type RefObject } from "react";
import { currentWindow, hasHost } from "../shell/bridge";
import type { EditorHandle, TypedKey } from "./Editor";

/** What a key press would type into the editor, or null for keys that type nothing. */
export function typedKey(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "metaKey" | "isComposing">): TypedKey | null {
  if (e.ctrlKey || e.altKey || e.metaKey || e.isComposing) return null;
  if (e.key === "Enter" || e.key === "Backspace") return { key: e.key };
  if ([...e.key].length === 1) return { text: e.key };
  return null;
}

/** The host's answer, keeping only well-formed keys. */
export function heldKeys(answer: unknown): TypedKey[] {
  if (!Array.isArray(answer)) return [];
  const out: TypedKey[] = [];
  for (const k of answer as unknown[]) {
    if (typeof k !== "object" || k === null) continue;
    const { text, key } = k as { text?: unknown; key?: unknown };
    if (typeof text === "string" && text !== "") out.push({ text });
    else if (key === "Enter" || key === "Backspace") out.push({ key });
  }
  return out;
}

export function useHeldKeys(ready: boolean, editor: RefObject<EditorHandle | null>): void {
  useEffect(() => {
    if (!ready || !hasHost()) return;
    let done = false;
    const early: TypedKey[] = [];
    const onKey = (e: KeyboardEvent) => {
      const k = typedKey(e);
      if (!k) return;
      e.preventDefault();
      e.stopPropagation();
      early.push(k);
    };
    window.addEventListener("keydown", onKey, true);
    const finish = (held: TypedKey[]) => {
      if (done) return;
      done = true;
      window.removeEventListener("keydown", onKey, true);
      editor.current?.typeKeys([...held, ...early]);
    };
    currentWindow.takeHeldKeys().then(
      (answer) => finish(heldKeys(answer)),
      () => finish([]),
    );
    return () => {
      if (done) return;
      done = true;
      window.removeEventListener("keydown", onKey, true);
    };
  }, [ready, editor]);
}

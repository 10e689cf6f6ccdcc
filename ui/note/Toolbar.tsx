// The note's toolbar (formatting, checklist, pen, eraser, ink undo) and the
// pen's options (ink colour and size) shown while the pen is on.

import { useCallback, useEffect, useState, type MouseEvent as ReactMouseEvent, type RefObject } from "react";
import type { NoteColor } from "../model";
import { INK_COLORS, PEN_SIZES, strokeColor, type InkMode } from "../ink/ink";
import type { EditorHandle } from "./Editor";

const FORMATS = [
  { cmd: "bold", label: <b>B</b>, tip: "Bold" },
  { cmd: "italic", label: <i>I</i>, tip: "Italic" },
  { cmd: "underline", label: <u>U</u>, tip: "Underline" },
  { cmd: "strikeThrough", label: <s>S</s>, tip: "Strikethrough" },
  { cmd: "insertUnorderedList", label: "•≡", tip: "Bulleted list" },
] as const;

type FormatState = Partial<Record<(typeof FORMATS)[number]["cmd"], boolean>>;

/** Which formats the editor's selection has: none while the selection is elsewhere. */
function readFormats(): FormatState {
  const at = window.getSelection()?.anchorNode ?? null;
  const el = at instanceof Element ? at : (at?.parentElement ?? null);
  if (!el?.closest(".note-editor")) return {};
  const state: FormatState = {};
  for (const f of FORMATS) state[f.cmd] = document.queryCommandState(f.cmd);
  return state;
}

/** The formats of the editor's selection, followed as the selection moves. */
function useFormatState(): [FormatState, () => void] {
  const [state, setState] = useState<FormatState>({});
  const update = useCallback(() => {
    const next = readFormats();
    setState((was) => (FORMATS.every((f) => !was[f.cmd] === !next[f.cmd]) ? was : next));
  }, []);
  useEffect(() => {
    document.addEventListener("selectionchange", update);
    return () => document.removeEventListener("selectionchange", update);
  }, [update]);
  return [state, update];
}

export function Toolbar({
  editor,
  mode,
  setMode,
  canUndo,
  onUndo,
  onAddItem,
}: {
  editor: RefObject<EditorHandle | null>;
  mode: InkMode;
  setMode: (m: InkMode) => void;
  canUndo: boolean;
  onUndo: () => void;
  onAddItem: () => void;
}) {
  // Pressing a formatting button must not take the focus (and the selection)
  // from the editor.
  const keepFocus = (e: ReactMouseEvent) => e.preventDefault();
  // Each format shows whether the selection has it; a command with the
  // caret alone changes what comes next without moving the selection.
  const [formats, updateFormats] = useFormatState();
  return (
    <div className="note-toolbar" role="toolbar">
      {FORMATS.map((f) => (
        <button
          key={f.cmd}
          type="button"
          className={"tool-btn" + (formats[f.cmd] ? " active" : "")}
          title={f.tip}
          aria-label={f.tip}
          aria-pressed={!!formats[f.cmd]}
          onMouseDown={keepFocus}
          onClick={() => {
            editor.current?.format(f.cmd);
            updateFormats();
          }}
        >
          {f.label}
        </button>
      ))}
      <button type="button" className="tool-btn" title="Add a checklist item" aria-label="Add a checklist item" onClick={onAddItem}>
        ☑
      </button>
      <span className="sep" />
      <button
        type="button"
        className={"tool-btn" + (mode === "pen" ? " active" : "")}
        title="Pen (draw or write by hand)"
        aria-label="Pen (draw or write by hand)"
        aria-pressed={mode === "pen"}
        onClick={() => setMode(mode === "pen" ? "off" : "pen")}
      >
        ✎
      </button>
      <button
        type="button"
        className={"tool-btn" + (mode === "erase" ? " active" : "")}
        title="Eraser (removes whole strokes)"
        aria-label="Eraser (removes whole strokes)"
        aria-pressed={mode === "erase"}
        onClick={() => setMode(mode === "erase" ? "off" : "erase")}
      >
        ⌫
      </button>
      <button
        type="button"
        className="tool-btn"
        title="Undo last ink change"
        aria-label="Undo last ink change"
        disabled={!canUndo}
        onClick={onUndo}
      >
        ↶
      </button>
    </div>
  );
}

const INK_COLOR_NAMES = ["black", "red", "blue", "green"] as const;

/** The name of the toolbar's ink colour `index` as it shows on a note of `noteColor` (the first is light on a dark note). */
export function inkColorName(index: number, noteColor: NoteColor): string {
  return index === 0 && strokeColor(INK_COLORS[0], noteColor) !== INK_COLORS[0] ? "white" : (INK_COLOR_NAMES[index] ?? "");
}

/** Ink colour and pen size. They lie over the top of the content, so that
 * showing them does not move the strokes away from under the pen. */
export function InkOptions({
  noteColor,
  background,
  inkColor,
  setInkColor,
  penSize,
  setPenSize,
}: {
  noteColor: NoteColor;
  background: string;
  inkColor: string;
  setInkColor: (color: string) => void;
  penSize: number;
  setPenSize: (size: number) => void;
}) {
  return (
    <div className="ink-options" style={{ background }}>
      {INK_COLORS.map((c, i) => (
        <button
          key={c}
          type="button"
          className={"ink-color" + (c === inkColor ? " chosen" : "")}
          title="Ink colour"
          aria-label={`Ink colour ${inkColorName(i, noteColor)}${c === inkColor ? " (current)" : ""}`}
          aria-pressed={c === inkColor}
          style={{ background: strokeColor(c, noteColor) }}
          onClick={() => setInkColor(c)}
        />
      ))}
      <span className="sep" />
      {PEN_SIZES.map((s) => (
        <button
          key={s}
          type="button"
          className={"pen-size" + (s === penSize ? " chosen" : "")}
          title={"Pen size " + s}
          aria-label={"Pen size " + s}
          aria-pressed={s === penSize}
          onClick={() => setPenSize(s)}
        >
          <span className="pen-dot" style={{ width: s + 2, height: s + 2 }} />
        </button>
      ))}
    </div>
  );
}

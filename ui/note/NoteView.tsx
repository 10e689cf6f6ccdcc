// The note window's view: one note with its own title bar, the rich-text
// editor, the checklist, the ink layer and the tag footer. Every edit goes
// through `apply`, which keeps the authoritative copy of the note in a ref and
// either saves it at once or through the 350 ms autosave.

import { lazy, Suspense, useCallback, useEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent, MouseEvent as ReactMouseEvent, RefObject } from "react";
import {
  formatTags,
  makeId,
  normalizeNote,
  NOTE_COLORS,
  PALETTE,
  parseTags,
  type ChecklistItem,
  type Geo,
  type InkStroke,
  type Note,
  type NoteColor,
} from "../model";
import { deleteNote, getNote, onNoteIdsChanged, saveNote, sourceToken, writeLayoutEntry } from "../storage";
import { currentWindow, dialogs, hasHost, showBoard } from "../shell/bridge";
import { onFlush } from "../shell/flush";
import { DEFAULT_PEN_SIZE, INK_COLORS, inkContentHeight, PEN_SIZES, strokeColor, type InkMode } from "../ink/ink";
import { Editor, type EditorHandle } from "./Editor";
import { Checklist } from "./Checklist";
import { deleteFailureText, showFailure, useNoteSaver } from "./saver";
import { collapsedTitle } from "./title";
import { useHeldKeys } from "./useHeldKeys";
import { ResizeHandles } from "./ResizeHandles";
import "./note.css";

// Loaded when first needed: most notes have no ink, and few are exported.
const InkLayer = lazy(() => import("../ink/InkLayer").then((m) => ({ default: m.InkLayer })));
const exportFromNoteWindow = (note: Note) => import("../exchange").then((m) => m.exportFromNoteWindow(note));

/** Delay between the last typed change and its save. */
export const AUTOSAVE_MS = 350;
/** Delay between the last move or resize and recording the geometry. */
export const GEOMETRY_MS = 400;
/** Height of a collapsed window, logical pixels. */
export const COLLAPSED_HEIGHT = 44;
/** A window is never expanded to less than this, logical pixels. */
const MIN_EXPANDED_HEIGHT = 160;
const UNDO_LIMIT = 50;
const FIRST_TEXT_MARK = "paperwick:first-text";
const DELETE_QUESTION = "Delete this note? This can't be undone.";

function ignore(): void {}

export function NoteView({ id }: { id: string }) {
  const [note, setNote] = useState<Note | null>(null);
  const [missing, setMissing] = useState(false);
  const [typeAway, setTypeAway] = useState(false);
  const [tags, setTags] = useState("");
  const [colorsOpen, setColorsOpen] = useState(false);
  const [mode, setMode] = useState<InkMode>("off");
  const [inkColor, setInkColor] = useState<string>(INK_COLORS[0]);
  const [penSize, setPenSize] = useState<number>(DEFAULT_PEN_SIZE);
  const [undoDepth, setUndoDepth] = useState(0);
  const [grown, setGrown] = useState(0);

  const latest = useRef<Note | null>(null);
  const missingRef = useRef(false);
  const deleted = useRef(false);
  const closing = useRef(false);
  const autosave = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastGeo = useRef<Geo | null>(null);
  const expandedHeight = useRef(340);
  const history = useRef<InkStroke[][]>([]);
  const tagsRef = useRef("");
  tagsRef.current = tags;
  const editor = useRef<EditorHandle>(null);
  /** Counts the changes made here; a reload that overlaps one is dropped. */
  const changes = useRef(0);
  /** Saves on their way to the host; a flush waits for them. */
  const inFlight = useRef(new Set<Promise<unknown>>());
  const store = useCallback((n: Note): Promise<void> => {
    const p = saveNote(n);
    inFlight.current.add(p);
    const drop = () => inFlight.current.delete(p);
    p.then(drop, drop);
    return p;
  }, []);
  const { saver, failure: saveFailure } = useNoteSaver(store, () =>
    deleted.current ? null : latest.current,
  );

  const cancelAutosave = () => {
    if (autosave.current !== null) clearTimeout(autosave.current);
    autosave.current = null;
  };

  /** Merges a change into the note, draws it, and saves now or after the pause. */
  const apply = useCallback((fields: Partial<Note>, immediate: boolean) => {
    const cur = latest.current;
    if (!cur || deleted.current) return;
    const next = normalizeNote({ ...cur, ...fields, updatedAt: Date.now() });
    if (!next) return;
    changes.current++;
    // How soon typing reaches a new note (read by the quick-capture benchmark).
    if (cur.html === "" && next.html !== "" && performance.getEntriesByName(FIRST_TEXT_MARK).length === 0) {
      performance.mark(FIRST_TEXT_MARK);
    }
    latest.current = next;
    setNote(next);
    cancelAutosave();
    if (immediate) {
      saver.saveLater(next);
    } else {
      autosave.current = setTimeout(() => {
        autosave.current = null;
        if (!deleted.current) saver.saveLater(next);
      }, AUTOSAVE_MS);
    }
  }, [saver]);

  // Loading this note alone, and reloading it when another window changes it.
  useEffect(() => {
    let gone = false;
    let loadedOnce = false;
    const load = async () => {
      const seq = changes.current;
      let found: Note | null;
      try {
        found = await getNote(id);
      } catch {
        return; // the window stays as it is; the next notice tries again
      }
      // While a save of this window's changes has failed, the stored note is
      // older than the one on screen: keep what was typed.
      if (gone || missingRef.current || deleted.current || saver.unsaved) return;
      // An edit made here while the list was on its way is newer than what
      // came back, and its save will overwrite it: keep the edit on screen.
      if (changes.current !== seq) return;
      if (!found) {
        if (!loadedOnce) {
          missingRef.current = true;
          setMissing(true);
        }
        return;
      }
      // A blank note (just made with "+ New note" or the shortcut) opens
      // ready to type into.
      if (!loadedOnce && found.html === "" && found.checklist.length === 0 && found.strokes.length === 0) {
        setTypeAway(true);
      }
      loadedOnce = true;
      latest.current = found;
      setNote(found);
      setTags(formatTags(found.tags));
      editor.current?.replace(found.html);
    };
    // One load at a time; notices that come meanwhile make one more load
    // after it.
    let running = false;
    let queued = false;
    const request = () => {
      if (running) {
        queued = true;
        return;
      }
      running = true;
      void load()
        .catch(() => {})
        .finally(() => {
          running = false;
          if (queued && !gone) {
            queued = false;
            request();
          }
        });
    };
    request();
    const off = onNoteIdsChanged((source, ids) => {
      if (source !== sourceToken && (ids === null || ids.includes(id))) request();
    });
    return () => {
      gone = true;
      off();
    };
  }, [id, saver]);

  useEffect(() => {
    if (typeAway && note) editor.current?.focus();
  }, [typeAway, note !== null]); // eslint-disable-line react-hooks/exhaustive-deps
  useHeldKeys(typeAway && note !== null, editor);

  useEffect(() => {
    if (note) document.title = "Paperwick note";
  }, [note !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  // One last save when the page goes away, unless the note was deleted here.
  useEffect(() => {
    const onUnload = () => {
      cancelAutosave();
      if (latest.current && !deleted.current) saver.saveLater(latest.current);
    };
    window.addEventListener("pagehide", onUnload);
    return () => window.removeEventListener("pagehide", onUnload);
  }, [saver]);

  // Before the program ends: the autosave that has not run yet, and tags
  // typed but not yet committed, are saved now; saves on their way are
  // waited for.
  useEffect(
    () =>
      onFlush(async () => {
        const cur = latest.current;
        if (cur && !deleted.current) {
          let pending = autosave.current !== null;
          cancelAutosave();
          const typedTags = parseTags(tagsRef.current);
          if (typedTags.join("\u0000") !== cur.tags.join("\u0000")) {
            apply({ tags: typedTags }, false);
            cancelAutosave();
            pending = true;
          }
          if (pending && latest.current) await saver.save(latest.current).catch(ignore);
        }
        await Promise.allSettled([...inFlight.current]);
      }),
    [apply, saver],
  );

  // Window geometry, recorded 400 ms after the last move or resize.
  useEffect(() => {
    if (!hasHost()) return;
    let gone = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const record = async () => {
      if (closing.current || gone) return;
      try {
        const [pos, size] = await Promise.all([currentWindow.outerPosition(), currentWindow.innerSize()]);
        if (closing.current || gone) return;
        const geo = { x: pos.x, y: pos.y, w: size.width, h: size.height };
        lastGeo.current = geo;
        await writeLayoutEntry(id, geo, true);
      } catch {
        // Not recorded this time; the next move or resize tries again.
      }
    };
    const later = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void record();
      }, GEOMETRY_MS);
    };
    const subs = [currentWindow.onMoved(later), currentWindow.onResized(later)];
    void record();
    return () => {
      gone = true;
      if (timer !== null) clearTimeout(timer);
      for (const s of subs) s.then((off) => off(), ignore);
    };
  }, [id]);

  const togglePin = () => {
    const cur = latest.current;
    if (!cur) return;
    const pinned = !cur.pinned;
    apply({ pinned }, true);
    if (hasHost()) currentWindow.setAlwaysOnTop(pinned).catch(ignore);
  };

  const chooseColor = (color: NoteColor) => {
    apply({ color }, true);
    setColorsOpen(false);
  };

  const toggleCollapse = async () => {
    const cur = latest.current;
    if (!cur) return;
    const collapsed = !cur.collapsed;
    apply({ collapsed }, true);
    if (!hasHost()) return;
    try {
      const [scale, size] = await Promise.all([currentWindow.scaleFactor(), currentWindow.innerSize()]);
      const s = scale > 0 ? scale : 1;
      const width = size.width / s;
      if (collapsed) {
        expandedHeight.current = Math.max(size.height / s, MIN_EXPANDED_HEIGHT);
        await currentWindow.setSize(width, COLLAPSED_HEIGHT);
      } else {
        await currentWindow.setSize(width, expandedHeight.current);
      }
    } catch {
      // The note keeps its state; the window keeps its size.
    }
  };

  const commitTags = () => apply({ tags: parseTags(tagsRef.current) }, true);

  const askDelete = async (): Promise<boolean> => {
    if (hasHost()) {
      try {
        return await dialogs.confirm(DELETE_QUESTION, { title: "Paperwick", kind: "warning" });
      } catch {
        return false;
      }
    }
    return window.confirm(DELETE_QUESTION);
  };

  const onDelete = async () => {
    if (!(await askDelete())) return;
    closing.current = true;
    cancelAutosave();
    deleted.current = true;
    try {
      await deleteNote(id);
    } catch (err) {
      // The note is still stored: keep the window working so nothing typed is lost.
      closing.current = false;
      deleted.current = false;
      void showFailure(deleteFailureText(err));
      return;
    }
    saver.stop();
    if (!hasHost()) window.close();
  };

  const onClose = async () => {
    closing.current = true;
    try {
      const cur = latest.current;
      if (cur && !deleted.current) {
        cancelAutosave();
        await saver.save(cur);
      }
      if (hasHost()) {
        const geo = lastGeo.current;
        if (geo) await writeLayoutEntry(id, geo, false);
        await currentWindow.close();
      } else {
        window.close();
      }
    } catch {
      closing.current = false; // the window stays open and keeps working
    }
  };

  // Export this note: save `latest.current` (awaited), then run the export
  // flow for it under its title; failures go to an alert box.
  const onExport = () => {
    const cur = latest.current;
    if (cur && !deleted.current) void exportFromNoteWindow(cur);
  };

  // A press on the bar or its title moves the window; a double click maximises.
  const onBarMouseDown = (e: ReactMouseEvent<HTMLElement>) => {
    if (e.button !== 0 || !hasHost()) return;
    if ((e.target as HTMLElement).closest("button")) return;
    e.preventDefault();
    if (e.detail === 2) currentWindow.toggleMaximize().catch(ignore);
    else currentWindow.startDragging().catch(ignore);
  };

  const onInk = (strokes: InkStroke[]) => {
    const cur = latest.current;
    if (!cur) return;
    history.current.push(cur.strokes);
    if (history.current.length > UNDO_LIMIT) history.current.shift();
    setUndoDepth(history.current.length);
    apply({ strokes }, true);
  };

  const undo = () => {
    const prev = history.current.pop();
    setUndoDepth(history.current.length);
    if (prev) apply({ strokes: prev }, true);
  };

  const onReach = (y: number) => setGrown((g) => Math.max(g, Math.ceil(y + 120)));

  const setChecklist = (checklist: ChecklistItem[], immediate: boolean) => apply({ checklist }, immediate);

  /** Changes (or, with null, removes) one checklist item, found by its place, else by id. */
  const editItem = (
    index: number,
    itemId: string,
    change: ((item: ChecklistItem) => ChecklistItem) | null,
    immediate: boolean,
  ) => {
    const list = latest.current?.checklist ?? [];
    const at = list[index]?.id === itemId ? index : list.findIndex((i) => i.id === itemId);
    if (at < 0) return;
    const next = change ? list.map((i, n) => (n === at ? change(i) : i)) : list.filter((_, n) => n !== at);
    setChecklist(next, immediate);
  };

  const addItem = () => {
    const cur = latest.current;
    if (!cur) return;
    const item: ChecklistItem = { id: makeId("c"), text: "", done: false };
    setChecklist([...cur.checklist, item], true);
    setTimeout(() => document.getElementById("hv-" + item.id)?.focus(), 0);
  };

  if (missing) return <div className="note-missing muted">This note was deleted.</div>;
  if (!note) return null;

  const palette = PALETTE[note.color];
  const dark = note.color === "slate";
  const collapsed = note.collapsed;
  const contentHeight = Math.max(inkContentHeight(note.strokes), grown);
  const pinTip = note.pinned ? "Unpin (stop keeping on top)" : "Keep on top";

  return (
    <div
      className={"note-frame" + (dark ? " note-dark" : "") + (collapsed ? " collapsed" : "")}
      style={{ background: palette.bg, borderColor: palette.edge }}
      data-color={note.color}
    >
      <div className="note-bar" style={{ background: palette.edge }} onMouseDown={onBarMouseDown}>
        <button
          type="button"
          className={"bar-btn" + (note.pinned ? " active" : "")}
          title={pinTip}
          aria-label={pinTip}
          aria-pressed={note.pinned}
          onClick={togglePin}
        >
          📌
        </button>
        <button
          type="button"
          className="bar-btn"
          title="Colour"
          aria-label="Colour"
          aria-expanded={colorsOpen}
          onClick={() => setColorsOpen((o) => !o)}
        >
          <span className="color-dot" style={{ background: palette.edge }} />
        </button>
        <div className="note-title">{collapsed ? collapsedTitle(note.html) : ""}</div>
        {hasHost() && (
          <button
            type="button"
            className="bar-btn"
            title="Show the board (all notes)"
            aria-label="Show the board (all notes)"
            onClick={() => void showBoard().catch(ignore)}
          >
            ▦
          </button>
        )}
        <button
          type="button"
          className="bar-btn"
          title={collapsed ? "Expand" : "Collapse"}
          aria-label={collapsed ? "Expand" : "Collapse"}
          onClick={() => void toggleCollapse()}
        >
          {collapsed ? "▾" : "▴"}
        </button>
        <button
          type="button"
          className="bar-btn"
          title="Export this note as a Paperwick file…"
          aria-label="Export this note as a Paperwick file…"
          onClick={onExport}
        >
          ⤓
        </button>
        <button
          type="button"
          className="bar-btn bar-btn-bin"
          title="Delete note"
          aria-label="Delete note"
          onClick={() => void onDelete()}
        >
          🗑
        </button>
        <button
          type="button"
          className="bar-btn"
          title="Close (the note is kept)"
          aria-label="Close (the note is kept)"
          onClick={() => void onClose()}
        >
          ✕
        </button>
      </div>

      {saveFailure !== null && (
        <div className="note-unsaved" role="alert" title={saveFailure}>
          <strong>Not saved</strong> {saveFailure}
        </div>
      )}

      {colorsOpen && !collapsed && (
        <div className="color-row">
          {NOTE_COLORS.map((c) => (
            <button
              key={c}
              type="button"
              className={"swatch" + (c === note.color ? " current" : "")}
              title={PALETTE[c].label}
              aria-label={PALETTE[c].label}
              style={{ background: PALETTE[c].bg, borderColor: PALETTE[c].edge }}
              onClick={() => chooseColor(c)}
            />
          ))}
        </div>
      )}

      {!collapsed && (
        <Toolbar
          editor={editor}
          mode={mode}
          setMode={setMode}
          canUndo={undoDepth > 0}
          onUndo={undo}
          onAddItem={addItem}
        />
      )}
      {/* The ink options lie over the top of the content, so that showing
          them does not move the strokes away from under the pen. */}
      <div className="note-main" hidden={collapsed}>
        {mode === "pen" && (
          <div className="ink-options" style={{ background: palette.bg }}>
            {INK_COLORS.map((c) => (
              <button
                key={c}
                type="button"
                className={"ink-color" + (c === inkColor ? " chosen" : "")}
                title="Ink colour"
                aria-label="Ink colour"
                aria-pressed={c === inkColor}
                style={{ background: strokeColor(c, note.color) }}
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
        )}
        <div className="note-body">
          <div className="note-content" style={{ minHeight: `max(100%, ${contentHeight}px)` }}>
            <Editor
              ref={editor}
              html={note.html}
              onContent={(html) => apply({ html }, false)}
            />
            <Checklist
              items={note.checklist}
              onText={(index, itemId, text) => editItem(index, itemId, (i) => ({ ...i, text }), false)}
              onToggle={(index, itemId) => editItem(index, itemId, (i) => ({ ...i, done: !i.done }), true)}
              onRemove={(index, itemId) => editItem(index, itemId, null, true)}
              onAdd={addItem}
            />
            {(note.strokes.length > 0 || mode !== "off") && (
              <Suspense fallback={null}>
                <InkLayer
                  strokes={note.strokes}
                  mode={mode}
                  color={strokeColor(inkColor, note.color)}
                  size={penSize}
                  onChange={onInk}
                  onReach={onReach}
                  dark={dark}
                />
              </Suspense>
            )}
          </div>
        </div>
      </div>

      {!collapsed && (
        <input
          className="note-tags"
          type="text"
          placeholder="#tags"
          aria-label="Tags"
          value={tags}
          spellCheck={false}
          onChange={(e) => setTags(e.target.value)}
          onBlur={commitTags}
          onKeyDown={(e: ReactKeyboardEvent<HTMLInputElement>) => {
            if (e.key === "Enter") {
              e.preventDefault();
              e.currentTarget.blur();
            }
          }}
        />
      )}
      {hasHost() && <ResizeHandles collapsed={collapsed} />}
    </div>
  );
}

const FORMATS = [
  { cmd: "bold", label: <b>B</b>, tip: "Bold" },
  { cmd: "italic", label: <i>I</i>, tip: "Italic" },
  { cmd: "underline", label: <u>U</u>, tip: "Underline" },
  { cmd: "strikeThrough", label: <s>S</s>, tip: "Strikethrough" },
  { cmd: "insertUnorderedList", label: "•≡", tip: "Bulleted list" },
] as const;

function Toolbar({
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
  return (
    <div className="note-toolbar" role="toolbar">
      {FORMATS.map((f) => (
        <button
          key={f.cmd}
          type="button"
          className="tool-btn"
          title={f.tip}
          aria-label={f.tip}
          onMouseDown={keepFocus}
          onClick={() => editor.current?.format(f.cmd)}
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

// The note window's view: one note with its own title bar, the rich-text
// editor, the checklist, the ink layer and the tag footer. The note itself
// (loading, saving, deleting, closing) is the document's job
// (useNoteDocument), the window's place and size the window's
// (useNoteWindow); this view lays out the pieces and wires their edits.

import { lazy, Suspense, useEffect, useRef, useState } from "react";
import type { KeyboardEvent as ReactKeyboardEvent } from "react";
import { PALETTE, type ChecklistItem, type Note, type NoteColor } from "../model";
import { hasHost } from "../shell/bridge";
import { DEFAULT_PEN_SIZE, INK_COLORS, inkContentHeight, type InkMode } from "../ink/ink";
import { Editor, type EditorHandle } from "./Editor";
import { Checklist } from "./Checklist";
import { editItem, newItem } from "./checklistEdits";
import { ResizeHandles } from "./ResizeHandles";
import { ColorRow, TitleBar } from "./TitleBar";
import { InkOptions, Toolbar } from "./Toolbar";
import { useEditorFocus } from "./useEditorFocus";
import { useHeldKeys } from "./useHeldKeys";
import { useInkUndo } from "./useInkUndo";
import { useNoteDocument } from "./useNoteDocument";
import { useNoteWindow } from "./useNoteWindow";
import "./note.css";

// Loaded when first needed: most notes have no ink, and few are exported.
const InkLayer = lazy(() => import("../ink/InkLayer").then((m) => ({ default: m.InkLayer })));
const exportFromNoteWindow = (note: Note) => import("../exchange").then((m) => m.exportFromNoteWindow(note));

export function NoteView({ id }: { id: string }) {
  const editor = useRef<EditorHandle>(null);
  const win = useNoteWindow(id);
  const doc = useNoteDocument(id, editor, win);
  const { note, latest, apply } = doc;
  const ink = useInkUndo(latest, apply);

  const [colorsOpen, setColorsOpen] = useState(false);
  const [mode, setMode] = useState<InkMode>("off");
  const [inkColor, setInkColor] = useState<string>(INK_COLORS[0]);
  const [penSize, setPenSize] = useState<number>(DEFAULT_PEN_SIZE);
  const [grown, setGrown] = useState(0);

  useEditorFocus(note !== null, editor);
  useHeldKeys(doc.typeAway && note !== null, editor);

  useEffect(() => {
    if (note) document.title = "Paperwick note";
  }, [note !== null]); // eslint-disable-line react-hooks/exhaustive-deps

  if (doc.missing) return <div className="note-missing muted">This note was deleted.</div>;
  if (!note) return null;

  const togglePin = () => {
    if (!latest.current) return;
    const pinned = !latest.current.pinned;
    apply({ pinned }, true);
    win.setAlwaysOnTop(pinned);
  };
  const toggleCollapse = () => {
    if (!latest.current) return;
    const collapsed = !latest.current.collapsed;
    apply({ collapsed }, true);
    void win.setCollapsed(collapsed);
  };
  const chooseColor = (color: NoteColor) => {
    apply({ color }, true);
    setColorsOpen(false);
  };
  // Saves the note (awaited), then exports it under its title; failures go to an alert box.
  const exportNote = () => {
    const cur = doc.live();
    if (cur) void exportFromNoteWindow(cur);
  };

  const changeItem = (index: number, itemId: string, change: ((item: ChecklistItem) => ChecklistItem) | null, immediate: boolean) => {
    const next = editItem(latest.current?.checklist ?? [], index, itemId, change);
    if (next) apply({ checklist: next }, immediate);
  };
  const addItem = () => {
    const cur = latest.current;
    if (!cur) return;
    const item = newItem();
    apply({ checklist: [...cur.checklist, item] }, true);
    setTimeout(() => document.getElementById("hv-" + item.id)?.focus(), 0);
  };

  const palette = PALETTE[note.color];
  const dark = note.color === "slate";
  const collapsed = note.collapsed;
  const contentHeight = Math.max(inkContentHeight(note.strokes), grown);

  return (
    <main
      className={"note-frame" + (dark ? " note-dark" : "") + (collapsed ? " collapsed" : "")}
      style={{ background: palette.bg, borderColor: palette.edge }}
      data-color={note.color}
    >
      <TitleBar
        note={note}
        colorsOpen={colorsOpen}
        actions={{
          onPin: togglePin,
          onColors: () => setColorsOpen((o) => !o),
          onCollapse: toggleCollapse,
          onExport: exportNote,
          onDelete: () => void doc.remove(),
          onClose: () => void doc.close(),
        }}
      />

      {doc.saveFailure !== null && (
        <div className="note-unsaved" role="alert" title={doc.saveFailure}>
          <strong>Not saved</strong> {doc.saveFailure}
        </div>
      )}

      {colorsOpen && !collapsed && <ColorRow current={note.color} onChoose={chooseColor} />}

      {!collapsed && <Toolbar editor={editor} mode={mode} setMode={setMode} canUndo={ink.canUndo} onUndo={ink.undo} onAddItem={addItem} />}
      <div className="note-main" hidden={collapsed}>
        {mode === "pen" && (
          <InkOptions
            noteColor={note.color}
            background={palette.bg}
            inkColor={inkColor}
            setInkColor={setInkColor}
            penSize={penSize}
            setPenSize={setPenSize}
          />
        )}
        <div className="note-body">
          <div className="note-content" style={{ minHeight: `max(100%, ${contentHeight}px)` }}>
            <Editor ref={editor} html={note.html} onContent={(html) => apply({ html }, false)} />
            <Checklist
              items={note.checklist}
              onText={(index, itemId, text) => changeItem(index, itemId, (i) => ({ ...i, text }), false)}
              onToggle={(index, itemId) => changeItem(index, itemId, (i) => ({ ...i, done: !i.done }), true)}
              onRemove={(index, itemId) => changeItem(index, itemId, null, true)}
              onAdd={addItem}
            />
            {(note.strokes.length > 0 || mode !== "off") && (
              <Suspense fallback={null}>
                <InkLayer
                  strokes={note.strokes}
                  mode={mode}
                  color={inkColor}
                  size={penSize}
                  onChange={ink.change}
                  onReach={(y) => setGrown((g) => Math.max(g, Math.ceil(y + 120)))}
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
          value={doc.tags}
          spellcheck={false}
          onChange={(e) => doc.setTags(e.currentTarget.value)}
          onBlur={doc.commitTags}
          onKeyDown={(e: ReactKeyboardEvent<HTMLInputElement>) => {
            if (e.key === "Enter") {
              e.preventDefault();
              e.currentTarget.blur();
            }
          }}
        />
      )}
      {hasHost() && <ResizeHandles collapsed={collapsed} />}
    </main>
  );
}

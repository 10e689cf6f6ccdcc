// The note's title bar: pin, colour, the title while collapsed, the board,
// collapse, export, delete and close. A press on the bar or its title moves
// the window; a double click maximises it.

import type { MouseEvent as ReactMouseEvent } from "react";
import { NOTE_COLORS, PALETTE, type Note, type NoteColor } from "../model";
import { currentWindow, hasHost, showBoard } from "../shell/bridge";
import { collapsedTitle } from "./title";

function ignore(): void {}

export interface TitleBarActions {
  onPin(): void;
  onColors(): void;
  onCollapse(): void;
  onExport(): void;
  onDelete(): void;
  onClose(): void;
}

export function TitleBar({ note, colorsOpen, actions }: { note: Note; colorsOpen: boolean; actions: TitleBarActions }) {
  const palette = PALETTE[note.color];
  const collapsed = note.collapsed;
  const pinTip = note.pinned ? "Unpin (stop keeping on top)" : "Keep on top";
  const title = collapsed ? collapsedTitle(note.html) : "";

  const onBarMouseDown = (e: ReactMouseEvent<HTMLElement>) => {
    if (e.button !== 0 || !hasHost()) return;
    if ((e.target as HTMLElement).closest("button")) return;
    e.preventDefault();
    if (e.detail === 2) currentWindow.toggleMaximize().catch(ignore);
    else currentWindow.startDragging().catch(ignore);
  };

  return (
    <div className="note-bar" style={{ background: palette.edge }} onMouseDown={onBarMouseDown}>
      <button
        type="button"
        className={"bar-btn" + (note.pinned ? " active" : "")}
        title={pinTip}
        aria-label={pinTip}
        aria-pressed={note.pinned}
        onClick={actions.onPin}
      >
        📌
      </button>
      {/* The colour row opens only under an expanded note; while it is open
          the button has no tooltip, which would lie over the swatches. */}
      {!collapsed && (
        <button
          type="button"
          className="bar-btn"
          title={colorsOpen ? undefined : "Colour"}
          aria-label="Colour"
          aria-expanded={colorsOpen}
          onClick={actions.onColors}
        >
          <span className="color-dot" style={{ background: palette.edge }} />
        </button>
      )}
      <div className="note-title" title={title || undefined}>
        {title}
      </div>
      {hasHost() && (
        <BarButton tip="Show the board (all notes)" onClick={() => void showBoard().catch(ignore)}>
          ▦
        </BarButton>
      )}
      <BarButton tip={collapsed ? "Expand" : "Collapse"} onClick={actions.onCollapse}>
        {collapsed ? "▾" : "▴"}
      </BarButton>
      {/* A collapsed note keeps its width for its title. */}
      {!collapsed && (
        <BarButton tip="Export this note as a Paperwick file…" onClick={actions.onExport}>
          ⤓
        </BarButton>
      )}
      <BarButton tip="Delete note" className="bar-btn-bin" onClick={actions.onDelete}>
        🗑
      </BarButton>
      <BarButton tip="Close (the note is kept)" onClick={actions.onClose}>
        ✕
      </BarButton>
    </div>
  );
}

function BarButton({
  tip,
  className,
  onClick,
  children,
}: {
  tip: string;
  className?: string;
  onClick: () => void;
  children: React.ReactNode;
}) {
  return (
    <button type="button" className={"bar-btn" + (className ? " " + className : "")} title={tip} aria-label={tip} onClick={onClick}>
      {children}
    </button>
  );
}

/** The seven colours, shown under the bar while the colour button is open. */
export function ColorRow({ current, onChoose }: { current: NoteColor; onChoose: (color: NoteColor) => void }) {
  return (
    <div className="color-row">
      {NOTE_COLORS.map((c) => (
        <button
          key={c}
          type="button"
          className={"swatch" + (c === current ? " current" : "")}
          title={PALETTE[c].label}
          aria-label={c === current ? `${PALETTE[c].label} (current)` : PALETTE[c].label}
          style={{ background: PALETTE[c].bg, borderColor: PALETTE[c].edge }}
          onClick={() => onChoose(c)}
        />
      ))}
    </div>
  );
}

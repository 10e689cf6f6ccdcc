import { memo } from "react";
import { colorInfo, htmlToText, isDarkColor, noteTitle, type Note } from "../model";
import { InkThumbnail } from "../ink/InkThumbnail";
import type { CardNote } from "../storage/cards";

const CHECKLIST_PREVIEW = 4;

/** The card's text preview: every line after the first (the title), joined by spaces. */
export function previewText(note: Pick<Note, "html">): string {
  const lines = htmlToText(note.html).split("\n");
  const rest = lines.slice(1).join(" ");
  return rest.trim() === "" ? "" : rest;
}

/** One note on the board. Double-click anywhere on the card (outside its buttons) opens it. */
export const NoteCard = memo(function NoteCard({
  note,
  onOpen,
  onDelete,
}: {
  note: CardNote;
  onOpen: (note: Note) => void;
  onDelete: (note: Note) => void;
}) {
  const colors = colorInfo(note.color);
  const dark = isDarkColor(note.color);
  const title = noteTitle(note);
  const preview = previewText(note);
  const items = note.checklist;
  const done = items.reduce((n, item) => (item.done ? n + 1 : n), 0);
  const tags = note.tags.map((t) => "#" + t).join(" ");

  return (
    <article
      className={dark ? "card card-dark" : "card"}
      style={{ background: colors.bg, borderColor: colors.edge }}
      data-note-id={note.id}
      aria-label={title}
      onDoubleClick={(e) => {
        if ((e.target as HTMLElement).closest("button")) return;
        onOpen(note);
      }}
    >
      <div className="card-head">
        <h3 className="card-title">{title}</h3>
        {note.pinned && (
          <span className="card-pin" title="Kept on top" aria-label="Kept on top">
            📌
          </span>
        )}
      </div>
      {preview !== "" && <p className="card-preview">{preview}</p>}
      {items.length > 0 && (
        <div className="card-checklist">
          <ul>
            {items.slice(0, CHECKLIST_PREVIEW).map((item, i) => (
              <li key={i} className={item.done ? "done" : undefined}>
                {(item.done ? "☑" : "☐") + " " + item.text}
              </li>
            ))}
          </ul>
          <div className="card-muted card-checklist-sum">{`${done}/${items.length} done`}</div>
        </div>
      )}
      {(note.ink !== undefined || note.strokes.length > 0) && (
        <InkThumbnail strokes={note.strokes} thumbnail={note.ink} width={200} height={70} dark={dark} />
      )}
      <div className="card-foot">
        <span className="card-tags card-muted">{tags}</span>
        <button type="button" className="btn-small" onClick={() => onOpen(note)}>
          Open
        </button>
        <button type="button" className="btn-small" title="Delete note" onClick={() => onDelete(note)}>
          Delete
        </button>
      </div>
    </article>
  );
});

import { memo, useEffect, useState } from "react";
import { colorInfo, htmlToText, isDarkColor, noteTitle, type Note } from "../model";
import { InkThumbnail } from "../ink/InkThumbnail";
import type { CardNote } from "../storage/cards";
import { thumbnails } from "../storage/thumbnails";

const CHECKLIST_PREVIEW = 4;

/** The card's text preview: every line after the first (the title), joined by spaces. */
export function previewText(note: Pick<Note, "html">): string {
  const lines = htmlToText(note.html).split("\n");
  const rest = lines.slice(1).join(" ");
  return rest.trim() === "" ? "" : rest;
}

/**
 * The thumbnail text a card draws: its own, or for a card marked `inked`
 * the one fetched for it (undefined while on its way, or when there is
 * none or the call failed: a later drawing of the card asks again). The text
 * fetched is only ever drawn for the card it was fetched for.
 */
function useCardInk(card: CardNote): string | undefined {
  const [fetched, setFetched] = useState<{ card: CardNote; text: string } | null>(null);
  useEffect(() => {
    if (card.ink !== undefined || !card.inked) return;
    let live = true;
    thumbnails.load(card).then(
      (text) => {
        if (live) setFetched((was) => (was?.card === card && was.text === text ? was : { card, text }));
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [card]);
  const text = card.ink ?? (!card.inked ? undefined : fetched?.card === card ? fetched.text : thumbnails.keptText(card));
  useEffect(() => {
    // After the thumbnail's own effect has drawn it.
    if (card.ink === undefined && text !== undefined && text !== "") thumbnails.shown(card);
  }, [card, text]);
  return text === "" ? undefined : text;
}

/**
 * One note on the board. Double-click anywhere on the card (outside its
 * buttons) opens it; so does Enter on the focused card, and Delete asks to
 * delete it. Only the `active` card (the grid's tab stop) and its buttons
 * are reached by Tab.
 */
export const NoteCard = memo(function NoteCard({
  note,
  active,
  onOpen,
  onDelete,
}: {
  note: CardNote;
  active: boolean;
  onOpen: (note: Note) => void;
  onDelete: (note: Note) => void;
}) {
  const colors = colorInfo(note.color);
  const dark = isDarkColor(note.color);
  const title = noteTitle(note, note.strokes.length > 0 || note.inked === true || (note.ink ?? "") !== "");
  const preview = previewText(note);
  const items = note.checklist;
  const done = items.reduce((n, item) => (item.done ? n + 1 : n), 0);
  const tags = note.tags.map((t) => "#" + t).join(" ");
  const ink = useCardInk(note);
  const tabIndex = active ? 0 : -1;

  return (
    <article
      className={dark ? "card card-dark" : "card"}
      style={{ background: colors.bg, borderColor: colors.edge }}
      data-note-id={note.id}
      aria-label={title}
      tabIndex={tabIndex}
      onDblClick={(e) => {
        if ((e.target as HTMLElement).closest("button")) return;
        onOpen(note);
      }}
      onKeyDown={(e) => {
        if (e.target !== e.currentTarget || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
        if (e.key === "Enter") onOpen(note);
        else if (e.key === "Delete") onDelete(note);
        else return;
        e.preventDefault();
      }}
    >
      <div className="card-head">
        <h2 className="card-title">{title}</h2>
        {note.pinned && (
          <span className="card-pin" role="img" title="Kept on top" aria-label="Kept on top">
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
      {/* A thumbnail on its way takes its place already: the card keeps its height when it comes. */}
      {(note.ink !== undefined || note.inked === true || note.strokes.length > 0) && (
        <InkThumbnail strokes={note.strokes} thumbnail={ink} width={200} height={70} dark={dark} />
      )}
      <div className="card-foot">
        {tags !== "" && <span className="card-tags card-muted">{tags}</span>}
        <button type="button" className="btn-small" aria-label={`Open note “${title}”`} tabIndex={tabIndex} onClick={() => onOpen(note)}>
          Open
        </button>
        <button
          type="button"
          className="btn-small"
          title="Delete note"
          aria-label={`Delete note “${title}”`}
          tabIndex={tabIndex}
          onClick={() => onDelete(note)}
        >
          Delete
        </button>
      </div>
    </article>
  );
});

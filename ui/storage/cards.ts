// The board's light list. Inside the program the host answers every note
// without its ink strokes, which can make up nearly all of a large store, and
// with a thumbnail of the ink in their place (made once and kept by the
// host). Without the host the notes are at hand anyway and keep their strokes.

import { normalizeNote, type Note } from "../model";
import { hasHost, invoke } from "../shell/bridge";
import { listNotes } from "./index";

/**
 * A note as the board holds it. With `ink` set, `strokes` is empty and `ink`
 * is the thumbnail's text (drawn by the card); without it, the strokes are
 * the note's own.
 */
/** Performance marks of each reading: asked, answered (read as JSON), and made into cards. */
export const CARDS_ASKED = "paperwick:cards-asked";
export const CARDS_ANSWERED = "paperwick:cards-answered";
export const CARDS_READ = "paperwick:cards-read";

export type CardNote = Note & { ink?: string };

/** Every stored note that passes normalisation, as the board's cards need them, in stored order. */
export async function listCards(): Promise<CardNote[]> {
  if (!hasHost()) return listNotes();
  performance.mark(CARDS_ASKED);
  const value = await invoke("list_cards");
  performance.mark(CARDS_ANSWERED);
  if (!Array.isArray(value)) throw new Error("The note list could not be read.");
  const cards: CardNote[] = [];
  for (const item of value) {
    if (item === null || typeof item !== "object") continue;
    const { note, ink } = item as { note?: unknown; ink?: unknown };
    const card: CardNote | null = normalizeNote(note);
    if (!card) continue;
    if (typeof ink === "string" && ink !== "") card.ink = ink;
    cards.push(card);
  }
  performance.mark(CARDS_READ);
  return cards;
}

/**
 * The whole notes behind `cards`, in the same order, read from the store
 * (a card may lack its strokes). A note deleted meanwhile is left out.
 */
export async function wholeNotes(cards: readonly Pick<Note, "id">[]): Promise<Note[]> {
  const byId = new Map((await listNotes()).map((n) => [n.id, n]));
  const notes: Note[] = [];
  for (const card of cards) {
    const note = byId.get(card.id);
    if (note) notes.push(note);
  }
  return notes;
}

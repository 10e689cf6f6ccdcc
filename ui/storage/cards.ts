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
  const cards = readCards(value);
  performance.mark(CARDS_READ);
  return cards;
}

/** The most notes whose cards are asked for by name; past it the whole list is read. */
export const MAX_CARDS_BY_ID = 1000;

/**
 * The cards of the notes named, in stored order; a note that is not stored
 * (deleted) has none. Without the host, read from the whole list.
 */
export async function cardsOf(ids: readonly string[]): Promise<CardNote[]> {
  if (!hasHost()) {
    const wanted = new Set(ids);
    return (await listNotes()).filter((n) => wanted.has(n.id));
  }
  return readCards(await invoke("get_cards", { ids: [...ids] }));
}

function readCards(value: unknown): CardNote[] {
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
  return cards;
}

/**
 * `list` with the cards of the notes named in `ids` replaced by `fresh`:
 * a card in place where it was, a new one at the end, and the cards of named
 * notes that `fresh` lacks (deleted) taken out. `list` itself is not changed.
 */
export function mergeCards<T extends { id: string }>(list: readonly T[], ids: readonly string[], fresh: readonly T[]): T[] {
  const named = new Set(ids);
  const byId = new Map(fresh.map((c) => [c.id, c]));
  const out: T[] = [];
  const placed = new Set<string>();
  for (const card of list) {
    if (!named.has(card.id)) {
      out.push(card);
      continue;
    }
    const next = byId.get(card.id);
    if (next && !placed.has(card.id)) {
      out.push(next);
      placed.add(card.id);
    }
  }
  for (const card of fresh) {
    if (!placed.has(card.id)) {
      out.push(card);
      placed.add(card.id);
    }
  }
  return out;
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

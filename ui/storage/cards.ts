// The board's light list. Inside the program the host answers every note
// without its ink strokes, which can make up nearly all of a large store, and
// with no more than a mark in their place that the note has ink: the cards in
// view fetch their thumbnails (made once and kept by the host) on their own
// (see ./thumbnails). A host that answers with the thumbnail text in each
// card is still read. Without the host the notes are at hand anyway and keep
// their strokes.

import { normalizeNote, type Note } from "../model";
import { hasHost, invoke } from "../shell/bridge";
import { listNotes } from "./index";
import { SLICE_MS, turn } from "./slices";

/** Performance marks of each reading: asked, answered (read as JSON), and made into cards. */
export const CARDS_ASKED = "paperwick:cards-asked";
export const CARDS_ANSWERED = "paperwick:cards-answered";
export const CARDS_READ = "paperwick:cards-read";

/**
 * A note as the board holds it. With `ink` set, `strokes` is empty and `ink`
 * is the thumbnail's text (drawn by the card); with `inked` instead, the
 * strokes are left out too and the card's thumbnail is to be fetched; with
 * neither, the strokes are the note's own.
 */
export type CardNote = Note & { ink?: string; inked?: true };

/** The arguments that ask the host for cards without their thumbnails. */
const LIGHT = { thumbnails: false } as const;

/**
 * The first cards of a long list, made before the rest so that the board can
 * show a screenful at once: the first `cards` in board order (pinned first,
 * then newest first, stored order among equals), with the number of cards
 * the whole list will hold and every tag among them (sorted as `allTags`
 * sorts them).
 */
export interface FirstCards {
  cards: CardNote[];
  total: number;
  tags: string[];
}

/** What `listCards` is to do with the first cards of a long list. */
export interface FirstScreenful {
  /** How many cards fill the board's first screen. */
  count: number;
  /** Called with them, before the rest of the list is made. */
  show: (first: FirstCards) => void;
}

/** The answer to a reading asked for ahead of `listCards` (see askCards). */
let asked: Promise<unknown> | null = null;

/**
 * Asks the host for the light list now, before the board's view is made;
 * the next `listCards` takes this answer in place of asking again. Without
 * the host there is nothing to wait for.
 */
export function askCards(): void {
  if (!hasHost() || asked !== null) return;
  performance.mark(CARDS_ASKED);
  asked = invoke("list_cards", LIGHT);
  // Failures reach the caller of listCards; until then they are not unhandled.
  asked.catch(() => {});
}

/**
 * Every stored note that passes normalisation, as the board's cards need
 * them, in stored order. With `first`, a list longer than a screenful is
 * made in two steps: its first screenful (handed to `first.show`), then the
 * rest, a slice at a time with a turn for the page between slices. The
 * cards shown first are the same objects in the whole list.
 */
export async function listCards(first?: FirstScreenful): Promise<CardNote[]> {
  if (!hasHost()) return listNotes();
  let answer = asked;
  asked = null;
  if (answer === null) {
    performance.mark(CARDS_ASKED);
    answer = invoke("list_cards", LIGHT);
  }
  const value = await answer;
  performance.mark(CARDS_ANSWERED);
  const cards =
    first && Array.isArray(value) && value.length > first.count ? await readCardsFirstScreenful(value, first) : readCards(value);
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
  return readCards(await invoke("get_cards", { ids: [...ids], ...LIGHT }));
}

function readCards(value: unknown): CardNote[] {
  if (!Array.isArray(value)) throw new Error("The note list could not be read.");
  const cards: CardNote[] = [];
  for (const item of value) {
    const card = readCard(item);
    if (card) cards.push(card);
  }
  return cards;
}

/**
 * One element of the host's answer as a card, or null when normalisation
 * rejects it. A thumbnail's text in the card is kept as it is; without one,
 * `inked` exactly true marks a thumbnail to fetch.
 */
function readCard(item: unknown): CardNote | null {
  if (item === null || typeof item !== "object") return null;
  const { note, ink, inked } = item as { note?: unknown; ink?: unknown; inked?: unknown };
  const card: CardNote | null = normalizeNote(note);
  if (!card) return null;
  if (typeof ink === "string" && ink !== "") card.ink = ink;
  else if (inked === true) card.inked = true;
  return card;
}

/**
 * The raw note of an element of the host's answer that normalisation will
 * keep (an object with a non-empty string id), else null.
 */
function keptNote(item: unknown): Record<string, unknown> | null {
  if (item === null || typeof item !== "object") return null;
  const note = (item as { note?: unknown }).note;
  if (note === null || typeof note !== "object" || Array.isArray(note)) return null;
  const id = (note as { id?: unknown }).id;
  return typeof id === "string" && id !== "" ? (note as Record<string, unknown>) : null;
}

/**
 * readCards in two steps (see listCards). The first screenful is found from
 * the fields that order the board, read as normalisation reads them (pinned
 * by truthiness, a time that is not a finite number as now); only those
 * notes are normalised before `first.show`. Nothing unnormalised leaves here.
 */
async function readCardsFirstScreenful(value: unknown[], first: FirstScreenful): Promise<CardNote[]> {
  const now = Date.now();
  const count = Math.max(1, first.count);
  // The first `count` kept notes in board order, kept in that order while
  // the list is gone through once.
  const top: { i: number; pinned: boolean; time: number }[] = [];
  const before = (pinned: boolean, time: number, other: { pinned: boolean; time: number }) =>
    pinned !== other.pinned ? pinned : time > other.time;
  const tags = new Set<string>();
  let total = 0;
  for (let i = 0; i < value.length; i++) {
    const note = keptNote(value[i]);
    if (note === null) continue;
    total++;
    const noteTags = note.tags;
    if (Array.isArray(noteTags)) {
      for (let t = 0; t < noteTags.length; t++) {
        const tag: unknown = noteTags[t];
        if (typeof tag === "string") tags.add(tag);
      }
    }
    const pinned = Boolean(note.pinned);
    const u = note.updatedAt;
    const time = typeof u === "number" && Number.isFinite(u) ? u : now;
    if (top.length === count && !before(pinned, time, top[count - 1]!)) continue;
    // After every one it does not come before: equals keep stored order.
    let lo = 0;
    let hi = top.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (before(pinned, time, top[mid]!)) hi = mid;
      else lo = mid + 1;
    }
    top.splice(lo, 0, { i, pinned, time });
    if (top.length > count) top.pop();
  }
  const made = new Map<number, CardNote>();
  const shown: CardNote[] = [];
  for (const { i } of top) {
    const card = readCard(value[i]);
    if (card) {
      made.set(i, card);
      shown.push(card);
    }
  }
  first.show({ cards: shown, total, tags: [...tags].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)) });

  const cards: CardNote[] = [];
  let sliceStart = performance.now();
  for (let i = 0; i < value.length; i++) {
    const card = made.get(i) ?? readCard(value[i]);
    if (card) cards.push(card);
    if ((i & 31) === 31 && performance.now() - sliceStart > SLICE_MS) {
      await turn();
      sliceStart = performance.now();
    }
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

// Tags, the board's search filter and the board's card order.

import { lowerText } from "./html";
import type { Note } from "./types";

// The board calls the filter once per note with the same search text.
let lastSearch = "";
let lastTerms: readonly string[] = [];

function searchTerms(search: string): readonly string[] {
  if (search !== lastSearch) {
    lastTerms = splitTerms(search);
    lastSearch = search;
  }
  return lastTerms;
}

/**
 * Parses a tag field: pieces split at runs of commas and white space, leading
 * "#" removed, lower-cased, empty pieces and repeats skipped.
 */
export function parseTags(text: string): string[] {
  const tags: string[] = [];
  for (const piece of text.split(/[\s,]+/)) {
    const tag = piece.replace(/^#+/, "").trim().toLowerCase();
    if (tag !== "" && !tags.includes(tag)) tags.push(tag);
  }
  return tags;
}

/** How a tag list is shown in the tag field: each tag after a "#", space-separated. */
export function formatTags(tags: readonly string[]): string {
  return tags.map((t) => "#" + t).join(" ");
}

/** Every distinct tag of the given notes, sorted by UTF-16 code units. */
export function allTags(notes: readonly Pick<Note, "tags">[]): string[] {
  const seen = new Set<string>();
  for (const note of notes) for (const tag of note.tags) seen.add(tag);
  return [...seen].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/**
 * The board's filter. `tag` is the selected tag chip (null or undefined for
 * none) and must be among the note's tags exactly. Every term of the search
 * text must match: "#x" equals one of the note's tags; any other term occurs,
 * case-insensitively, in the note's text or a checklist item, or occurs in
 * one of its tags as stored.
 */
export function noteMatches(note: Pick<Note, "html" | "checklist" | "tags">, search: string, tag?: string | null): boolean {
  if (tag !== null && tag !== undefined && !note.tags.includes(tag)) return false;
  let text: string | null = null;
  for (const term of searchTerms(search)) {
    if (term.startsWith("#")) {
      if (!note.tags.includes(term.slice(1))) return false;
      continue;
    }
    text ??= searchText(note);
    if (text.includes(term)) continue;
    if (note.tags.some((t) => t.includes(term))) continue;
    return false;
  }
  return true;
}

interface SearchText {
  html: string;
  checklist: Note["checklist"];
  text: string;
}

interface TagText {
  tags: readonly string[];
  text: string;
}

// Each note's lower-cased text and checklist items, kept with the note itself
// for as long as it is held: a search of a big board tests every note on
// every keystroke, and the bounded memos hold fewer notes than such a board.
const searchTexts = new WeakMap<object, SearchText>();

/**
 * The text the filter searches: the note's text and its checklist items,
 * lower-cased, joined by line feeds. Terms hold no white space, so a term
 * found in it is found in the text or in one item.
 */
function searchText(note: Pick<Note, "html" | "checklist">): string {
  const known = searchTexts.get(note);
  if (known !== undefined && known.html === note.html && known.checklist === note.checklist) return known.text;
  let text = lowerText(note.html);
  for (const item of note.checklist) text += "\n" + item.text.toLowerCase();
  searchTexts.set(note, { html: note.html, checklist: note.checklist, text });
  return text;
}

const tagTexts = new WeakMap<object, TagText>();

/**
 * The note's tags as stored, joined by line feeds. Terms hold no white
 * space, so a term found in it is found in one tag.
 */
function tagText(note: Pick<Note, "tags">): string {
  const known = tagTexts.get(note);
  if (known !== undefined && known.tags === note.tags) return known.text;
  const text = note.tags.length === 0 ? "" : note.tags.length === 1 ? note.tags[0]! : note.tags.join("\n");
  tagTexts.set(note, { tags: note.tags, text });
  return text;
}

/**
 * The board's filter over one list of notes, for a search typed a key at a
 * time over thousands of notes: what `noteMatches` says of each note, found
 * with a few steps per note (the program runs its pages without a JIT).
 * Each note's search text is made once, ahead of the keystrokes by `warm`,
 * or when first needed. The notes are not to be changed while indexed: a
 * changed list is a new index (unchanged notes keep their texts).
 */
export class SearchIndex<T extends Pick<Note, "html" | "checklist" | "tags">> {
  private readonly texts: (string | undefined)[];
  private readonly tagTexts: (string | undefined)[];
  private warmed = 0;

  constructor(readonly notes: readonly T[]) {
    this.texts = new Array<string | undefined>(notes.length);
    this.tagTexts = new Array<string | undefined>(notes.length);
  }

  /**
   * Makes the search texts of the notes not yet made, in order, until the
   * clock (performance.now()) passes `until`. True once every note's is made.
   */
  warm(until: number): boolean {
    const n = this.notes.length;
    while (this.warmed < n) {
      this.make(this.warmed++);
      if ((this.warmed & 15) === 0 && performance.now() > until) break;
    }
    return this.warmed >= n;
  }

  private make(i: number): string {
    const note = this.notes[i]!;
    this.tagTexts[i] = tagText(note);
    return (this.texts[i] = searchText(note));
  }

  /**
   * The positions, in order, of the notes that `noteMatches(note, search,
   * tag)` accepts, looked for among the positions `within` (in order) or,
   * when null, among all.
   */
  match(search: string, tag?: string | null, within: readonly number[] | null = null): number[] {
    const notes = this.notes;
    let found: number[] | null = null;
    const from = (): readonly number[] | null => found ?? within;
    // Each condition in turn, over what the ones before left.
    const keep = (test: (i: number) => boolean) => {
      const list = from();
      const next: number[] = [];
      if (list === null) {
        for (let i = 0; i < notes.length; i++) if (test(i)) next.push(i);
      } else {
        for (let k = 0; k < list.length; k++) if (test(list[k]!)) next.push(list[k]!);
      }
      found = next;
    };
    if (tag !== null && tag !== undefined) keep((i) => notes[i]!.tags.includes(tag));
    for (const term of splitTerms(search)) {
      if (term.startsWith("#")) {
        const name = term.slice(1);
        keep((i) => notes[i]!.tags.includes(name));
        continue;
      }
      // The loop every keystroke runs over the whole board: kept plain.
      const texts = this.texts;
      const tags = this.tagTexts;
      const list = from();
      const count = list === null ? notes.length : list.length;
      const next: number[] = [];
      for (let k = 0; k < count; k++) {
        const i = list === null ? k : list[k]!;
        const text = texts[i] ?? this.make(i);
        if (text.includes(term) || tags[i]!.includes(term)) next.push(i);
      }
      found = next;
    }
    if (found !== null) return found;
    return within !== null ? [...within] : notes.map((_, i) => i);
  }
}

function splitTerms(search: string): string[] {
  return search
    .toLowerCase()
    .split(/\s+/)
    .filter((t) => t !== "");
}

/**
 * True when every note that matches `after` also matches `before` (with the
 * same tag selected), so the notes matching `after` can be looked for among
 * those that matched `before` alone: as when a word is typed on. A "#" term
 * narrows only by itself, since "#ab" does not ask for "#a".
 */
export function narrows(before: string, after: string): boolean {
  const next = splitTerms(after);
  return splitTerms(before).every((old) =>
    old.startsWith("#") ? next.includes(old) : next.some((t) => !t.startsWith("#") && t.includes(old)),
  );
}

/** Board order: pinned first, then most recently changed first; stable otherwise. */
export function sortNotes<T extends Pick<Note, "pinned" | "updatedAt">>(notes: readonly T[]): T[] {
  return [...notes].sort((a, b) => {
    if (a.pinned !== b.pinned) return a.pinned ? -1 : 1;
    if (a.updatedAt > b.updatedAt) return -1;
    if (a.updatedAt < b.updatedAt) return 1;
    return 0;
  });
}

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
export function noteMatches(
  note: Pick<Note, "html" | "checklist" | "tags">,
  search: string,
  tag?: string | null,
): boolean {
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

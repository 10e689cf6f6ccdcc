// The whole note list read a few notes at a time, for long work in the
// board's page (the sync engine's scan) that must not hold the page for the
// length of one parse of thousands of notes.

import { normalizeNote, type Note } from "../model";
import { hasHost, invoke } from "../shell/bridge";
import { listNotes } from "./index";

/** How long one slice may hold the page before it lets it paint and take input. */
export const SLICE_MS = 8;

/** Lets the page paint and take input before going on. */
export const turn = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

const UNREADABLE = "The note list could not be read.";

/**
 * The same notes as listNotes, in stored order, parsed and normalised in
 * slices with a turn for the page between them. The host sends every stored
 * element's text followed by a NUL byte. One list comes from one read of the
 * store, so it is a consistent picture. A piece that does not parse fails
 * the whole read: a note left out would look deleted to a caller comparing
 * lists.
 */
export async function listNotesInSlices(yieldToUi: () => Promise<void> = turn): Promise<Note[]> {
  if (!hasHost()) return listNotes();
  const raw = await invoke("list_notes_raw");
  if (Object.prototype.toString.call(raw) !== "[object ArrayBuffer]") throw new Error(UNREADABLE);
  return parseNoteList(new Uint8Array(raw as ArrayBuffer), yieldToUi);
}

/** The notes of a NUL-separated list (see listNotesInSlices). */
export async function parseNoteList(bytes: Uint8Array, yieldToUi: () => Promise<void> = turn): Promise<Note[]> {
  if (bytes.length > 0 && bytes[bytes.length - 1] !== 0) throw new Error(UNREADABLE);
  const decoder = new TextDecoder();
  const notes: Note[] = [];
  let sliceStart = performance.now();
  for (let at = 0; at < bytes.length;) {
    const end = bytes.indexOf(0, at);
    let value: unknown;
    try {
      value = JSON.parse(decoder.decode(bytes.subarray(at, end)));
    } catch {
      throw new Error(UNREADABLE);
    }
    const note = normalizeNote(value);
    if (note) notes.push(note);
    at = end + 1;
    if (performance.now() - sliceStart > SLICE_MS) {
      await yieldToUi();
      sliceStart = performance.now();
    }
  }
  return notes;
}

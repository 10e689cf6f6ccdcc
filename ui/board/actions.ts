// The board's storage flows, apart from the view so they read as the steps
// they are.

import { fitToWorkArea, newNote, windowsToReopen, type Note } from "../model";
import { deleteNote, listWorkAreas, openNoteWindow, openNoteWindowAt, readLayout, saveNote } from "../storage";
import { hasHost } from "../shell/bridge";
import { confirmDeleteNote } from "../widgets/confirmDelete";

/** Opens a note's window where it stood last, fitted to today's screens. */
export async function openNote(note: Note): Promise<void> {
  const [layout, areas] = await Promise.all([readLayout(), listWorkAreas()]);
  const entry = layout[note.id];
  if (entry) await openNoteWindowAt(note, fitToWorkArea(entry, areas));
  else await openNoteWindowAt(note);
}

/** Makes a note, stores it, lets the board reload, then opens its window. */
export async function createNote(reload: () => Promise<void>): Promise<Note> {
  const note = newNote();
  await saveNote(note);
  await reload();
  await openNoteWindow(note);
  return note;
}

/** Deletes after confirmation; true when the note was deleted. */
export async function deleteWithConfirmation(note: Note, reload: () => Promise<void>): Promise<boolean> {
  if (!(await confirmDeleteNote())) return false;
  await deleteNote(note.id);
  await reload();
  return true;
}

let reopened = false;

/**
 * Reopens, once per run, the note windows that were open at the last run,
 * each fitted into a work area that exists now, one after another. Any
 * failure ends it: windows after a failed one stay closed. `listed` is the
 * board's first list of notes, null when it could not be read.
 */
export async function reopenLastWindows(listed: Promise<readonly Note[] | null>): Promise<void> {
  if (reopened || !hasHost()) return;
  // A board made again while the program runs (closed earlier, asked for
  // from a note or by starting the program again) finds the notes as they
  // are now: the last run's windows were reopened at start.
  if (new URLSearchParams(window.location.search).get("board") === "again") return;
  reopened = true;
  // The board's own first reading of the list: the store is read once at start.
  const [notes, layout, areas] = await Promise.all([listed, readLayout(), listWorkAreas()]);
  if (notes === null) return;
  const byId = new Map(notes.map((n) => [n.id, n]));
  for (const id of windowsToReopen(layout, byId.keys())) {
    const note = byId.get(id);
    const entry = layout[id];
    if (!note || !entry) continue;
    await openNoteWindowAt(note, fitToWorkArea(entry, areas));
  }
}

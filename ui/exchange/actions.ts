// The exchange flows as the windows start them: reading the files handed to
// the program, exporting from the board (outcome in its toast) and from a
// note window (failures in an alert box).

import { noteTitle, type Note } from "../model";
import { showError } from "../shell/alert";
import { saveNote } from "../storage";
import { wholeNotes } from "../storage/cards";
import { baseName, exportNotes, failureText, readImportPath, type ImportFile } from "./flow";

export const SAVE_FALLBACK = "Could not save the file.";

const plural = (n: number) => `${n} note${n === 1 ? "" : "s"}`;

/** Reads handed-over paths in order; a path that cannot be read becomes an empty file. */
export async function readPaths(paths: string[]): Promise<ImportFile[]> {
  const files: ImportFile[] = [];
  for (const path of paths) {
    try {
      files.push(await readImportPath(path));
    } catch {
      // Shown as a file that cannot be opened, under its own name.
      files.push({ name: baseName(path), bytes: new Uint8Array(0) });
    }
  }
  return files;
}

/** Exports from a board menu and reports the outcome in the toast. */
export async function exportFromBoard(
  notes: readonly Note[],
  suggestedName: string,
  title: string | undefined,
  toast: (message: string) => void,
): Promise<void> {
  try {
    // The board's cards may carry a thumbnail in place of the ink.
    const whole = await wholeNotes(notes);
    const saved = await exportNotes(whole, suggestedName, title);
    if (saved !== undefined) toast(`Saved ${plural(whole.length)}.`);
  } catch (err) {
    toast(failureText(err, SAVE_FALLBACK));
  }
}

/**
 * The note window's export button: saves the note first, then exports it
 * under its title. A failure of either step is shown in an alert box.
 */
export async function exportFromNoteWindow(note: Note, save: (note: Note) => Promise<void> = saveNote): Promise<void> {
  try {
    await save(note);
    await exportNotes([note], noteTitle(note));
  } catch (err) {
    await showError(failureText(err, SAVE_FALLBACK));
  }
}

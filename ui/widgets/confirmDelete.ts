// The question asked before a note is deleted, from the board or the note's
// own window: the host's message box, whose default is Cancel, or the
// browser's box without the host.

import { dialogs, hasHost } from "../shell/bridge";

export const DELETE_QUESTION = "Delete this note? This can't be undone.";

/** True when the user chose Delete; fails when the host's box cannot be shown. */
export async function confirmDeleteNote(): Promise<boolean> {
  if (hasHost()) return dialogs.confirm(DELETE_QUESTION, { title: "Paperwick", kind: "warning", okLabel: "Delete" });
  return window.confirm(DELETE_QUESTION);
}

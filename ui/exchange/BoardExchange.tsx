// The board's exchange controls: the Export and Import menu items, and the
// dialogs with the intake of files handed to the program.

import { useEffect, useSyncExternalStore } from "react";
import { useBoard } from "../board/context";
import { MenuItem } from "../board/Menu";
import { noteTitle, type Note } from "../model";
import { showError } from "../shell/alert";
import { hasHost, listen } from "../shell/bridge";
import { saveNote } from "../storage";
import { wholeNotes } from "../storage/cards";
import { boardImports } from "./boardImports";
import { ExchangeDialogsView } from "./ExchangeDialogs";
import { baseName, exportNotes, failureText, readImportPath, takePendingPaths, type ImportFile } from "./flow";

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

/** Items of the board's "Export ▾" menu. */
export function ExportMenuItems() {
  const { sorted, shown, filtering, selectedTag, showToast } = useBoard();
  const exportShown = () =>
    selectedTag !== null
      ? exportFromBoard(shown, `Paperwick #${selectedTag}`, `#${selectedTag}`, showToast)
      : exportFromBoard(shown, "Paperwick selection", undefined, showToast);
  return (
    <>
      <MenuItem onSelect={() => void exportFromBoard(sorted, "Paperwick notes", undefined, showToast)}>
        All notes ({sorted.length})…
      </MenuItem>
      <MenuItem disabled={!filtering || shown.length === 0} onSelect={() => void exportShown()}>
        {filtering ? `Notes shown now (${shown.length})…` : "Notes shown now (same as all)"}
      </MenuItem>
    </>
  );
}

/** Items of the board's "Import ▾" menu. */
export function ImportMenuItems() {
  const flow = boardImports();
  return (
    <>
      <MenuItem onSelect={() => flow.importFromMenu()}>From a Paperwick file…</MenuItem>
      <MenuItem onSelect={() => flow.showComingSoon("mac")}>From Mac Stickies…</MenuItem>
      <MenuItem onSelect={() => flow.showComingSoon("windows")}>From Windows Sticky Notes…</MenuItem>
    </>
  );
}

/**
 * The import dialogs and the coming-soon dialog. Mounted once by the board;
 * with the host it also takes the files handed to the program, at start and
 * on every `app-open-path` notice.
 */
export function ExchangeDialogs() {
  const { reload, showToast } = useBoard();
  const flow = boardImports();
  const state = useSyncExternalStore(flow.subscribe, flow.getSnapshot);

  useEffect(() => {
    flow.board = { reload, showToast };
  }, [flow, reload, showToast]);

  useEffect(() => {
    if (!hasHost()) return;
    let stopped = false;
    let unlisten: (() => void) | undefined;
    const intake = async () => {
      const paths = await takePendingPaths();
      if (paths.length === 0) return;
      flow.queue.add(await readPaths(paths));
    };
    intake().catch(() => {});
    listen("app-open-path", () => {
      if (!stopped) intake().catch(() => {});
    }).then(
      (stop) => {
        if (stopped) stop();
        else unlisten = stop;
      },
      () => {},
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, [flow]);

  return (
    <ExchangeDialogsView
      dialog={state.dialog}
      comingSoon={state.comingSoon}
      onConfirm={() => void flow.queue.confirm()}
      onClose={() => flow.queue.close()}
      onCloseComingSoon={() => flow.showComingSoon("none")}
    />
  );
}

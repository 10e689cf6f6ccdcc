import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { allTags, noteMatches, sortNotes, type Note } from "../model";
import { coalesce, listNotes, onNotesChanged } from "../storage";
import { errorText } from "../shell/bridge";
import { AboutDialog } from "./AboutDialog";
import { createNote, deleteWithConfirmation, openNote, reopenLastWindows } from "./actions";
import { CardGrid } from "./CardGrid";
import { ExchangeDialogs, ExportMenuItems, ImportMenuItems } from "./ExchangeMenus";
import { BoardContext, type BoardContextValue } from "./context";
import { MenuButton } from "../widgets/Menu";
import { NoteCard } from "./NoteCard";
import { LoadFailure } from "./LoadFailure";
import { isMac, shortcutLabel } from "./platform";
import { TagRow } from "./TagRow";
import { useBoardShortcuts } from "./useBoardShortcuts";
import { useTextWarmup } from "./useTextWarmup";
import { Toast, useToast } from "../widgets/Toast";

/** "12 notes", "1 note", "0 notes". */
export function countLabel(n: number): string {
  return `${n} note${n === 1 ? "" : "s"}`;
}

export function Board() {
  const [notes, setNotes] = useState<Note[]>([]);
  const [search, setSearch] = useState("");
  const [selectedTag, setSelectedTag] = useState<string | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [, setAccountOpen] = useState(false);
  const [toast, showToast] = useToast();
  /** Why the note list could not be read; null once it was. */
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const mac = useMemo(() => isMac(), []);
  const shortcut = shortcutLabel(mac);

  // One reload at a time; notices that come meanwhile share one more.
  const reload = useMemo(
    () =>
      coalesce(async () => {
        try {
          setNotes(await listNotes());
          setLoadFailure(null);
        } catch (err) {
          // The previous list stays on screen, under a notice saying why.
          setLoadFailure(errorText(err));
        }
      }),
    [],
  );

  useEffect(() => {
    void reload();
    const stop = onNotesChanged(() => void reload());
    reopenLastWindows().catch(() => {});
    // Exchange files handed to the program are taken by ExchangeDialogs.
    return stop;
  }, [reload]);

  useTextWarmup(notes);

  const newNoteFlow = useCallback(() => {
    createNote(reload).catch((err: unknown) => showToast(`The note could not be created: ${errorText(err)}`));
  }, [reload, showToast]);
  const onOpen = useCallback(
    (note: Note) => {
      openNote(note).catch((err: unknown) => showToast(`The note could not be opened: ${errorText(err)}`));
    },
    [showToast],
  );
  const onDelete = useCallback(
    (note: Note) => {
      deleteWithConfirmation(note, reload).catch((err: unknown) =>
        showToast(`The note could not be deleted: ${errorText(err)}`),
      );
    },
    [reload, showToast],
  );

  useBoardShortcuts(mac, newNoteFlow, searchField);

  // What the board shows; menus and overlays read it through `useBoard`.
  const sorted = useMemo(() => sortNotes(notes), [notes]);
  const chips = useMemo(() => allTags(notes), [notes]);
  const shown = useMemo(
    () => sorted.filter((note) => noteMatches(note, search, selectedTag)),
    [sorted, search, selectedTag],
  );
  const filtering = shown.length < notes.length;
  // A selected tag that no note carries any more keeps the row (with "All")
  // on screen, so the selection can always be cleared.
  const showTagRow = chips.length > 0 || selectedTag !== null;
  const shared = useMemo<BoardContextValue>(
    () => ({ sorted, shown, filtering, selectedTag, showToast, reload }),
    [sorted, shown, filtering, selectedTag, showToast, reload],
  );

  const renderCard = useCallback(
    (note: Note) => <NoteCard note={note} onOpen={onOpen} onDelete={onDelete} />,
    [onOpen, onDelete],
  );

  const message =
    loadFailure !== null && notes.length === 0 ? (
      <p>No notes to show while the note file cannot be read.</p>
    ) : notes.length === 0 ? (
      <>
        <p className="empty-title">No notes yet.</p>
        <p>
          Click <b>+ New note</b>, or press <kbd>{shortcut}</kbd> from any app to jot something down.
        </p>
      </>
    ) : (
      <p>No notes match that search.</p>
    );

  return (
    <BoardContext.Provider value={shared}>
      <div className="board">
        <header className="board-header">
          <img className="board-icon" src="./paperwick-icon.png" width={30} height={30} alt="" />
          <h1 className="board-heading">
            Paper<span className="accent">wick</span>
          </h1>
          <input
            ref={searchField}
            id="search"
            type="search"
            className="board-search"
            placeholder="Search notes, checklists and #tags"
            aria-label="Search notes"
            autoComplete="off"
            spellCheck={false}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <div className="board-actions">
            <button
              type="button"
              className="btn btn-primary"
              title={`New note (quick capture from anywhere: ${shortcut})`}
              onClick={newNoteFlow}
            >
              + New note
            </button>
            <MenuButton label="Export ▾" disabled={notes.length === 0}>
              <ExportMenuItems />
            </MenuButton>
            <MenuButton label="Import ▾">
              <ImportMenuItems />
            </MenuButton>
            {/* The sync status chip goes here (hidden while signed out). */}
            <button
              type="button"
              className="btn btn-ghost"
              title="Optional Halvora account"
              onClick={() => setAccountOpen(true)}
            >
              Account
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => setAboutOpen(true)}>
              About
            </button>
          </div>
        </header>

        {showTagRow && <TagRow tags={chips} selected={selectedTag} onSelect={setSelectedTag} />}

        {loadFailure !== null && <LoadFailure reason={loadFailure} onRetry={() => void reload()} />}

        <CardGrid items={shown} renderItem={renderCard} message={message} />

        <footer className="board-footer">
          {countLabel(notes.length)} · saved only on this computer · quick capture {shortcut}
        </footer>

        {/* Overlays: the account panel and the update dialog go here. */}
        <ExchangeDialogs />
        {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
        <Toast message={toast} />
      </div>
    </BoardContext.Provider>
  );
}

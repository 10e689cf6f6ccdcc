// The board window: the search field, the tag chips, the cards and the
// program-wide controls. The list of cards is useCardList's, what happens
// once they are on screen useStartupSequence's.

// Imported first, so that the store is read while the rest of the board's
// code runs and its view is made.
import "./firstReading";
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from "react";
import { allTags, sortNotes, type Note } from "../model";
import type { CardNote } from "../storage/cards";
import { errorText } from "../shell/bridge";
import { AboutDialog } from "./AboutDialog";
import { createNote, deleteWithConfirmation, openNote } from "./actions";
import { CardGrid, type CardGridHandle } from "./CardGrid";
import { ExchangeDialogs, ExportMenuItems, ImportMenuItems } from "./ExchangeMenus";
import { BoardContext, type BoardContextValue } from "./context";
import { MenuButton } from "../widgets/Menu";
import { NoteCard } from "./NoteCard";
import { LoadFailure } from "./LoadFailure";
import { SyncFollower, useLaterParts } from "./later";
import { isMac, shortcutLabel } from "./platform";
import { TagRow } from "./TagRow";
import { useBoardShortcuts } from "./useBoardShortcuts";
import { useCardList } from "./useCardList";
import { useFilteredNotes } from "./useFilteredNotes";
import { useStartupSequence } from "./useStartupSequence";
import { Toast, useToast } from "../widgets/Toast";

/** Where the footer says the notes are kept until sync runs. */
const LOCAL_ONLY = "saved only on this computer";

/** "12 notes", "1 note", "0 notes". */
export function countLabel(n: number): string {
  return `${n} note${n === 1 ? "" : "s"}`;
}

export function Board() {
  const [search, setSearch] = useState("");
  const [selectedTag, setSelectedTag] = useState<string | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const [toast, showToast] = useToast();
  const list = useCardList();
  const { notes, firstCards, loadFailure, reload } = list;
  const settled = useStartupSequence(list);
  const later = useLaterParts(settled);
  const { sync, update } = later;
  const syncInfo = sync ? (later.syncInfo ?? sync.NO_SYNC) : null;
  const engine = sync?.sharedSyncEngine() ?? null;
  const openAccount = () => {
    later.wantAccount();
    setAccountOpen(true);
  };
  const searchField = useRef<HTMLInputElement>(null);
  const mac = useMemo(() => isMac(), []);
  const shortcut = shortcutLabel(mac);

  const newNoteFlow = useCallback(() => {
    createNote(reload).catch((err: unknown) => showToast(`The note could not be created: ${errorText(err)}`));
  }, [reload, showToast]);
  const onOpen = useCallback(
    (note: Note) => {
      openNote(note).catch((err: unknown) => showToast(`The note could not be opened: ${errorText(err)}`));
    },
    [showToast],
  );
  const grid = useRef<CardGridHandle>(null);
  const shownNow = useRef<readonly CardNote[]>([]);
  /** A card to focus once the card `after` has left the grid. */
  const [focusNext, setFocusNext] = useState<{ id: string; after: string } | null>(null);
  const onDelete = useCallback(
    (note: Note) => {
      // The focus goes on to the card after it (or before it, for the last).
      const list = shownNow.current;
      const at = list.findIndex((n) => n.id === note.id);
      const next = list[at + 1] ?? list[at - 1];
      deleteWithConfirmation(note, reload).then(
        (deleted) => {
          if (deleted && next) setFocusNext({ id: next.id, after: note.id });
        },
        (err: unknown) => showToast(`The note could not be deleted: ${errorText(err)}`),
      );
    },
    [reload, showToast],
  );

  useBoardShortcuts(mac, newNoteFlow, searchField);

  // What the board shows; menus and overlays read it through `useBoard`.
  // While a long list is made, its first screenful stands in for it.
  const sorted = useMemo(() => sortNotes(notes), [notes]);
  const chips = useMemo(() => firstCards?.tags ?? allTags(notes), [notes, firstCards]);
  const shown = useFilteredNotes(firstCards?.cards ?? sorted, search, selectedTag);
  shownNow.current = shown;
  useLayoutEffect(() => {
    if (focusNext === null || shown.some((n) => n.id === focusNext.after)) return;
    setFocusNext(null);
    grid.current?.focusItem(focusNext.id);
  }, [shown, focusNext]);
  const filtering = firstCards === null && shown.length < notes.length;
  const count = firstCards?.total ?? notes.length;
  // A selected tag that no note carries any more keeps the row (with "All")
  // on screen, so the selection can always be cleared.
  const showTagRow = chips.length > 0 || selectedTag !== null;
  const shared = useMemo<BoardContextValue>(
    () => ({ sorted, shown, filtering, selectedTag, showToast, reload }),
    [sorted, shown, filtering, selectedTag, showToast, reload],
  );

  const renderCard = useCallback(
    (note: CardNote, active: boolean) => <NoteCard note={note} active={active} onOpen={onOpen} onDelete={onDelete} />,
    [onOpen, onDelete],
  );

  const message =
    loadFailure !== null && count === 0 ? (
      <p>No notes to show while the note file cannot be read.</p>
    ) : count === 0 ? (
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
            spellcheck={false}
            value={search}
            onChange={(e) => setSearch(e.currentTarget.value)}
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
            {sync && syncInfo && <sync.SyncChip info={syncInfo} onClick={openAccount} />}
            <button type="button" className="btn btn-ghost" title="Optional Halvora account" onClick={openAccount}>
              Account
            </button>
            <button type="button" className="btn btn-ghost" onClick={() => setAboutOpen(true)}>
              About
            </button>
          </div>
        </header>

        <main className="board-main">
          {showTagRow && <TagRow tags={chips} selected={selectedTag} onSelect={setSelectedTag} />}

          {loadFailure !== null && <LoadFailure reason={loadFailure} onRetry={() => void reload()} />}

          <CardGrid ref={grid} items={shown} renderItem={renderCard} message={message} label="Notes" />
        </main>

        <footer className="board-footer">
          {countLabel(count)} · {sync && syncInfo ? sync.whereNotesLive(syncInfo) : LOCAL_ONLY} · quick capture {shortcut}
        </footer>

        {/* Overlays: the account panel and the update dialog go here. */}
        <ExchangeDialogs />
        {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
        {sync && <SyncFollower sync={sync} onInfo={later.setSyncInfo} />}
        {accountOpen && later.account && (
          <later.account.BoardAccountPanel
            onClose={() => setAccountOpen(false)}
            extra={sync && syncInfo && <sync.SyncPanel engine={engine} info={syncInfo} />}
            onSyncNow={engine ? () => engine.syncNow() : undefined}
          />
        )}
        {settled && update && <update.UpdatePrompt />}
        <Toast message={toast} />
      </div>
    </BoardContext.Provider>
  );
}

// Imported first, so that the store is read while the rest of the board's
// code runs and its view is made.
import { takeKeptNotices } from "./firstReading";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { startAccount } from "../account";
import { BoardAccountPanel } from "../account/AccountPanel";
import { allTags, sortNotes, type Note } from "../model";
import { coalesce, onNoteIdsChanged } from "../storage";
import { cardsOf, listCards, MAX_CARDS_BY_ID, mergeCards, type CardNote, type FirstCards } from "../storage/cards";
import { thumbnails } from "../storage/thumbnails";
import { errorText } from "../shell/bridge";
import { sharedSyncEngine, SyncChip, SyncPanel, useSyncStatus, whereNotesLive } from "../sync";
import { AboutDialog } from "./AboutDialog";
import { createNote, deleteWithConfirmation, openNote, reopenLastWindows } from "./actions";
import { CardGrid, cardsToFill, type CardGridHandle } from "./CardGrid";
import { ExchangeDialogs, ExportMenuItems, ImportMenuItems } from "./ExchangeMenus";
import { BoardContext, type BoardContextValue } from "./context";
import { MenuButton } from "../widgets/Menu";
import { NoteCard } from "./NoteCard";
import { LoadFailure } from "./LoadFailure";
import { isMac, shortcutLabel } from "./platform";
import { TagRow } from "./TagRow";
import { useBoardShortcuts } from "./useBoardShortcuts";
import { useFilteredNotes } from "./useFilteredNotes";
import { Toast, useToast } from "../widgets/Toast";
import { UpdatePrompt } from "../update/UpdatePrompt";

/** The performance mark set once the first list is on screen. */
export const BOARD_PAINTED = "paperwick:board-painted";
/** The performance mark set once the ink thumbnails of the first cards shown are drawn. */
export const FIRST_THUMBNAILS = "paperwick:first-thumbnails";

/** Runs `fn` once the next frame is painted. */
function afterPaint(fn: () => void): void {
  requestAnimationFrame(() => {
    const after = new MessageChannel();
    after.port1.onmessage = () => fn();
    after.port2.postMessage(0);
  });
}

/**
 * Marks when the thumbnails of the first cards drawn (those of `cards` on the
 * page now) are drawn too.
 */
function markFirstThumbnails(cards: readonly CardNote[]): void {
  const onPage = new Set<string>();
  for (const el of document.querySelectorAll<HTMLElement>(".card[data-note-id]")) onPage.add(el.dataset.noteId ?? "");
  const drawn = cards.filter((card) => onPage.has(card.id));
  void thumbnails.whenShown(drawn).then(() => afterPaint(() => performance.mark(FIRST_THUMBNAILS)));
}

/** "12 notes", "1 note", "0 notes". */
export function countLabel(n: number): string {
  return `${n} note${n === 1 ? "" : "s"}`;
}

export function Board() {
  const [notes, setNotes] = useState<CardNote[]>([]);
  /** The first screenful of a long list, shown while the rest is made; null once the list is in. */
  const [firstCards, setFirstCards] = useState<FirstCards | null>(null);
  const [search, setSearch] = useState("");
  const [selectedTag, setSelectedTag] = useState<string | null>(null);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [accountOpen, setAccountOpen] = useState(false);
  const syncInfo = useSyncStatus();
  const [toast, showToast] = useToast();
  /** Why the note list could not be read; null once it was. */
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const searchField = useRef<HTMLInputElement>(null);
  const mac = useMemo(() => isMac(), []);
  const shortcut = shortcutLabel(mac);

  /** The list as last read; null until a reading succeeds. */
  const listed = useRef<CardNote[] | null>(null);
  /**
   * The notes changed since the list was last read, when the notices named
   * them and they are few; "all" when the whole list is to be read again.
   */
  const changed = useRef<Set<string> | "all">("all");
  // One reading at a time; notices that come meanwhile share one more.
  const readList = useMemo(
    () =>
      coalesce(async () => {
        const ids = changed.current;
        changed.current = new Set();
        try {
          const before = listed.current;
          let cards: CardNote[];
          if (before === null) {
            const count = cardsToFill(window.innerWidth, window.innerHeight);
            let shownFirst = false;
            cards = await listCards({
              count,
              show: (first) => {
                shownFirst = true;
                // Their thumbnails are on their way while the board draws them.
                thumbnails.prefetch(first.cards);
                setFirstCards(first);
              },
            });
            if (!shownFirst) thumbnails.prefetch(sortNotes(cards).slice(0, count));
          } else if (ids === "all") {
            cards = await listCards();
          } else {
            if (ids.size === 0) return;
            const named = [...ids];
            const fresh = await cardsOf(named);
            // Those notes changed: their thumbnails are fetched again.
            thumbnails.forget(named);
            cards = mergeCards(before, named, fresh);
          }
          listed.current = cards;
          setNotes(cards);
          setFirstCards(null);
          setLoadFailure(null);
        } catch (err) {
          // Whatever was asked is asked again, whole, at the next reading.
          changed.current = "all";
          // The previous list stays on screen, under a notice saying why.
          setFirstCards(null);
          setLoadFailure(errorText(err));
        }
      }),
    [],
  );
  /** Asks for a reading after a change; `ids` null: any note may have changed. */
  const noteChanged = useCallback(
    (ids: readonly string[] | null) => {
      const now = changed.current;
      if (ids === null || now === "all" || now.size + ids.length > MAX_CARDS_BY_ID) {
        changed.current = "all";
      } else {
        for (const id of ids) now.add(id);
      }
      return readList();
    },
    [readList],
  );
  /** Reads the whole list again. */
  const reload = useCallback(() => noteChanged(null), [noteChanged]);

  useEffect(() => {
    const first = reload();
    const stop = onNoteIdsChanged((_source, ids) => void noteChanged(ids));
    for (const ids of takeKeptNotices()) void noteChanged(ids);
    reopenLastWindows(first.then(() => listed.current)).catch(() => {});
    // Exchange files handed to the program are taken by ExchangeDialogs.
    return stop;
  }, [reload, noteChanged]);

  // Marks the first frame painted with stored notes (the first screenful, or
  // the whole list), for the start-up figures. The account (which asks the
  // keyring) and the update check wait until the whole list is painted, or
  // until the list failed, so that they do not hold up the cards.
  const painted = useRef(false);
  const [settled, setSettled] = useState(false);
  useLayoutEffect(() => {
    if (painted.current || (firstCards === null && listed.current === null)) return;
    painted.current = true;
    const first = firstCards?.cards ?? listed.current ?? [];
    afterPaint(() => {
      performance.mark(BOARD_PAINTED);
      markFirstThumbnails(first);
    });
  }, [notes, firstCards]);
  useEffect(() => {
    if (settled) return;
    if (listed.current !== null) afterPaint(() => setSettled(true));
    else if (loadFailure !== null) setSettled(true);
  }, [notes, loadFailure, settled]);
  useEffect(() => {
    if (settled) void startAccount();
  }, [settled]);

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
            <SyncChip info={syncInfo} onClick={() => setAccountOpen(true)} />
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

        <main className="board-main">
          {showTagRow && <TagRow tags={chips} selected={selectedTag} onSelect={setSelectedTag} />}

          {loadFailure !== null && <LoadFailure reason={loadFailure} onRetry={() => void reload()} />}

          <CardGrid ref={grid} items={shown} renderItem={renderCard} message={message} label="Notes" />
        </main>

        <footer className="board-footer">
          {countLabel(count)} · {whereNotesLive(syncInfo)} · quick capture {shortcut}
        </footer>

        {/* Overlays: the account panel and the update dialog go here. */}
        <ExchangeDialogs />
        {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
        {accountOpen && (
          <BoardAccountPanel
            onClose={() => setAccountOpen(false)}
            extra={<SyncPanel engine={sharedSyncEngine()} info={syncInfo} />}
            onSyncNow={sharedSyncEngine() ? () => sharedSyncEngine()?.syncNow() : undefined}
          />
        )}
        {settled && <UpdatePrompt />}
        <Toast message={toast} />
      </div>
    </BoardContext.Provider>
  );
}

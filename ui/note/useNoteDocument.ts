// The note a note window shows, as a document: loading it, reloading it when
// another window changes it, applying every edit, the autosave (after a
// 350 ms pause, and at least every 750 ms while typing goes on), the last
// save when the page goes away or the program ends, deleting and closing.
// Every edit goes through `apply`, which keeps the authoritative copy of the
// note in a ref and either saves it at once or after the pause.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { formatTags, hasContent, normalizeNote, parseTags, type Note } from "../model";
import { coalesce, deleteNote, getNote, onNoteIdsChanged, saveNote, sourceToken } from "../storage";
import { hasHost } from "../shell/bridge";
import { confirmDeleteNote } from "../widgets/confirmDelete";
import { onFlush } from "../shell/flush";
import type { EditorHandle } from "./Editor";
import { deleteFailureText, showFailure, useNoteSaver } from "./saver";

/** Delay between the last typed change and its save. */
export const AUTOSAVE_MS = 350;
/**
 * Longest a typed change waits for its save while typing goes on without a
 * pause: a crash then loses less than a second of typing.
 */
export const MAX_UNSAVED_MS = 750;
const FIRST_TEXT_MARK = "paperwick:first-text";

function ignore(): void {}

/** What the document needs of the window around it. */
export interface DocumentWindow {
  /** The window is going away: stop recording where it stands. */
  hold(): void;
  /** It stays after all. */
  release(): void;
  /** Records where it stood and closes it. */
  close(): Promise<void>;
}

export interface NoteDocument {
  /** The note as shown; null until it is loaded. */
  note: Note | null;
  /** The note was not found when the window opened. */
  missing: boolean;
  /** A blank note opened: the editor takes the caret and the held keys. */
  typeAway: boolean;
  /** Why the newest save failed, or null. */
  saveFailure: string | null;
  /** The newest state of the note, ahead of what was last drawn. */
  latest: RefObject<Note | null>;
  /** The newest state of the note, or null once it was deleted here. */
  live(): Note | null;
  /** Merges a change into the note, draws it, and saves now or after the pause. */
  apply(fields: Partial<Note>, immediate: boolean): void;
  /** The tag field's text, committed to the note by `commitTags`. */
  tags: string;
  setTags(text: string): void;
  commitTags(): void;
  /** Asks, then deletes the note; the window stays working when that fails. */
  remove(): Promise<void>;
  /** Saves, then closes the window; it stays open when either fails. */
  close(): Promise<void>;
}

export function useNoteDocument(id: string, editor: RefObject<EditorHandle | null>, win: DocumentWindow): NoteDocument {
  const [note, setNote] = useState<Note | null>(null);
  const [missing, setMissing] = useState(false);
  const [typeAway, setTypeAway] = useState(false);
  const [tags, setTags] = useState("");

  const latest = useRef<Note | null>(null);
  const missingRef = useRef(false);
  const deleted = useRef(false);
  /** The note held content at some time while this window showed it. */
  const heldContent = useRef(false);
  const autosave = useRef<ReturnType<typeof setTimeout> | null>(null);
  /** Runs out MAX_UNSAVED_MS after the oldest change the pending autosave carries. */
  const ceiling = useRef<ReturnType<typeof setTimeout> | null>(null);
  const tagsRef = useRef("");
  tagsRef.current = tags;
  /** Counts the changes made here; a reload that overlaps one is dropped. */
  const changes = useRef(0);
  /** Saves on their way to the host; a flush waits for them. */
  const inFlight = useRef(new Set<Promise<unknown>>());
  /** A change from elsewhere came while a change made here waited for its save: read again once it is stored. */
  const missedReload = useRef(false);
  const reloadNow = useRef(ignore);
  const store = useCallback((n: Note): Promise<void> => {
    const p = saveNote(n);
    inFlight.current.add(p);
    const drop = () => {
      inFlight.current.delete(p);
      if (inFlight.current.size > 0 || autosave.current !== null || !missedReload.current) return;
      missedReload.current = false;
      reloadNow.current();
    };
    p.then(drop, drop);
    return p;
  }, []);
  const { saver, failure: saveFailure } = useNoteSaver(store, () => (deleted.current ? null : latest.current));

  const cancelAutosave = () => {
    if (autosave.current !== null) clearTimeout(autosave.current);
    if (ceiling.current !== null) clearTimeout(ceiling.current);
    autosave.current = null;
    ceiling.current = null;
  };

  const apply = useCallback(
    (fields: Partial<Note>, immediate: boolean) => {
      const cur = latest.current;
      if (!cur || deleted.current) return;
      const next = normalizeNote({ ...cur, ...fields, updatedAt: Date.now() });
      if (!next) return;
      changes.current++;
      // How soon typing reaches a new note (read by the quick-capture benchmark).
      if (cur.html === "" && next.html !== "" && performance.getEntriesByName(FIRST_TEXT_MARK).length === 0) {
        performance.mark(FIRST_TEXT_MARK);
      }
      latest.current = next;
      if (hasContent(next)) heldContent.current = true;
      setNote(next);
      if (immediate) {
        cancelAutosave();
        saver.saveLater(next);
        return;
      }
      // The pause restarts with every key; the ceiling does not, so steady
      // typing is saved too.
      const saveNow = () => {
        cancelAutosave();
        if (!deleted.current && latest.current) saver.saveLater(latest.current);
      };
      if (autosave.current !== null) clearTimeout(autosave.current);
      autosave.current = setTimeout(saveNow, AUTOSAVE_MS);
      ceiling.current ??= setTimeout(saveNow, MAX_UNSAVED_MS);
    },
    [saver],
  );

  // Loading this note alone, and reloading it when another window changes it.
  useEffect(() => {
    let gone = false;
    let loadedOnce = false;
    const load = async () => {
      if (gone) return;
      const seq = changes.current;
      // Something typed here and not yet stored when the question left may be
      // missing from the answer, even once its save has landed (the answers
      // may cross): such an answer is not shown, the note is read again.
      const unstoredAtStart = autosave.current !== null || inFlight.current.size > 0;
      let found: Note | null;
      try {
        found = await getNote(id);
      } catch {
        return; // the window stays as it is; the next notice tries again
      }
      // While a change made here waits for its save, or a save of it failed,
      // the stored note is older than the one on screen: keep what was typed.
      if (gone || missingRef.current || deleted.current || saver.unsaved) return;
      if (autosave.current !== null || inFlight.current.size > 0) {
        missedReload.current = true;
        return;
      }
      // An edit made here while the note was on its way is newer than what
      // came back, and its save will overwrite it: keep the edit on screen.
      if (changes.current !== seq) return;
      if (unstoredAtStart) {
        reloadNow.current();
        return;
      }
      if (!found) {
        if (!loadedOnce) {
          missingRef.current = true;
          setMissing(true);
        }
        return;
      }
      // A blank note (just made with "+ New note" or the shortcut) opens
      // ready to type into.
      if (!loadedOnce && found.html === "" && found.checklist.length === 0 && found.strokes.length === 0) {
        setTypeAway(true);
      }
      loadedOnce = true;
      latest.current = found;
      if (hasContent(found)) heldContent.current = true;
      setNote(found);
      setTags(formatTags(found.tags));
      editor.current?.replace(found.html);
    };
    const reload = coalesce(load);
    reloadNow.current = () => void reload().catch(ignore);
    void reload().catch(ignore);
    const off = onNoteIdsChanged((source, ids) => {
      if (source !== sourceToken && (ids === null || ids.includes(id))) void reload().catch(ignore);
    });
    return () => {
      gone = true;
      off();
    };
  }, [id, saver, editor]);

  // One last save when the page goes away, unless the note was deleted here.
  useEffect(() => {
    const onUnload = () => {
      cancelAutosave();
      if (latest.current && !deleted.current) saver.saveLater(latest.current);
    };
    window.addEventListener("pagehide", onUnload);
    return () => window.removeEventListener("pagehide", onUnload);
  }, [saver]);

  // Before the program ends: the autosave that has not run yet, and tags
  // typed but not yet committed, are saved now; saves on their way are
  // waited for.
  useEffect(
    () =>
      onFlush(async () => {
        const cur = latest.current;
        if (cur && !deleted.current) {
          let pending = autosave.current !== null;
          cancelAutosave();
          const typedTags = parseTags(tagsRef.current);
          if (typedTags.join("\u0000") !== cur.tags.join("\u0000")) {
            apply({ tags: typedTags }, false);
            cancelAutosave();
            pending = true;
          }
          if (pending && latest.current) await saver.save(latest.current).catch(ignore);
        }
        await Promise.allSettled([...inFlight.current]);
      }),
    [apply, saver],
  );

  const commitTags = () => apply({ tags: parseTags(tagsRef.current) }, true);

  const remove = async () => {
    if (!(await askDelete())) return;
    win.hold();
    cancelAutosave();
    deleted.current = true;
    try {
      await deleteNote(id);
    } catch (err) {
      // The note is still stored: keep the window working so nothing typed is lost.
      win.release();
      deleted.current = false;
      void showFailure(deleteFailureText(err));
      return;
    }
    saver.stop();
    if (!hasHost()) window.close();
  };

  // A note made and closed without ever holding anything goes with its
  // window, so that empty notes do not pile up on the board. One that held
  // something while it was open here, or when it was loaded, is kept as it
  // is, empty or not: it may have been stored or synced with its content.
  const discardIfNeverFilled = async (): Promise<boolean> => {
    const cur = latest.current;
    if (!cur || deleted.current || heldContent.current || hasContent(cur)) return false;
    cancelAutosave();
    deleted.current = true;
    try {
      await deleteNote(id);
    } catch {
      deleted.current = false;
      return false; // kept and closed as any other note
    }
    saver.stop();
    if (!hasHost()) window.close();
    return true;
  };

  const close = async () => {
    win.hold();
    try {
      if (await discardIfNeverFilled()) return;
      const cur = latest.current;
      if (cur && !deleted.current) {
        cancelAutosave();
        await saver.save(cur);
      }
      await win.close();
    } catch {
      win.release(); // the window stays open and keeps working
    }
  };

  const live = () => (deleted.current ? null : latest.current);

  return { note, missing, typeAway, saveFailure, latest, live, apply, tags, setTags, commitTags, remove, close };
}

async function askDelete(): Promise<boolean> {
  try {
    return await confirmDeleteNote();
  } catch {
    return false;
  }
}

// The one sync engine of the program, living in the board's page, and the
// board's wiring of it.

import { useEffect, useState } from "react";
import { accountClient } from "../account";
import { hasHost } from "../shell/bridge";
import { deleteNote, getNote, onNoteIdsChanged, saveNote, saveNotes } from "../storage";
import { listNotesInSlices } from "../storage/slices";
import { SyncEngine, type SyncInfo } from "./engine";
import { NO_SYNC } from "./display";

let engine: SyncEngine | null = null;

/** The shared engine, made on first use inside the program; null outside it. */
export function sharedSyncEngine(): SyncEngine | null {
  if (engine) return engine;
  if (!hasHost()) return null;
  engine = new SyncEngine({
    // Read a slice at a time: thousands of notes parsed at once would hold the board.
    notes: { list: () => listNotesInSlices(), save: saveNote, remove: deleteNote, saveMany: saveNotes, get: getNote },
    account: accountClient,
    storage: window.localStorage,
  });
  return engine;
}

/**
 * The board's status hook: starts the engine with the board, feeds it note
 * changes and the network coming back, and returns its current SyncInfo.
 */
export function useSyncStatus(target: SyncEngine | null = sharedSyncEngine()): SyncInfo {
  const [info, setInfo] = useState<SyncInfo>(() => target?.getInfo() ?? NO_SYNC);
  useEffect(() => {
    if (!target) return;
    target.start();
    const stopInfo = target.subscribe(setInfo);
    const stopNotes = onNoteIdsChanged((_source, ids) => target.notifyChange(ids));
    const online = () => target.online();
    window.addEventListener("online", online);
    return () => {
      window.removeEventListener("online", online);
      stopNotes();
      stopInfo();
      target.stop();
    };
  }, [target]);
  return info;
}

// The storage adapter: the only UI code that knows whether the host is there.
//
// Inside the program every operation is a host command. Opened in an ordinary
// browser page, notes and layout live in localStorage ("paperwick.notes",
// "paperwick.layout") and note windows are browser windows. The host test is
// made on every call.

import { cleanLayout, normalizeNote, type Geo, type Layout, type Note } from "../model";
import { hasHost, invoke, listen, monitors, type Monitor } from "../shell/bridge";
import { NOTE_LABEL_PREFIX } from "../shell/contract";

export const NOTES_KEY = "paperwick.notes";
export const LAYOUT_KEY = "paperwick.layout";
/** Where an unreadable host-less note list is kept before it is replaced. */
export const NOTES_BACKUP_KEY = "paperwick.notes.unreadable";
/** Page event announcing a host-less change made by this page. */
export const CHANGED_EVENT = "paperwick-changed";

export type { Layout };
export { coalesce } from "./coalesce";

/** The part of one monitor not taken by panels, physical pixels. */
export interface WorkArea {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** This window's token, sent with every save so the window knows its own notices. */
export const sourceToken: string = Math.random().toString(36).slice(2);

// ---- host-less store -------------------------------------------------------

function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    const full = err instanceof DOMException && err.name === "QuotaExceededError";
    throw new Error(
      full ? "Browser storage is full; the change was not saved." : "Browser storage is not available; the change was not saved.",
    );
  }
}

/** The stored array as it stands, or null when the stored text is not one. */
function readStoredArray(): unknown[] | null {
  const text = readKey(NOTES_KEY);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function idOf(value: unknown): unknown {
  return value !== null && typeof value === "object" ? (value as { id?: unknown }).id : undefined;
}

function rewriteStore(change: (items: unknown[]) => unknown[]): void {
  let items = readStoredArray();
  if (items === null) {
    // The stored text is not a note list. Keep it aside rather than lose it,
    // then start a fresh list.
    const old = readKey(NOTES_KEY);
    if (old !== null) writeKey(NOTES_BACKUP_KEY, old);
    items = [];
  }
  writeKey(NOTES_KEY, JSON.stringify(change(items)));
  window.dispatchEvent(new Event(CHANGED_EVENT));
}

function openBrowserWindow(note: Note): void {
  window.open(`?note=${encodeURIComponent(note.id)}`, NOTE_LABEL_PREFIX + note.id, "width=320,height=340");
}

// ---- operations ------------------------------------------------------------

function normalizeAll(values: unknown[]): Note[] {
  const notes: Note[] = [];
  for (const value of values) {
    const note = normalizeNote(value);
    if (note) notes.push(note);
  }
  return notes;
}

/** Every stored note that passes normalisation, in stored order. */
export async function listNotes(): Promise<Note[]> {
  if (hasHost()) {
    const value = await invoke("list_notes");
    if (!Array.isArray(value)) throw new Error("The note list could not be read.");
    return normalizeAll(value);
  }
  return normalizeAll(readStoredArray() ?? []);
}

/** Where the notes are kept, to name in messages; null without the host. */
export async function notesFilePath(): Promise<string | null> {
  if (!hasHost()) return null;
  const path = await invoke("notes_file_path");
  return typeof path === "string" ? path : null;
}

export async function saveNote(note: Note): Promise<void> {
  if (hasHost()) {
    await invoke("save_note", { note, source: sourceToken });
    return;
  }
  rewriteStore((items) => [...items.filter((item) => idOf(item) !== note.id), note]);
}

/**
 * Saves `notes` in order as one change: inside the program one host command,
 * one rewrite of the store and one notice; it succeeds or fails as a whole.
 */
export async function saveNotes(notes: Note[]): Promise<void> {
  if (hasHost()) {
    await invoke("save_notes", { notes, source: sourceToken });
    return;
  }
  rewriteStore((items) => {
    let next = items;
    for (const note of notes) next = [...next.filter((item) => idOf(item) !== note.id), note];
    return next;
  });
}

/** The stored note with this id when it passes normalisation, else null. */
export async function getNote(id: string): Promise<Note | null> {
  if (hasHost()) return normalizeNote(await invoke("get_note", { id }));
  const found = (readStoredArray() ?? []).find((item) => idOf(item) === id);
  return found === undefined ? null : normalizeNote(found);
}

export async function deleteNote(id: string): Promise<void> {
  if (hasHost()) {
    await invoke("delete_note", { id });
    return;
  }
  rewriteStore((items) => items.filter((item) => idOf(item) !== id));
}

/** Opens the note's window (or brings it forward) where the system puts it. */
export async function openNoteWindow(note: Note): Promise<void> {
  if (hasHost()) {
    await invoke("open_note_window", { id: note.id, alwaysOnTop: note.pinned });
    return;
  }
  openBrowserWindow(note);
}

/** Opens the note's window at `geo`; without `geo` the system places it. */
export async function openNoteWindowAt(note: Note, geo?: Geo | null): Promise<void> {
  if (hasHost()) {
    const place = geo ? { geo: { x: geo.x, y: geo.y, w: geo.w, h: geo.h } } : {};
    await invoke("open_note_window", { id: note.id, alwaysOnTop: note.pinned, ...place });
    return;
  }
  openBrowserWindow(note);
}

/**
 * Calls `fn` after every change of the notes, made here or anywhere else,
 * with the source token of the window that made it ("" when unknown).
 * The returned function stops listening; it may be called at any time.
 */
export function onNotesChanged(fn: (source: string) => void): () => void {
  if (hasHost()) {
    return listen("notes-changed", (payload) => fn(typeof payload === "string" ? payload : ""));
  }
  const onPage = () => fn("");
  // key null: the whole storage was cleared.
  const onStorage = (e: StorageEvent) => {
    if (e.key === NOTES_KEY || e.key === null) fn("");
  };
  window.addEventListener(CHANGED_EVENT, onPage);
  window.addEventListener("storage", onStorage);
  return () => {
    window.removeEventListener(CHANGED_EVENT, onPage);
    window.removeEventListener("storage", onStorage);
  };
}

/**
 * Like onNotesChanged, also naming the ids of the notes that changed. `ids`
 * is null when they are not known (any note may have changed).
 */
export function onNoteIdsChanged(fn: (source: string, ids: string[] | null) => void): () => void {
  if (!hasHost()) return onNotesChanged((source) => fn(source, null));
  return listen("notes-changed-ids", (payload) => {
    const p = (payload !== null && typeof payload === "object" ? payload : {}) as { source?: unknown; ids?: unknown };
    const ids = Array.isArray(p.ids) ? p.ids.filter((x): x is string => typeof x === "string") : null;
    fn(typeof p.source === "string" ? p.source : "", ids);
  });
}

/** The remembered window layout, checked entry by entry. */
export async function readLayout(): Promise<Layout> {
  if (hasHost()) return cleanLayout(await invoke("get_layout"));
  const text = readKey(LAYOUT_KEY);
  if (text === null) return cleanLayout({});
  try {
    return cleanLayout(JSON.parse(text));
  } catch {
    return cleanLayout({});
  }
}

/** Records where a note's window stands. Only note windows inside the program use it. */
export async function writeLayoutEntry(id: string, geo: Geo, open: boolean): Promise<void> {
  if (!hasHost()) return;
  await invoke("set_layout_entry", { id, entry: { x: geo.x, y: geo.y, w: geo.w, h: geo.h, open } });
}

function workAreaOf(m: Monitor): WorkArea {
  const a = m.workArea;
  return a ? { x: a.x, y: a.y, w: a.width, h: a.height } : { x: m.x, y: m.y, w: m.width, h: m.height };
}

/** One work area per monitor, the primary monitor's first; empty without the host. */
export async function listWorkAreas(): Promise<WorkArea[]> {
  if (!hasHost()) return [];
  const [all, primary] = await Promise.all([monitors.available(), monitors.primary()]);
  const areas = (Array.isArray(all) ? all : []).map(workAreaOf);
  if (primary) {
    const p = workAreaOf(primary);
    const i = areas.findIndex((a) => a.x === p.x && a.y === p.y);
    if (i > 0) areas.unshift(...areas.splice(i, 1));
  }
  return areas;
}

// The ".paperwick" exchange file: a ZIP archive holding "manifest.json" and
// "notes.json". This module turns notes into the file's bytes and back, and
// plans an import against the notes already stored. It keeps no state and
// saves nothing.

import { isObject, makeId, normalizeNote, noteTitle, type Note } from "../model";
import { VERSION } from "../shell/version";
import { readZip, writeZip, ZipError, ZipTooLargeError } from "./zip";

/** A refusal of an exchange file; the message is a sentence for the user. */
export class ExchangeFileError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ExchangeFileError";
  }
}

/** A file is refused above this size, before it is opened. */
export const MAX_FILE_BYTES = 52428800;
/** A file with more notes than this is refused. */
export const MAX_NOTES = 5000;
/**
 * All entries of one archive together may inflate to at most this many bytes.
 * Reading, checking and planning a file costs about a second per 10 MB of
 * notes text and roughly ten times that in memory, so this keeps the preview
 * of any file that is accepted within a few seconds, and every note of it far
 * below what one save may carry to the host. 5000 notes of plain text take a
 * few MB; 64 MiB holds about 550 notes with 20 pen strokes of 200 points each.
 * A file whose entries declare more is refused as too big before inflating;
 * the writer refuses to make one.
 */
export const MAX_INFLATED_BYTES = 64 * 1024 * 1024;

/** The program's version, written into every manifest (set at build time). */
export const APP_VERSION: string = VERSION;

export const MSG = {
  noNotesToExport: "There are no notes to export.",
  tooBig: "This file is too big to be a Paperwick file.",
  notOpenable: "This is not a Paperwick file (it could not be opened as one).",
  noManifest: "This is not a Paperwick file (manifest is missing).",
  badManifest: "This Paperwick file is damaged (its manifest is unreadable).",
  notPaperwick: "This is not a Paperwick file.",
  noVersion: "This Paperwick file has no valid version.",
  noNotesEntry: "This Paperwick file is damaged (the notes are missing).",
  badNotes: "This Paperwick file is damaged (the notes are unreadable).",
  noNotesList: "This Paperwick file is damaged (no notes list).",
  emptyNotes: "This Paperwick file has no notes in it.",
  tooManyNotes: "This Paperwick file has too many notes.",
  exportTooBig: "These notes are too large for one Paperwick file. Export fewer notes at a time.",
} as const;

/** The manifest as written; on reading, whatever object the file holds. */
export interface Manifest {
  format: "paperwick";
  version: number;
  minor: number;
  appVersion: string;
  createdAt: number;
  kind: "note" | "board";
  noteCount: number;
  title?: string;
}

/** A file that passed every check: its manifest as read, and normalised notes. */
export interface ExchangeFile {
  manifest: Record<string, unknown>;
  notes: Note[];
}

export interface ImportItem {
  note: Note;
  renamed: boolean;
}

export interface ImportPlan {
  items: ImportItem[];
  count: number;
  renamedCount: number;
  titles: string[];
}

const MANIFEST = "manifest.json";
const NOTES = "notes.json";

/** The note's members in record order, so files are byte-for-byte predictable. */
function ordered(n: Note): Note {
  return {
    id: n.id,
    html: n.html,
    checklist: n.checklist.map((c) => ({ id: c.id, text: c.text, done: c.done })),
    strokes: n.strokes,
    tags: n.tags,
    color: n.color,
    pinned: n.pinned,
    collapsed: n.collapsed,
    createdAt: n.createdAt,
    updatedAt: n.updatedAt,
  };
}

/** The bytes of an exchange file holding `notes`, in the order given. */
export function buildExchangeFile(notes: readonly Note[], title?: string, now: number = Date.now()): Uint8Array {
  if (notes.length === 0) throw new ExchangeFileError(MSG.noNotesToExport);
  const manifest: Manifest = {
    format: "paperwick",
    version: 1,
    minor: 0,
    appVersion: APP_VERSION,
    createdAt: now,
    kind: notes.length === 1 ? "note" : "board",
    noteCount: notes.length,
  };
  if (typeof title === "string" && title !== "") manifest.title = title;
  const enc = new TextEncoder();
  const entries = [
    { name: MANIFEST, data: enc.encode(JSON.stringify(manifest, null, 1)) },
    { name: NOTES, data: enc.encode(JSON.stringify({ notes: notes.map(ordered) })) },
  ];
  // A file that the reader would refuse is not written.
  if (entries[0]!.data.length + entries[1]!.data.length > MAX_INFLATED_BYTES) {
    throw new ExchangeFileError(MSG.exportTooBig);
  }
  const bytes = writeZip(entries);
  if (bytes.length > MAX_FILE_BYTES) throw new ExchangeFileError(MSG.exportTooBig);
  return bytes;
}

function own(obj: object, key: string): unknown {
  return Object.prototype.hasOwnProperty.call(obj, key) ? (obj as Record<string, unknown>)[key] : undefined;
}

function isFiniteNumber(v: unknown): v is number {
  return typeof v === "number" && Number.isFinite(v);
}

/** Present and not null. */
function given(v: unknown): boolean {
  return v !== undefined && v !== null;
}

/** Checks one element of the notes list (at 0-based `index`) and normalises it. */
export function checkImportedNote(value: unknown, index: number): Note {
  const p = `note ${index + 1}`;
  const fail = (rest: string): never => {
    throw new ExchangeFileError(p + rest);
  };
  if (value === null || typeof value !== "object") fail(" is not a note.");
  const v = value as object;

  const id = own(v, "id");
  if (typeof id !== "string" || id === "") fail(" has no id.");

  const html = own(v, "html");
  if (given(html) && typeof html !== "string") fail(": text is not valid.");

  // An unknown colour is not an error: normalisation turns it into "sun".

  const checklist = own(v, "checklist");
  if (given(checklist)) {
    if (!Array.isArray(checklist)) fail(": checklist is not valid.");
    for (const item of checklist as unknown[]) {
      if (!isObject(item) || typeof own(item, "text") !== "string") fail(": a checklist item is not valid.");
    }
  }

  const strokes = own(v, "strokes");
  if (given(strokes)) {
    if (!Array.isArray(strokes)) fail(": ink is not valid.");
    for (const s of strokes as unknown[]) {
      if (!isObject(s) || typeof own(s, "color") !== "string" || !isFiniteNumber(own(s, "size")) || !Array.isArray(own(s, "points"))) {
        fail(": an ink stroke is not valid.");
      }
      for (const pt of own(s as object, "points") as unknown[]) {
        if (!Array.isArray(pt) || pt.length < 3 || !isFiniteNumber(pt[0]) || !isFiniteNumber(pt[1]) || !isFiniteNumber(pt[2])) {
          fail(": an ink point is not valid.");
        }
      }
    }
  }

  const tags = own(v, "tags");
  if (given(tags) && !Array.isArray(tags)) fail(": tags are not valid.");

  const note = normalizeNote(value);
  if (!note) fail(" could not be read.");
  return note as Note;
}

function parseJson(bytes: Uint8Array): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(new TextDecoder("utf-8").decode(bytes)) };
  } catch {
    // Not JSON, or too large to become one string.
    return { ok: false };
  }
}

function newerVersionMessage(appVersion: unknown): string {
  let made = "This file was made by a newer Paperwick";
  if (appVersion) {
    let text = "";
    try {
      text = String(appVersion).slice(0, 20);
    } catch {
      // An object from the file whose own toString is not a function: no text.
    }
    if (text !== "") made += ` (${text})`;
  }
  return made + " and uses a format this version can't read. Update Paperwick and try again.";
}

/**
 * Checks an exchange file and returns its manifest and normalised notes.
 * Throws `ExchangeFileError` with the first check that fails; nothing is
 * partly accepted.
 */
export function readExchangeFile(data: Uint8Array | ArrayBuffer): ExchangeFile {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  if (bytes.length > MAX_FILE_BYTES) throw new ExchangeFileError(MSG.tooBig);

  let entries;
  try {
    entries = readZip(bytes, {
      maxInflated: MAX_INFLATED_BYTES,
      keep: (name) => name === MANIFEST || name === NOTES,
    });
  } catch (err) {
    if (err instanceof ZipTooLargeError) throw new ExchangeFileError(MSG.tooBig);
    if (err instanceof ZipError || err instanceof RangeError) throw new ExchangeFileError(MSG.notOpenable);
    throw err;
  }
  // With duplicate names, the first entry in the directory counts.
  const manifestEntry = entries.find((e) => e.name === MANIFEST);
  const notesEntry = entries.find((e) => e.name === NOTES);

  if (!manifestEntry) throw new ExchangeFileError(MSG.noManifest);
  const m = parseJson(manifestEntry.data);
  if (!m.ok) throw new ExchangeFileError(MSG.badManifest);
  const manifest = m.value;
  if (!isObject(manifest) || own(manifest, "format") !== "paperwick") throw new ExchangeFileError(MSG.notPaperwick);
  const version = own(manifest, "version");
  if (!isFiniteNumber(version) || version < 1) throw new ExchangeFileError(MSG.noVersion);
  if (version > 1) throw new ExchangeFileError(newerVersionMessage(own(manifest, "appVersion")));

  if (!notesEntry) throw new ExchangeFileError(MSG.noNotesEntry);
  const n = parseJson(notesEntry.data);
  if (!n.ok) throw new ExchangeFileError(MSG.badNotes);
  const list = isObject(n.value) ? own(n.value, "notes") : undefined;
  if (!Array.isArray(list)) throw new ExchangeFileError(MSG.noNotesList);
  if (list.length === 0) throw new ExchangeFileError(MSG.emptyNotes);
  if (list.length > MAX_NOTES) throw new ExchangeFileError(MSG.tooManyNotes);

  const notes = list.map((value, i) => checkImportedNote(value, i));
  return { manifest, notes };
}

/**
 * The file without the notes that are stored already exactly as it holds
 * them (same id, same content, same times): importing the same file again
 * need not copy those. Only the first note of the file with a given id can
 * match; a later one with that id is always a copy.
 */
export function withoutUnchanged(file: ExchangeFile, stored: readonly Note[]): ExchangeFile {
  const byId = new Map(stored.map((n) => [n.id, JSON.stringify(n)]));
  const seen = new Set<string>();
  const notes = file.notes.filter((note) => {
    const first = !seen.has(note.id);
    seen.add(note.id);
    return !(first && byId.get(note.id) === JSON.stringify(note));
  });
  return { ...file, notes };
}

/**
 * Decides which of the file's notes need a fresh id: any whose id is stored
 * already, or was taken by an earlier note of the same file. Existing notes
 * are never touched; a collision always renames the incoming note.
 */
export function planImport(file: ExchangeFile, storedIds: Iterable<string>, newId: () => string = () => makeId("n")): ImportPlan {
  const taken = new Set(storedIds);
  const items: ImportItem[] = [];
  let renamedCount = 0;
  for (const note of file.notes) {
    if (taken.has(note.id)) {
      let id = newId();
      while (taken.has(id)) id = newId();
      items.push({ note: { ...note, id }, renamed: true });
      renamedCount++;
      taken.add(id);
    } else {
      items.push({ note, renamed: false });
      taken.add(note.id);
    }
  }
  return { items, count: items.length, renamedCount, titles: items.map((i) => noteTitle(i.note)) };
}

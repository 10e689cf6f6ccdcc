// Moving exchange files in and out: the save and open dialogs and the raw
// file commands inside the program, a download and a file picker in an
// ordinary browser page.

import type { Note } from "../model";
import { dialogs, hasHost, invoke, invokeBytes, type FileFilter } from "../shell/bridge";
import { buildExchangeFile, ExchangeFileError, MAX_FILE_BYTES, MSG } from "./codec";

/** The one filter of both file dialogs. */
export const FILE_FILTER: FileFilter = { name: "Paperwick notes", extensions: ["paperwick"] };
export const EXTENSION = ".paperwick";
export const DEFAULT_STEM = "Paperwick notes";
const STEM_MAX = 60;

/** A file on its way into the import queue. */
export interface ImportFile {
  /** Shown in the dialogs; may be empty. */
  name: string;
  bytes: Uint8Array;
}

// Characters no file name may hold on the systems the file may travel to.
// eslint-disable-next-line no-control-regex -- control characters are among them
const UNSAFE = /[\\/:*?"<>|\u0000-\u001f]/g;

/** A file-name stem made from a suggested name (a note title, "Paperwick #work"). */
export function exportFileName(suggested: string): string {
  let stem = suggested.replace(UNSAFE, " ").replace(/\s+/g, " ").trim();
  if (stem.length > STEM_MAX) {
    // Cut at 60 UTF-16 units, but never between the halves of a surrogate
    // pair: half a character cannot be written in a file name.
    const high = stem.charCodeAt(STEM_MAX - 1);
    const low = stem.charCodeAt(STEM_MAX);
    const splits = high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff;
    stem = stem.slice(0, splits ? STEM_MAX - 1 : STEM_MAX);
  }
  return stem === "" ? DEFAULT_STEM : stem;
}

/** The part of a path after its last "/" or "\\" (the whole path when that is empty). */
export function baseName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  const tail = path.slice(cut + 1);
  return tail === "" ? path : tail;
}

/** URL component encoding; lone surrogates (not valid text) become U+FFFD first. */
export function encodePathHeader(path: string): string {
  const wellFormed = path.replace(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g, "\ufffd");
  return encodeURIComponent(wellFormed);
}

/**
 * The text to show for a failed export or import step. The exchange file's
 * own refusals speak for themselves; so do the page's own errors when there
 * is no host. What a host command reports is an operating-system detail, and
 * the user gets `fallback` instead.
 */
export function failureText(err: unknown, fallback: string): string {
  if (err instanceof ExchangeFileError) return err.message;
  if (!hasHost() && err instanceof Error && err.message !== "") return err.message;
  return fallback;
}

function download(bytes: Uint8Array, fileName: string): void {
  const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "application/zip" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = fileName;
  a.style.display = "none";
  document.body.appendChild(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 2000);
}

/**
 * Writes `notes` to an exchange file the user chooses. Resolves to the path
 * written (inside the program), the download's file name (in a browser), or
 * undefined when the user cancels the save dialog.
 */
export async function exportNotes(notes: readonly Note[], suggestedName: string, title?: string): Promise<string | undefined> {
  // Built before any dialog: an empty list fails at once.
  const bytes = buildExchangeFile(notes, title);
  const fileName = exportFileName(suggestedName) + EXTENSION;
  if (!hasHost()) {
    download(bytes, fileName);
    return fileName;
  }
  const chosen = await dialogs.save({ defaultPath: fileName, filters: [FILE_FILTER] });
  if (typeof chosen !== "string" || chosen === "") return undefined;
  const path = chosen.toLowerCase().endsWith(EXTENSION) ? chosen : chosen + EXTENSION;
  await invokeBytes("write_file_bytes", bytes, { "x-path": encodePathHeader(path) });
  return path;
}

/** Reads a file named by the host (a dialog choice or a handed-over path). */
export async function readImportPath(path: string): Promise<ImportFile> {
  const data = await invoke("read_file_bytes", { path });
  const bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(0);
  return { name: baseName(path), bytes };
}

/** The exchange files handed to the program and not yet taken; none without the host. */
export async function takePendingPaths(): Promise<string[]> {
  if (!hasHost()) return [];
  const paths = await invoke("take_pending_open");
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [];
}

function pickInBrowser(): Promise<ImportFile | undefined> {
  return new Promise((resolve, reject) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = EXTENSION;
    input.addEventListener("change", () => {
      const file = input.files?.[0];
      if (!file) return resolve(undefined);
      if (file.size > MAX_FILE_BYTES) return reject(new ExchangeFileError(MSG.tooBig));
      file.arrayBuffer().then((buf) => resolve({ name: file.name, bytes: new Uint8Array(buf) }), reject);
    });
    // Dismissing the picker changes nothing.
    input.addEventListener("cancel", () => resolve(undefined));
    input.click();
  });
}

/** Lets the user choose one exchange file; undefined when nothing was chosen. */
export async function pickExchangeFile(): Promise<ImportFile | undefined> {
  if (!hasHost()) return pickInBrowser();
  const path = await dialogs.open({ filters: [FILE_FILTER] });
  if (typeof path !== "string") return undefined;
  return readImportPath(path);
}

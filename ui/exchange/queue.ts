// The board's import queue: files wait here, first in first out, and are
// shown one at a time; the next file is examined only after the dialog of the
// one before it is closed.

import type { Note } from "../model";
import { planImport, readExchangeFile, withoutUnchanged, type ImportPlan } from "./codec";
import { failureText, type ImportFile } from "./flow";

export const READ_FALLBACK = "This file could not be read.";

export type ImportDialog =
  | { kind: "none" }
  | {
      kind: "preview";
      seq: number;
      name: string;
      plan: ImportPlan;
      /** The plan without the notes already stored unchanged; null when there are none. */
      fresh: ImportPlan | null;
      file: ImportFile;
      importing: boolean;
      /** Why the last try to import stopped; absent until one has failed. */
      failure?: string;
    }
  | { kind: "error"; seq: number; name: string; message: string };

/** A queued file, or a failure to get one that is shown in its turn. */
type Entry = { file: ImportFile } | { name: string; message: string };

export interface ImportQueueDeps {
  listNotes: () => Promise<Note[]>;
  /** Saves the notes as one change that succeeds or fails as a whole. */
  saveNotes: (notes: Note[]) => Promise<void>;
  /** The most JSON text in one batch; BATCH_TEXT_LIMIT unless given. */
  batchTextLimit?: number;
  /** Reloads the board's note list. */
  reload: () => Promise<void> | void;
  toast: (message: string) => void;
  /** Called with every change of the dialog. */
  onDialog: (dialog: ImportDialog) => void;
}

/**
 * The most JSON text (in UTF-16 units) sent in one batch save. The host takes
 * requests of up to 80 MB, and one unit is at most three bytes.
 */
export const BATCH_TEXT_LIMIT = 16 * 1024 * 1024;

/** Splits `notes` in order into batches of at most `limit` units of JSON text each (a larger note goes alone). */
export function saveBatches(notes: Note[], limit = BATCH_TEXT_LIMIT): Note[][] {
  const batches: Note[][] = [];
  let batch: Note[] = [];
  let size = 0;
  for (const note of notes) {
    const length = JSON.stringify(note).length + 1;
    if (batch.length > 0 && size + length > limit) {
      batches.push(batch);
      batch = [];
      size = 0;
    }
    batch.push(note);
    size += length;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

const plural = (n: number) => `${n} note${n === 1 ? "" : "s"}`;

/** "2 notes already here were left as they are." */
export function skippedText(n: number): string {
  return `${plural(n)} already here ${n === 1 ? "was" : "were"} left as ${n === 1 ? "it is" : "they are"}.`;
}

/** What the preview says when saving the notes of a confirmed import stopped. */
export function importFailureText(saved: number, err: unknown): string {
  const reason = err instanceof Error && err.message !== "" ? err.message : String(err);
  const done = saved === 0 ? "No note was imported." : `Only ${plural(saved)} could be imported.`;
  return `${done} The notes could not be saved: ${reason}`;
}

export class ImportQueue {
  private waiting: Entry[] = [];
  private busy = false;
  private dialog: ImportDialog = { kind: "none" };
  /** Numbers each file's dialog, so two in a row are told apart. */
  private seq = 0;

  constructor(private readonly deps: ImportQueueDeps) {}

  get current(): ImportDialog {
    return this.dialog;
  }

  /** Queues files (in the order given) and starts on them unless one is being shown. */
  add(files: ImportFile[]): void {
    for (const file of files) this.waiting.push({ file });
    if (!this.busy) void this.next();
  }

  /** Queues a failure to pick or read a file; its error dialog is shown in turn. */
  addFailure(name: string, err: unknown): void {
    this.waiting.push({ name, message: failureText(err, READ_FALLBACK) });
    if (!this.busy) void this.next();
  }

  private show(dialog: ImportDialog): void {
    this.dialog = dialog;
    this.deps.onDialog(dialog);
  }

  private async next(): Promise<void> {
    const entry = this.waiting.shift();
    if (!entry) {
      this.busy = false;
      return;
    }
    this.busy = true;
    const seq = ++this.seq;
    if (!("file" in entry)) {
      this.show({ kind: "error", seq, name: entry.name, message: entry.message });
      return;
    }
    const { file } = entry;
    try {
      const read = readExchangeFile(file.bytes);
      const stored = await this.deps.listNotes();
      const ids = stored.map((n) => n.id);
      const plan = planImport(read, ids);
      const others = withoutUnchanged(read, stored);
      const fresh = others.notes.length < read.notes.length ? planImport(others, ids) : null;
      this.show({ kind: "preview", seq, name: file.name, plan, fresh, file, importing: false });
    } catch (err) {
      this.show({ kind: "error", seq, name: file.name, message: failureText(err, READ_FALLBACK) });
    }
  }

  /** Cancel, OK or a click on the backdrop: hide the dialog and go on with the next file. */
  close(): void {
    // While an import is being saved its dialog stays; closing it then would
    // let the next file's dialog be replaced when the import finishes.
    if (this.dialog.kind === "preview" && this.dialog.importing) return;
    this.show({ kind: "none" });
    void this.next();
  }

  /**
   * The Import button: re-plan against the notes stored now, save every note
   * (but those already stored unchanged, when `skipUnchanged`), then move on.
   */
  async confirm(skipUnchanged = false): Promise<void> {
    const shown = this.dialog;
    if (shown.kind !== "preview" || shown.importing) return;
    this.show({ ...shown, importing: true });
    let plan: ImportPlan;
    let skipped = 0;
    let saved = 0;
    try {
      const read = readExchangeFile(shown.file.bytes);
      const stored = await this.deps.listNotes();
      const taken = skipUnchanged ? withoutUnchanged(read, stored) : read;
      skipped = read.notes.length - taken.notes.length;
      plan = planImport(
        taken,
        stored.map((n) => n.id),
      );
      // Usually one batch: one write and one notice for the whole file.
      for (const batch of saveBatches(
        plan.items.map((item) => item.note),
        this.deps.batchTextLimit,
      )) {
        await this.deps.saveNotes(batch);
        saved += batch.length;
      }
    } catch (err) {
      // The batches saved so far stay; the dialog stays open for another try or
      // Cancel, and says what happened.
      if (saved > 0) await Promise.resolve(this.deps.reload()).catch(() => {});
      this.show({ ...shown, importing: false, failure: importFailureText(saved, err) });
      return;
    }
    await Promise.resolve(this.deps.reload()).catch(() => {});
    this.deps.toast(`Imported ${plural(plan.count)}.` + (skipped > 0 ? ` ${skippedText(skipped)}` : ""));
    this.show({ ...shown, importing: false });
    this.close();
  }
}

// The note window's saving: every save goes through here so that a failed one
// is known, shown, and tried again until the note is stored.
//
// After a failure the window keeps what was typed, shows "Not saved" with the
// reason, and saves the newest state again on the next change and every
// RETRY_MS until a save goes through.

import { useEffect, useMemo, useState } from "react";
import type { Note } from "../model";
import { showError } from "../shell/alert";
import { errorText } from "../shell/bridge";

/** Pause between tries while the last save failed. */
export const RETRY_MS = 5000;

export class NoteSaver {
  /** Why the newest save failed; null while the stored note is up to date (or a save is on its way). */
  failure: string | null = null;
  private sent = 0;
  private retry: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  /**
   * `store` saves a note; `latest` gives the newest state to retry with (null
   * when there is nothing more to save, such as a deleted note); `onFailure`
   * hears every change of `failure`.
   */
  constructor(
    private readonly store: (note: Note) => Promise<void>,
    private readonly latest: () => Note | null,
    private readonly onFailure: (failure: string | null) => void,
  ) {}

  /** True while something typed here may not be stored. */
  get unsaved(): boolean {
    return this.failure !== null;
  }

  /**
   * Saves `note`. Resolves when it is stored; rejects with the failure, which
   * is also shown. Only the newest save decides what is shown: an older one
   * that ends after it changes nothing.
   */
  async save(note: Note): Promise<void> {
    this.cancelRetry();
    const seq = ++this.sent;
    try {
      await this.store(note);
    } catch (err) {
      if (seq === this.sent && !this.stopped) {
        this.setFailure(errorText(err) || "The note could not be saved.");
        this.scheduleRetry();
      }
      throw err;
    }
    if (seq === this.sent && !this.stopped) this.setFailure(null);
  }

  /** Saves without waiting; a failure is shown and retried, not thrown. */
  saveLater(note: Note): void {
    this.save(note).catch(() => {});
  }

  /** Takes up work again after `stop` (a view mounted again). */
  resume(): void {
    this.stopped = false;
  }

  /** Stops retrying (the window goes away or its note was deleted). */
  stop(): void {
    this.stopped = true;
    this.cancelRetry();
  }

  private setFailure(failure: string | null): void {
    if (failure === this.failure) return;
    this.failure = failure;
    this.onFailure(failure);
  }

  private cancelRetry(): void {
    if (this.retry !== null) clearTimeout(this.retry);
    this.retry = null;
  }

  private scheduleRetry(): void {
    this.cancelRetry();
    this.retry = setTimeout(() => {
      this.retry = null;
      const note = this.latest();
      if (note && !this.stopped) this.saveLater(note);
    }, RETRY_MS);
  }
}

/** A saver for one note window, with its failure as React state. */
export function useNoteSaver(
  store: (note: Note) => Promise<void>,
  latest: () => Note | null,
): { saver: NoteSaver; failure: string | null } {
  const [failure, setFailure] = useState<string | null>(null);
  // The functions are read through the saver on every use; the first ones
  // given are kept, so callers pass stable ones (module functions, refs).
  const saver = useMemo(() => new NoteSaver(store, latest, setFailure), []); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    saver.resume();
    return () => saver.stop();
  }, [saver]);
  return { saver, failure };
}

/** Shows a failure in the platform's message box (the page's alert without the host). */
export const showFailure = showError;

/** The message shown when deleting a note failed. */
export function deleteFailureText(err: unknown): string {
  return `The note could not be deleted: ${errorText(err)}`;
}

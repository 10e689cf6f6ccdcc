// The board page's import state: the queue, the dialog it shows and the
// coming-soon dialog. One per page, shared by the Import menu and the
// dialogs; it lives as long as the page, as the board does.

import { listNotes, saveNotes } from "../storage";
import { pickExchangeFile } from "./flow";
import { ImportQueue, type ImportDialog } from "./queue";

export type ComingSoon = "none" | "mac" | "windows";

export interface ImportsSnapshot {
  dialog: ImportDialog;
  comingSoon: ComingSoon;
}

interface BoardHooks {
  reload: () => Promise<void> | void;
  showToast: (message: string) => void;
}

export class BoardImports {
  private snapshot: ImportsSnapshot = { dialog: { kind: "none" }, comingSoon: "none" };
  private readonly listeners = new Set<() => void>();
  /** The board's reload and toast, set by the board's dialogs component. */
  board: BoardHooks = { reload: () => {}, showToast: () => {} };

  readonly queue = new ImportQueue({
    listNotes,
    saveNotes,
    reload: () => this.board.reload(),
    toast: (m) => this.board.showToast(m),
    onDialog: (dialog) => this.set({ ...this.snapshot, dialog }),
  });

  private set(next: ImportsSnapshot): void {
    this.snapshot = next;
    for (const fn of [...this.listeners]) fn();
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => {
      this.listeners.delete(fn);
    };
  };

  getSnapshot = (): ImportsSnapshot => this.snapshot;

  showComingSoon(which: ComingSoon): void {
    this.set({ ...this.snapshot, comingSoon: which });
  }

  /** "From a Paperwick file…": pick one file and queue it, or queue the failure. */
  importFromMenu(): void {
    pickExchangeFile().then(
      (file) => {
        if (file) this.queue.add([file]);
      },
      (err: unknown) => this.queue.addFailure("", err),
    );
  }
}

let current: BoardImports | null = null;

/** This page's import state. */
export function boardImports(): BoardImports {
  current ??= new BoardImports();
  return current;
}

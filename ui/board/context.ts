import { createContext, useContext } from "react";
import type { Note } from "../model";

/** What the board shares with its menus and overlays (export, import and later panels). */
export interface BoardContextValue {
  /** Every note, in board order. */
  sorted: readonly Note[];
  /** The notes on screen, in board order. */
  shown: readonly Note[];
  /** True when fewer notes are shown than exist. */
  filtering: boolean;
  selectedTag: string | null;
  showToast: (message: string) => void;
  /** Loads the note list again. */
  reload: () => Promise<void>;
}

export const BoardContext = createContext<BoardContextValue | null>(null);

/** The board's shared state; only inside the board. */
export function useBoard(): BoardContextValue {
  const value = useContext(BoardContext);
  if (!value) throw new Error("useBoard outside the board");
  return value;
}

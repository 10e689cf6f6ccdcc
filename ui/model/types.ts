// The shapes of the note record and its parts, apart from the code that
// builds and checks them, so that every model module can name them.

/** One ink sample: x and y in CSS pixels from the content area's corner, then pressure. */
export type InkPoint = [number, number, number];

export interface InkStroke {
  /** CSS hex colour as chosen in the ink toolbar. */
  color: string;
  /** Pen size (the toolbar offers 2, 4 and 8). */
  size: number;
  points: InkPoint[];
}

export interface ChecklistItem {
  id: string;
  /** Plain text exactly as typed (never trimmed). */
  text: string;
  done: boolean;
}

/** The seven palette keys, as stored in a note's `color`. */
export type NoteColor = "sun" | "peach" | "rose" | "mint" | "sky" | "lilac" | "slate";

export interface Note {
  id: string;
  /** Sanitised HTML fragment. */
  html: string;
  checklist: ChecklistItem[];
  strokes: InkStroke[];
  /** Tags without their leading "#". */
  tags: string[];
  color: NoteColor;
  pinned: boolean;
  collapsed: boolean;
  /** Milliseconds since the Unix epoch. */
  createdAt: number;
  updatedAt: number;
}

export interface ColorInfo {
  /** Tooltip of the colour's swatch. */
  label: string;
  /** Background of the note window and the board card. */
  bg: string;
  /** Border, title bar and colour-button dot. */
  edge: string;
}

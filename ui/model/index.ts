// The UI's note model: record and palette, sanitiser and text, tags and
// search, window geometry. Pure logic; no React, no host.
//
// Every note that enters the UI passes `normalizeNote`, so the rest of the UI
// may rely on every field having its type, ink strokes included: a stroke the
// ink code could not draw (see `isDrawableStroke`) is dropped there.

export type { ChecklistItem, ColorInfo, DrawableStroke, InkPoint, InkStroke, Note, NoteColor } from "./note";
export {
  DEFAULT_COLOR,
  DEFAULT_INK_COLOR,
  INK_LIMITS,
  NOTE_COLORS,
  PALETTE,
  colorInfo,
  isDarkColor,
  isDrawableStroke,
  isNoteColor,
  isObject,
  isTruthy,
  makeId,
  newNote,
  normalizeNote,
} from "./note";
export { escapeText, hasContent, htmlToText, noteTitle, sanitizeHtml } from "./html";
export { SearchIndex, allTags, formatTags, narrows, noteMatches, parseTags, sortNotes } from "./search";
export type { Geo, Layout, LayoutEntry } from "./layout";
export { MIN_WINDOW_H, MIN_WINDOW_W, cleanLayout, fitToWorkArea, overlapArea, windowsToReopen } from "./layout";

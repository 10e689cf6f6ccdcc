// Everything the pages and the host say to each other: every host command
// with its arguments and its answer, every host event with its payload, and
// the window labels. The host's command registry and its event names must
// list exactly the same names (the host's contract test reads this file), so
// a command is added with one entry there and one line here, inside the
// COMMANDS or EVENTS object, one entry a line.
//
// Answers the page checks before it trusts them are typed `unknown`.

import type { Geo, LayoutEntry, Note } from "../model";

declare const phantom: unique symbol;

/** A command whose arguments are one JSON object of type A, answering R. */
export interface JsonCommand<A, R> {
  readonly body: "json";
  readonly [phantom]?: { args: A; answer: R };
}
/** A command whose argument is a raw byte body with the headers H, answering R. */
export interface BytesCommand<H, R> {
  readonly body: "bytes";
  readonly [phantom]?: { headers: H; answer: R };
}
/** An event whose payload is P. */
export interface HostEvent<P> {
  readonly [phantom]?: P;
}

/** No arguments. */
type None = Record<string, never>;
const json = <A extends object, R>(): JsonCommand<A, R> => ({ body: "json" });
const bytes = <H extends object, R>(): BytesCommand<H, R> => ({ body: "bytes" });
const event = <P>(): HostEvent<P> => ({});

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}
export interface Monitor {
  name: string;
  /** Position and size of the whole monitor, physical pixels. */
  x: number;
  y: number;
  width: number;
  height: number;
  scaleFactor: number;
  /** The part not taken by panels, physical pixels; absent when unknown. */
  workArea?: { x: number; y: number; width: number; height: number };
}
/** An edge or corner of a window, by compass direction. */
export type WindowEdge = "n" | "s" | "e" | "w" | "ne" | "nw" | "se" | "sw";
/** A key typed into a window before its page was ready. */
export type HeldKey = { text: string } | { key: "Enter" | "Backspace" };
export interface FileFilter {
  name: string;
  extensions: string[];
}
export type MessageKind = "info" | "warning" | "error";
/** What a sign-in listener heard: the callback's query values, or `error` "timeout". */
export type AccountCallback = { port: number; error?: string } & Record<string, string | number>;

/** A newer version the update server offers. */
export interface UpdateOffer {
  /** The handle the install and close calls use. */
  rid: number;
  version: string;
  /** The release notes; may be empty. */
  body?: string | null;
  date?: string | null;
  currentVersion: string;
  /** This copy is updated by the system's package manager: the page only tells of the version. */
  packageManager?: boolean;
}
export type DownloadEvent = "Started" | "Progress" | "Finished";
/** How a download goes, for the offer `rid`. */
export interface UpdateProgress {
  rid: number;
  event: DownloadEvent;
  data: unknown;
}

/**
 * How the quick-capture shortcut is bound: everywhere (a key grab or the
 * desktop's global shortcut), and GNOME's custom shortcut for it ("absent"
 * where that desktop's settings are not there). `command` makes a new note.
 */
export interface QuickCaptureReach {
  everywhere: boolean;
  gnome: "absent" | "off" | "on";
  command: string;
}

export const COMMANDS = {
  // Notes and the window layout, for every window.
  list_notes: json<None, unknown>(),
  /** The same notes as raw bytes: each stored element's JSON text followed by a NUL byte. */
  list_notes_raw: json<None, unknown>(),
  /**
   * Every note without its ink strokes, with an ink thumbnail: [{note, ink}];
   * with thumbnails false, only a mark on the cards that have one: [{note, inked?}].
   */
  list_cards: json<{ thumbnails?: boolean } | None, unknown>(),
  /** The cards of the notes named, in the same shape and order as list_cards; ids not stored are left out. */
  get_cards: json<{ ids: string[]; thumbnails?: boolean }, unknown>(),
  /** The ink thumbnails of the notes named: {id: thumbnail}; notes without ink are left out. */
  get_thumbnails: json<{ ids: string[] }, unknown>(),
  notes_file_path: json<None, unknown>(),
  save_note: json<{ note: Note; source?: string }, null>(),
  save_notes: json<{ notes: Note[]; source?: string }, null>(),
  get_note: json<{ id: string }, unknown>(),
  delete_note: json<{ id: string }, null>(),
  get_layout: json<None, unknown>(),
  set_layout_entry: json<{ id: string; entry: LayoutEntry }, null>(),
  open_note_window: json<{ id: string; alwaysOnTop?: boolean; geo?: Geo }, null>(),
  // Files the user handed over, and the queue of files handed to the program.
  read_file_bytes: json<{ path: string }, unknown>(),
  write_file_bytes: bytes<{ "x-path": string }, null>(),
  take_pending_open: json<None, unknown>(),
  // Starting at login.
  get_autostart: json<None, boolean>(),
  set_autostart: json<{ enabled: boolean }, null>(),
  // How Ctrl+Shift+N reaches the program, and GNOME's custom shortcut for it: the board alone.
  quick_capture_reach: json<None, QuickCaptureReach>(),
  set_gnome_shortcut: json<{ enabled: boolean }, null>(),
  // The account: sign-in listener, device name, the secret in the credential store
  // (the secret for the board alone).
  hv_account_listen: json<None, number>(),
  hv_account_device_name: json<None, string>(),
  hv_account_origin: json<None, string>(),
  hv_account_get_secret: json<{ appId: string }, string | null>(),
  hv_account_set_secret: json<{ appId: string; value: string }, null>(),
  hv_account_delete_secret: json<{ appId: string }, null>(),
  // The calling window, the monitors, dialogs and the browser: board and note windows only.
  window_outer_position: json<None, PhysicalPosition>(),
  window_inner_size: json<None, PhysicalSize>(),
  window_scale_factor: json<None, number>(),
  window_set_size: json<{ width: number; height: number }, null>(),
  window_set_always_on_top: json<{ alwaysOnTop: boolean }, null>(),
  window_close: json<None, null>(),
  window_start_dragging: json<None, null>(),
  window_start_resize_dragging: json<{ edge: WindowEdge }, null>(),
  window_toggle_maximize: json<None, null>(),
  window_take_held_keys: json<None, HeldKey[]>(),
  show_board: json<None, null>(),
  monitors_available: json<None, Monitor[]>(),
  monitor_primary: json<None, Monitor | null>(),
  dialog_open: json<{ title?: string; filters?: FileFilter[] }, string | null>(),
  dialog_save: json<{ title?: string; defaultPath?: string; filters?: FileFilter[] }, string | null>(),
  dialog_message: json<{ message: string; title?: string; kind?: MessageKind }, null>(),
  dialog_confirm: json<{ message: string; title?: string; kind?: MessageKind; okLabel?: string }, boolean>(),
  open_url: json<{ url: string }, null>(),
  // Updates: the board alone.
  updater_check: json<None, UpdateOffer | null>(),
  updater_download_and_install: json<{ rid: number }, null>(),
  updater_close: json<{ rid: number }, null>(),
  process_restart: json<None, null>(),
} as const;

export const EVENTS = {
  /** After every note change: the saving window's source token, "" when none. */
  "notes-changed": event<unknown>(),
  /** Right after notes-changed: its source and the ids of the notes that changed. */
  "notes-changed-ids": event<unknown>(),
  /** Exchange files were queued for the board: the paths just queued. */
  "app-open-path": event<unknown>(),
  /** A sign-in listener's callback, or its time-out. */
  "hv-account-callback": event<AccountCallback>(),
  /** To one window: its new outer position. */
  "window-moved": event<PhysicalPosition>(),
  /** To one window: its new inner size. */
  "window-resized": event<PhysicalSize>(),
  /** To every window: how the download of an update goes. */
  "updater-progress": event<UpdateProgress>(),
} as const;

/** The board window's label. */
export const BOARD_LABEL = "main";
/** A note window's label is this and the note's id. */
export const NOTE_LABEL_PREFIX = "note-";

export type CommandName = keyof typeof COMMANDS;
export type JsonCommandName = {
  [K in CommandName]: (typeof COMMANDS)[K] extends JsonCommand<object, unknown> ? K : never;
}[CommandName];
export type BytesCommandName = Exclude<CommandName, JsonCommandName>;
export type ArgsOf<K extends CommandName> = (typeof COMMANDS)[K] extends JsonCommand<infer A, unknown> ? A : never;
export type HeadersOf<K extends CommandName> = (typeof COMMANDS)[K] extends BytesCommand<infer H, unknown> ? H : never;
export type AnswerOf<K extends CommandName> =
  (typeof COMMANDS)[K] extends JsonCommand<object, infer R> ? R : (typeof COMMANDS)[K] extends BytesCommand<object, infer R> ? R : never;

export type EventName = keyof typeof EVENTS;
export type PayloadOf<E extends EventName> = (typeof EVENTS)[E] extends HostEvent<infer P> ? P : never;

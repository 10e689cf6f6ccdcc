// Client side of the host bridge.
//
// Inside the program every window's page is served from the app's own secure
// scheme, and a script injected by the host at document start defines
// `window.__PAPERWICK_HOST__`. Its presence is how the UI knows the host is
// there. The host delivers events by calling `__PAPERWICK_HOST__.deliver(name,
// payload)`; this module keeps the listeners.
//
// Commands travel as `POST /ipc/<name>` on the page's own origin:
// - JSON arguments: body is a JSON object, content-type application/json;
// - raw bytes (write_file_bytes): body is the bytes, content-type
//   application/octet-stream, extra headers such as `x-path`.
// Answers: status 200 with application/json (a JSON value, null for nothing),
// the same compressed as gzip (GZIP_JSON, for large answers) or
// application/octet-stream (raw bytes); any other status carries the
// failure text as text/plain, and the call rejects with an Error whose
// message is exactly that text.
//
// Every command and event, with its argument, answer and payload types, is
// listed in ./contract. Window-shell operations ride the same path under
// their own names (see `currentWindow`, `monitors`, `dialogs`, `openUrl`); the
// host answers them only for the board and the note windows.

import type {
  AnswerOf,
  ArgsOf,
  BytesCommandName,
  EventName,
  FileFilter,
  HeadersOf,
  JsonCommandName,
  MessageKind,
  PayloadOf,
  PhysicalPosition,
  PhysicalSize,
  WindowEdge,
} from "./contract";

type Listener = (payload: unknown) => void;

interface HostMarker {
  deliver: (event: string, payload: unknown) => void;
}

declare global {
  interface Window {
    __PAPERWICK_HOST__?: HostMarker;
  }
}

const listeners = new Map<string, Set<Listener>>();

/** True when the page runs inside one of the program's windows. */
export function hasHost(): boolean {
  return typeof window !== "undefined" && window.__PAPERWICK_HOST__ !== undefined;
}

function attach(): void {
  const marker = window.__PAPERWICK_HOST__;
  if (!marker || (marker as { __attached?: boolean }).__attached) return;
  marker.deliver = (event: string, payload: unknown) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  (marker as { __attached?: boolean }).__attached = true;
}

/** The text of a failed call (or any thrown value), as shown to the user. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  return String(err);
}

async function post(name: string, body: BodyInit, headers: Record<string, string>): Promise<unknown> {
  const res = await fetch(`/ipc/${encodeURIComponent(name)}`, { method: "POST", body, headers });
  if (!res.ok) throw new Error(await res.text());
  const type = res.headers.get("content-type") ?? "";
  if (type.startsWith("application/octet-stream")) return res.arrayBuffer();
  const text = type.startsWith(GZIP_JSON) ? await gunzipText(res) : await res.text();
  return text === "" ? null : JSON.parse(text);
}

/** A large JSON answer, compressed by the host for the way to the page. */
export const GZIP_JSON = "application/x-paperwick-json-gzip";

async function gunzipText(res: Response): Promise<string> {
  if (res.body === null) return "";
  return new Response(res.body.pipeThrough(new DecompressionStream("gzip"))).text();
}

// Half of a surrogate pair with no other half. Text can hold one (cut from an
// emoji, or pasted), JSON.stringify writes it as a bare \ud83d escape, and a
// strict JSON reader refuses that, which would fail the whole save.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

/**
 * Whether JSON text holds "\\ud8" to "\\udf": how JSON.stringify writes a lone
 * half (or a text holding a backslash and such letters, which is rare).
 * Searched for with indexOf: without the JIT a regular expression over a
 * long text takes tens of milliseconds.
 */
function hasEscapedSurrogate(json: string): boolean {
  for (let at = json.indexOf("\\ud"); at >= 0; at = json.indexOf("\\ud", at + 1)) {
    if ("89abcdef".includes(json.charAt(at + 3))) return true;
  }
  return false;
}

/** The arguments as JSON text, every lone surrogate replaced by U+FFFD. */
export function argsJson(args: Record<string, unknown>): string {
  // Written plainly first: a replacer called for every value made a batch of
  // notes with ink half as slow again. A lone surrogate shows in that text as
  // its escape, and only then is the text made again with the replacer.
  const plain = JSON.stringify(args);
  if (!hasEscapedSurrogate(plain)) return plain;
  return JSON.stringify(args, (_key, value: unknown) => (typeof value === "string" ? value.replace(LONE_SURROGATE, "\ufffd") : value));
}

/** The arguments of a call, which may be left out when every one is optional. */
type ArgsParam<K extends JsonCommandName> = Record<string, never> extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** Calls a host command with JSON arguments (see COMMANDS in ./contract). */
export function invoke<K extends JsonCommandName>(name: K, ...[args]: ArgsParam<K>): Promise<AnswerOf<K>> {
  return post(name, argsJson((args ?? {}) as Record<string, unknown>), {
    "content-type": "application/json",
  }) as Promise<AnswerOf<K>>;
}

/** Calls a host command with a raw byte body and its headers. */
export function invokeBytes<K extends BytesCommandName>(name: K, bytes: Uint8Array, headers: HeadersOf<K>): Promise<AnswerOf<K>> {
  return post(name, bytes as unknown as BodyInit, {
    ...(headers as Record<string, string>),
    "content-type": "application/octet-stream",
  }) as Promise<AnswerOf<K>>;
}

/**
 * Listens to a host event from now on. Gives the function that stops
 * listening; calling it more than once is harmless.
 */
export function listen<E extends EventName>(event: E, handler: (payload: PayloadOf<E>) => void): () => void {
  attach();
  let set = listeners.get(event);
  if (!set) {
    set = new Set();
    listeners.set(event, set);
  }
  const fn: Listener = (payload) => handler(payload as PayloadOf<E>);
  set.add(fn);
  return () => {
    listeners.get(event)?.delete(fn);
  };
}

export type { FileFilter, HeldKey, Monitor, PhysicalPosition, PhysicalSize, WindowEdge } from "./contract";

/** Operations on the window this page runs in. */
export const currentWindow = {
  outerPosition: () => invoke("window_outer_position"),
  innerSize: () => invoke("window_inner_size"),
  scaleFactor: () => invoke("window_scale_factor"),
  /** Inner size in logical pixels. */
  setSize: (width: number, height: number) => invoke("window_set_size", { width, height }),
  setAlwaysOnTop: (alwaysOnTop: boolean) => invoke("window_set_always_on_top", { alwaysOnTop }),
  close: () => invoke("window_close"),
  startDragging: () => invoke("window_start_dragging"),
  /** Resizes with the mouse from the press on an edge or corner, until the button is let go. */
  startResizeDragging: (edge: WindowEdge) => invoke("window_start_resize_dragging", { edge }),
  toggleMaximize: () => invoke("window_toggle_maximize"),
  /**
   * The keys typed for this window before its page was ready (a new note
   * from the shortcut or Ctrl+N), in order; the host lets the keyboard go.
   */
  takeHeldKeys: () => invoke("window_take_held_keys"),
  /** The window moved; payload is its outer position. */
  onMoved: (fn: (pos: PhysicalPosition) => void) => listen("window-moved", fn),
  /** The window was resized; payload is its inner size. */
  onResized: (fn: (size: PhysicalSize) => void) => listen("window-resized", fn),
};

export const monitors = {
  available: () => invoke("monitors_available"),
  primary: () => invoke("monitor_primary"),
};

export const dialogs = {
  /** One file; resolves to its path, or null when cancelled. */
  open: (opts: { title?: string; filters?: FileFilter[] } = {}) => invoke("dialog_open", opts),
  /** Resolves to the chosen path, or null when cancelled. */
  save: (opts: { title?: string; defaultPath?: string; filters?: FileFilter[] } = {}) => invoke("dialog_save", opts),
  /** Message box with an OK button. */
  message: (message: string, opts: { title?: string; kind?: MessageKind } = {}) => invoke("dialog_message", { message, ...opts }),
  /**
   * Confirmation box with Cancel (the default) and OK, or `okLabel` in its
   * place; resolves to true for OK.
   */
  confirm: (message: string, opts: { title?: string; kind?: MessageKind; okLabel?: string } = {}) =>
    invoke("dialog_confirm", { message, ...opts }),
};

/** Brings the board to the front, making it again when it was closed. */
export const showBoard = () => invoke("show_board");

/** Opens an address in the system browser. */
export const openUrl = (url: string) => invoke("open_url", { url });

/** How Ctrl+Shift+N reaches the program, and GNOME's custom shortcut for it. */
export const quickCapture = {
  reach: () => invoke("quick_capture_reach"),
  setGnomeShortcut: (enabled: boolean) => invoke("set_gnome_shortcut", { enabled }),
};

/** Starting at login: the autostart entry the host writes or removes. */
export const autostart = {
  enabled: () => invoke("get_autostart"),
  set: (enabled: boolean) => invoke("set_autostart", { enabled }),
};

// Rich-text sanitising and plain-text derivation.
//
// A note's `html` is shown by inserting it into an editing surface, so the
// sanitiser reduces any HTML to fifteen bare formatting elements and escaped
// text. Both the sanitiser and the text derivation parse with the platform's
// own HTML parser, exactly as the web view would.
//
// The board derives every note's text on each keystroke of its search field,
// and every window re-sanitises every note it loads. So results are
// remembered per input string in bounded memos (both functions are pure, so a
// remembered answer is always the answer), and markup already in the form the
// sanitiser writes is recognised in one scan and handled without the parser.

import { Memo, clearMemos } from "./memo";
import type { Note } from "./types";

const ALLOWED = new Set(["B", "STRONG", "I", "EM", "U", "S", "STRIKE", "DEL", "UL", "OL", "LI", "DIV", "P", "BR", "SPAN"]);

/** Dropped together with everything inside them. */
const DROPPED = new Set(["SCRIPT", "STYLE", "IFRAME", "OBJECT", "TEMPLATE"]);

/** In svg or math content only script and style are dropped; the rest is unwrapped to text. */
const FOREIGN_DROPPED = new Set(["script", "style"]);

const HTML_NS = "http://www.w3.org/1999/xhtml";

/**
 * The allowed tags as the sanitiser writes them ("b", "/b", "br"; br has no
 * closing tag), with the element's name. Block elements are those the parser
 * closes an open p for.
 */
interface Tag {
  name: string;
  closing: boolean;
  block: boolean;
}
const TAGS = new Map<string, Tag>();
for (const name of ["b", "strong", "i", "em", "u", "s", "strike", "del", "span", "ul", "ol", "li", "div", "p"]) {
  const block = name === "ul" || name === "ol" || name === "li" || name === "div" || name === "p";
  TAGS.set(name, { name, closing: false, block });
  TAGS.set("/" + name, { name, closing: true, block });
}
const BR: Tag = { name: "br", closing: false, block: false };
TAGS.set("br", BR);
const MAX_STABLE_DEPTH = 100;

/** A surrogate half without its partner. */
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** True when the text holds no surrogate half without its partner. */
const isWellFormed: (s: string) => boolean =
  typeof (String.prototype as { isWellFormed?: unknown }).isWellFormed === "function"
    ? (s) => (s as unknown as { isWellFormed(): boolean }).isWellFormed()
    : (s) => !LONE_SURROGATE.test(s);

/**
 * Reads markup in the sanitiser's form and says whether it is:
 *
 * - clean (`structure` false): bare allowed tags ("<b>", "</b>", "<br>"),
 *   and text without "<", ">", carriage returns, NULs or lone surrogate
 *   halves, in which "&" only starts "&amp;", "&lt;" or "&gt;". The parser
 *   keeps every character of such text and never moves it out of order
 *   (there is no table to foster content out of, and no raw-text element),
 *   so its text content is the text between the tags with the escapes
 *   decoded;
 * - stable (`structure` true): clean, and built by the parser exactly as
 *   written, so that sanitising it gives it back unchanged: every tag closed
 *   in order, no block element opened inside a p (the parser would close the
 *   p first), no li opened inside another li without a list between them (the
 *   parser would close the outer one), and modest depth (browsers flatten
 *   very deep trees). Text needs nothing more: clean text is already in its
 *   escaped form. Plain text (no markup at all) is stable.
 *
 * Every note the board lists passes here, and the program runs its pages
 * without a JavaScript JIT, so the text is searched with the engine's own
 * string functions and the script does a few steps per tag, not per character.
 */
function scanMarkup(s: string, structure: boolean): boolean {
  if (s.indexOf("\r") >= 0 || s.indexOf("\0") >= 0 || !isWellFormed(s)) return false;
  for (let amp = s.indexOf("&"); amp >= 0; amp = s.indexOf("&", amp + 1)) {
    if (!(s.startsWith("amp;", amp + 1) || s.startsWith("lt;", amp + 1) || s.startsWith("gt;", amp + 1))) return false;
  }
  const stack: string[] = [];
  let openP = 0;
  for (let from = 0; ;) {
    const lt = s.indexOf("<", from);
    const gt = s.indexOf(">", from);
    // Every ">" must close the tag its "<" opened: none in the text before it.
    if (lt < 0) return gt < 0 && stack.length === 0;
    if (gt < lt) return false;
    from = gt + 1;
    const tag = gt - lt <= 8 ? TAGS.get(s.slice(lt + 1, gt)) : undefined;
    if (tag === undefined) return false;
    if (!structure || tag === BR) continue;
    const name = tag.name;
    if (tag.closing) {
      if (stack.pop() !== name) return false;
      if (name === "p") openP--;
      continue;
    }
    if (tag.block && openP > 0) return false;
    if (name === "li") {
      for (let k = stack.length - 1; k >= 0; k--) {
        const open = stack[k];
        if (open === "li") return false;
        if (open === "ul" || open === "ol") break;
      }
    }
    if (name === "p") openP++;
    stack.push(name);
    if (stack.length > MAX_STABLE_DEPTH) return false;
  }
}

/** Clean markup (see scanMarkup): its text needs no parser. */
function isCleanMarkup(s: string): boolean {
  return scanMarkup(s, false);
}

/** Stable markup (see scanMarkup): the sanitiser gives it back unchanged. */
function isStableMarkup(s: string): boolean {
  return scanMarkup(s, true);
}

/** The text content of clean markup, with line feeds for the line-break markers. */
function textOfCleanMarkup(s: string): string {
  // A plain scan: this runs for every note on the first search keystroke.
  let out = "";
  let from = 0;
  for (let lt = s.indexOf("<"); lt >= 0; lt = s.indexOf("<", from)) {
    out += s.slice(from, lt);
    const gt = s.indexOf(">", lt); // clean markup closes every tag it opens
    const tag = s.slice(lt + 1, gt);
    if (tag === "br" || tag === "/div" || tag === "/p" || tag === "/li") out += "\n";
    from = gt + 1;
  }
  out += s.slice(from);
  if (!out.includes("&")) return out;
  // "&amp;" last, so that "&amp;lt;" becomes "&lt;" and no further.
  return out.replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&");
}

// The text memos hold every note's text for the board's filter (thousands of
// notes); the sanitiser's memo holds only what needed the parser (markup
// already in its form is told by one scan) and may see one new string per
// keystroke in a note window, so it is kept smaller.
const sanitizeMemo = new Memo(20000, 4 * 1024 * 1024);
const textMemo = new Memo(20000, 8 * 1024 * 1024);
const lowerTextMemo = new Memo(20000, 8 * 1024 * 1024);

/** Forgets every remembered result (for tests and benchmarks). */
export function clearTextCaches(): void {
  clearMemos();
}

let parser: DOMParser | null = null;

/**
 * Parses the fragment as the body of a whole document (quirks mode, no
 * doctype). No closing body tag is appended: the end of input closes the body
 * just the same, while a written "</body>" would turn into visible text after
 * an unclosed textarea, title, xmp or plaintext element.
 */
function parseBody(fragment: string): HTMLElement | null {
  parser ??= new DOMParser();
  const doc = parser.parseFromString("<body>" + fragment, "text/html");
  return doc.body;
}

/** Escapes "&", "<" and ">" (ampersand first); every other character stays as it is. */
export function escapeText(text: string): string {
  if (!/[&<>]/.test(text)) return text;
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/** Sanitises without the memo. Exposed for tests and benchmarks. */
export function sanitizeHtmlUncached(html: string): string {
  return settle(sanitizeOnce(html));
}

/** One pass: parses and writes back what is allowed. */
function sanitizeOnce(html: string): string {
  if (html === "") return "";
  const body = parseBody(html);
  if (!body) return "";
  const out: string[] = [];
  // Walked with an explicit stack: a hostile fragment may nest very deeply.
  // Strings on the stack are closing tags waiting to be written.
  const stack: (Node | string)[] = [];
  for (let c = body.lastChild; c; c = c.previousSibling) stack.push(c);
  while (stack.length > 0) {
    const item = stack.pop()!;
    if (typeof item === "string") {
      out.push(item);
      continue;
    }
    if (item.nodeType === Node.TEXT_NODE || item.nodeType === Node.CDATA_SECTION_NODE) {
      out.push(escapeText((item as CharacterData).data));
      continue;
    }
    if (item.nodeType !== Node.ELEMENT_NODE) continue; // comments, processing instructions
    const el = item as Element;
    const html = el.namespaceURI === HTML_NS;
    if (html ? DROPPED.has(el.tagName) : FOREIGN_DROPPED.has(el.localName.toLowerCase())) {
      continue;
    }
    if (html && ALLOWED.has(el.tagName)) {
      const name = el.tagName.toLowerCase();
      if (name === "br") {
        out.push("<br>");
        continue;
      }
      out.push("<" + name + ">");
      stack.push("</" + name + ">");
    }
    for (let c = el.lastChild; c; c = c.previousSibling) stack.push(c);
  }
  return out.join("");
}

/**
 * Reduces any HTML to the allowed bare elements (b, strong, i, em, u, s,
 * strike, del, ul, ol, li, div, p, br, span) and escaped text. Scripts,
 * styles, frames, objects and templates vanish with their content; any other
 * element is replaced by its content.
 */
export function sanitizeHtml(html: string): string {
  // Notes come back from storage already sanitised: most need no parser, and
  // telling so takes one pass over the text, less than a memo lookup (which
  // hashes the text) and far less than remembering it.
  if (isStableMarkup(html)) return html;
  const known = sanitizeMemo.get(html);
  if (known !== undefined) return known;
  let clean = sanitizeHtmlUncached(html);
  if (clean === html) clean = html; // one string, not two equal copies, in the memo
  sanitizeMemo.set(html, clean);
  return clean;
}

const MAX_SETTLE_PASSES = 8;

/**
 * Sanitises `clean` (the output of one pass) again until a pass changes
 * nothing, so that sanitising the result gives it back unchanged: a note
 * loaded and saved without an edit keeps byte-identical HTML. One pass can
 * write markup the parser builds differently, because unwrapping an element
 * (a table, foreign content) brings together what it kept apart, such as a
 * list item inside a list item or a block inside a paragraph. Should the
 * passes not settle, the note keeps its text, which is stable by itself.
 */
function settle(clean: string): string {
  for (let pass = 0; pass < MAX_SETTLE_PASSES; pass++) {
    if (isStableMarkup(clean)) return clean;
    const again = sanitizeOnce(clean);
    if (again === clean) return clean;
    clean = again;
  }
  return escapeText(htmlToTextUncached(clean));
}

function finishText(text: string): string {
  return (text.includes("\n\n") ? text.replace(/\n{2,}/g, "\n") : text).trim();
}

/** Derives the text with the parser, without memo or shortcut (for tests and benchmarks). */
export function htmlToTextUncached(html: string): string {
  if (html === "") return "";
  const marked = html.replace(/<br\s*\/?>/gi, "\n").replace(/<\/(?:div|p|li)>/gi, "\n");
  const body = parseBody(marked);
  return finishText(body?.textContent ?? "");
}

/**
 * Plain text of an `html` field: line breaks for br and the ends of div, p
 * and li, runs of line feeds collapsed to one, white space trimmed at both ends.
 */
export function htmlToText(html: string): string {
  if (html === "") return "";
  const known = textMemo.get(html);
  if (known !== undefined) return known;
  // Stored notes hold sanitised markup, whose text needs no parser.
  const text = isCleanMarkup(html) ? finishText(textOfCleanMarkup(html)) : htmlToTextUncached(html);
  textMemo.set(html, text);
  return text;
}

/** `htmlToText(html).toLowerCase()`, remembered: the search filter's view of the text. */
export function lowerText(html: string): string {
  const known = lowerTextMemo.get(html);
  if (known !== undefined) return known;
  const lower = htmlToText(html).toLowerCase();
  lowerTextMemo.set(html, lower);
  return lower;
}

const TITLE_MAX = 60;

/** Cuts to at most 60 UTF-16 units, never between the halves of a surrogate pair. */
function cutTitle(text: string): string {
  if (text.length <= TITLE_MAX) return text;
  const last = text.charCodeAt(TITLE_MAX - 1);
  const next = text.charCodeAt(TITLE_MAX);
  const splitsPair = last >= 0xd800 && last <= 0xdbff && next >= 0xdc00 && next <= 0xdfff;
  return text.slice(0, splitsPair ? TITLE_MAX - 1 : TITLE_MAX);
}

/**
 * True when the note holds anything of the user's: text, a checklist item
 * with text, ink or a tag. Its colour and window flags are not content.
 */
export function hasContent(note: Pick<Note, "html" | "checklist" | "strokes" | "tags">): boolean {
  return (
    note.strokes.length > 0 || note.tags.length > 0 || note.checklist.some((c) => c.text.trim() !== "") || htmlToText(note.html) !== ""
  );
}

/**
 * The note's display title; never empty. `inked` says whether the note has
 * ink, for a copy of it that comes without its strokes (a board card).
 */
export function noteTitle(note: Pick<Note, "html" | "checklist" | "strokes">, inked = note.strokes.length > 0): string {
  const line = htmlToText(note.html)
    .split("\n")
    .find((l) => l.trim() !== "");
  if (line !== undefined) return cutTitle(line.trim());
  const item = note.checklist.find((c) => c.text.trim() !== "");
  if (item) return cutTitle(item.text.trim());
  if (inked) return "Handwritten note";
  return "Empty note";
}

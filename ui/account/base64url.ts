// base64url (RFC 4648, URL-safe alphabet) without padding: the account's
// tokens and keys, and the sync records' ciphertext. The decoders also take
// padded input.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const VALUES = (() => {
  const t = new Int16Array(128).fill(-1);
  for (let i = 0; i < 64; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

/** The engine's own base64 of byte arrays, where it has it (far faster than a loop in script). */
interface NativeBase64 {
  toBase64?: (this: Uint8Array, options: { alphabet: "base64url"; omitPadding: boolean }) => string;
}
interface NativeFromBase64 {
  fromBase64?: (text: string, options: { alphabet: "base64url"; lastChunkHandling: "loose" }) => Uint8Array<ArrayBuffer>;
}
const nativeEncode = (Uint8Array.prototype as NativeBase64).toBase64;
const nativeDecode = (Uint8Array as NativeFromBase64).fromBase64;
/** Only the alphabet's characters: the engine's decoder would also skip white space. */
const BASE64URL_BODY = /^[A-Za-z0-9_-]*$/;

export function b64urlEncode(bytes: Uint8Array): string {
  if (nativeEncode) return nativeEncode.call(bytes, { alphabet: "base64url", omitPadding: true });
  return b64urlEncodeInScript(bytes);
}

/** b64urlEncode written in script, for an engine without its own (and to compare with it). */
export function b64urlEncodeInScript(bytes: Uint8Array): string {
  let out = "";
  let i = 0;
  for (; i + 3 <= bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out += ALPHABET[n >> 18]! + ALPHABET[(n >> 12) & 63]! + ALPHABET[(n >> 6) & 63]! + ALPHABET[n & 63]!;
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    out += ALPHABET[n >> 18]! + ALPHABET[(n >> 12) & 63]!;
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    out += ALPHABET[n >> 18]! + ALPHABET[(n >> 12) & 63]! + ALPHABET[(n >> 6) & 63]!;
  }
  return out;
}

/** The text without one or two "=" at its end (without a regular expression, which the engine without its JIT runs slowly over a long text). */
function withoutPadding(text: string): string {
  if (text.endsWith("==")) return text.slice(0, -2);
  return text.endsWith("=") ? text.slice(0, -1) : text;
}

/** The bytes of a base64url text, with or without its padding; null for anything else. */
export function fromBase64url(text: string): Uint8Array<ArrayBuffer> | null {
  const body = withoutPadding(text);
  if (body.length % 4 === 1) return null;
  if (!nativeDecode) return decodeInScript(body);
  if (!BASE64URL_BODY.test(body)) return null;
  // Unpadded and loose: the last chunk's spare bits are ignored, as in script.
  return nativeDecode(body, { alphabet: "base64url", lastChunkHandling: "loose" });
}

/** fromBase64url written in script, for an engine without its own (and to compare with it). */
export function fromBase64urlInScript(text: string): Uint8Array<ArrayBuffer> | null {
  const body = withoutPadding(text);
  return body.length % 4 === 1 ? null : decodeInScript(body);
}

function decodeInScript(body: string): Uint8Array<ArrayBuffer> | null {
  const out = new Uint8Array(Math.floor((body.length * 3) / 4));
  let acc = 0;
  let bits = 0;
  let o = 0;
  for (let i = 0; i < body.length; i++) {
    const c = body.charCodeAt(i);
    const v = c < 128 ? VALUES[c]! : -1;
    if (v < 0) return null;
    acc = ((acc << 6) | v) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[o++] = (acc >> bits) & 0xff;
    }
  }
  return out;
}

/** The bytes of a base64url text; throws when it is not one. */
export function b64urlDecode(text: string): Uint8Array<ArrayBuffer> {
  const bytes = fromBase64url(text);
  if (bytes === null) throw new Error("not base64url");
  return bytes;
}

/** True when `text` is base64url of exactly `size` bytes. */
export function isB64urlOf(text: unknown, size: number): text is string {
  return typeof text === "string" && fromBase64url(text)?.length === size;
}

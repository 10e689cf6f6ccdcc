// The sync passphrase vault's cryptography: the key is PBKDF2-HMAC-SHA-256
// over the NFKC form of the passphrase, and a small AES-256-GCM "check value"
// lets another computer tell a right passphrase from a wrong one without the
// service ever seeing either.

import { isObject } from "../model";
import { b64urlDecode, b64urlEncode, isB64urlOf } from "./base64url";

/**
 * The plaintext of every vault's check value. Every computer that shares a
 * vault must use the same text, so it can never change once released.
 */
export const VAULT_CHECK_MARKER = "Halvora vault check marker v1";

/** The PBKDF2 iteration count of a new vault. */
export const VAULT_ITERATIONS = 600000;
/**
 * The iteration counts a vault record from the service may ask for: fewer
 * would make the key cheap to guess, more would keep the unlock screen busy
 * for minutes. A record outside them is not used.
 */
export const MIN_VAULT_ITERATIONS = 100_000;
export const MAX_VAULT_ITERATIONS = 10_000_000;
export const MIN_PASSPHRASE_LENGTH = 8;

/** The vault record as the service keeps it. */
export interface VaultRecord {
  id: string;
  salt: string;
  kdf: { name: string; iterations: number };
  check: { iv: string; ct: string };
}

/** The body of the request that creates a vault, keys in the order sent. */
export interface NewVault {
  salt: string;
  kdf: { name: "PBKDF2-SHA256"; iterations: number };
  check: { iv: string; ct: string };
}

const utf8 = new TextEncoder();

/**
 * A vault record from the service, checked field by field; null when it
 * cannot be used (the caller says so to the user).
 */
export function readVaultRecord(v: unknown): VaultRecord | null {
  if (!isObject(v) || !isObject(v.kdf) || !isObject(v.check)) return null;
  const { id, salt } = v;
  const { iterations, name } = v.kdf;
  const { iv, ct } = v.check;
  if (typeof id !== "string" || id === "" || typeof salt !== "string") return null;
  if (typeof iterations !== "number" || !Number.isInteger(iterations)) return null;
  if (iterations < MIN_VAULT_ITERATIONS || iterations > MAX_VAULT_ITERATIONS) return null;
  if (!isB64urlOf(iv, 12) || typeof ct !== "string") return null;
  try {
    if (b64urlDecode(salt).length === 0 || b64urlDecode(ct).length < 16) return null;
  } catch {
    return null;
  }
  return { id, salt, kdf: { name: typeof name === "string" ? name : "", iterations }, check: { iv, ct } };
}

export function randomBytes(n: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(n));
}

/** The 32-byte vault key of a passphrase. */
export async function deriveVaultKey(
  passphrase: string,
  salt: Uint8Array<ArrayBuffer>,
  iterations: number,
): Promise<Uint8Array<ArrayBuffer>> {
  const material = await crypto.subtle.importKey("raw", utf8.encode(passphrase.normalize("NFKC")), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "PBKDF2", hash: "SHA-256", salt, iterations }, material, 256);
  return new Uint8Array(bits);
}

function aesKey(key: Uint8Array<ArrayBuffer>, use: "encrypt" | "decrypt"): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", key, "AES-GCM", false, [use]);
}

function checkData(userId: string): Uint8Array<ArrayBuffer> {
  return utf8.encode(`check|${userId}`);
}

/** The check value of a new vault for this user. */
export async function sealCheck(key: Uint8Array<ArrayBuffer>, userId: string): Promise<{ iv: string; ct: string }> {
  const iv = randomBytes(12);
  const ct = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: checkData(userId), tagLength: 128 },
    await aesKey(key, "encrypt"),
    utf8.encode(VAULT_CHECK_MARKER),
  );
  return { iv: b64urlEncode(iv), ct: b64urlEncode(new Uint8Array(ct)) };
}

/** True when the check value opens with this key and holds the marker. */
export async function checkOpens(key: Uint8Array<ArrayBuffer>, userId: string, check: { iv: string; ct: string }): Promise<boolean> {
  try {
    const plain = await crypto.subtle.decrypt(
      { name: "AES-GCM", iv: b64urlDecode(check.iv), additionalData: checkData(userId), tagLength: 128 },
      await aesKey(key, "decrypt"),
      b64urlDecode(check.ct),
    );
    return new TextDecoder("utf-8", { fatal: true }).decode(plain) === VAULT_CHECK_MARKER;
  } catch {
    return false;
  }
}

/** A new vault for this passphrase and user: the record to send and the key to keep. */
export async function newVault(
  passphrase: string,
  userId: string,
  derive: typeof deriveVaultKey = deriveVaultKey,
): Promise<{ body: NewVault; key: Uint8Array<ArrayBuffer> }> {
  const salt = randomBytes(16);
  const key = await derive(passphrase, salt, VAULT_ITERATIONS);
  const check = await sealCheck(key, userId);
  return {
    body: { salt: b64urlEncode(salt), kdf: { name: "PBKDF2-SHA256", iterations: VAULT_ITERATIONS }, check },
    key,
  };
}

/** The key of an existing vault when the passphrase is right, else null. */
export async function openVault(
  vault: VaultRecord,
  passphrase: string,
  userId: string,
  derive: typeof deriveVaultKey = deriveVaultKey,
): Promise<Uint8Array<ArrayBuffer> | null> {
  const key = await derive(passphrase, b64urlDecode(vault.salt), vault.kdf.iterations);
  return (await checkOpens(key, userId, vault.check)) ? key : null;
}

// The account session: sign-in through the system browser (authorisation
// code with PKCE and a loopback redirect the host listens on), the long-lived
// secret in the system's credential store, a short-lived access token kept in
// memory and refreshed on demand, the sync passphrase vault, and the state
// the account panel and the sync engine follow.
//
// The account secret lives only in the credential store and in this object's
// memory: it is never written to page storage, logged or shown.

import { isObject } from "../model";
import type { EventName, JsonCommandName } from "../shell/contract";
import { b64urlDecode, b64urlEncode, isB64urlOf } from "./base64url";
import { HttpError, messageOf, OfflineError } from "./errors";
import { deriveVaultKey, MIN_PASSPHRASE_LENGTH, newVault, openVault, randomBytes, readVaultRecord, type VaultRecord } from "./vault";

/** The built-in account service; the host tells the board the one to use. */
export const DEFAULT_ACCOUNT_ORIGIN = "https://account.halvora.example";

/** The long-lived sign-in data, kept as JSON in the credential store. */
export interface AccountSecret {
  refreshToken: string;
  displayName: string;
  userId: string;
  /** The vault key, base64url of 32 bytes, once the passphrase was entered here. */
  vaultKey?: string;
  vaultId?: string;
}

export type AccountStatus = "signed-out" | "signing-in" | "signed-in";
export type VaultState = "setup" | "locked" | "ready";

/** What the panel and the sync engine see; replaced as a whole on each change. */
export interface AccountState {
  status: AccountStatus;
  displayName?: string;
  lastSync?: number;
  vault?: VaultState;
  offline?: boolean;
  message?: string;
}

/** The key material the sync engine encrypts with. */
export interface SyncContext {
  userId: string;
  appId: string;
  vaultId: string;
  /** The 32 raw bytes of the vault key. */
  key: Uint8Array;
}

export interface AccountConfig {
  appId: string;
  /** Page-storage keys synchronised as settings (none in this program). */
  keys: string[];
  syncPrefs: boolean;
  /** The account service's origin; the built-in one when absent. */
  origin?: string;
  onApplied?: () => void;
}

/** The page storage the client reads its meta record from. */
export type UiStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

/**
 * What the client needs of the program. Commands and events are named as the
 * host's contract lists them; every answer and payload is checked here before
 * it is trusted, so they arrive as `unknown`.
 */
export interface AccountDeps {
  invoke: (name: JsonCommandName, args?: Record<string, unknown>) => Promise<unknown>;
  listen: (event: EventName, handler: (payload: unknown) => void) => () => void;
  openUrl: (url: string) => Promise<unknown>;
  fetch: (input: string, init?: RequestInit) => Promise<Response>;
  storage: UiStorage;
  now?: () => number;
  /** The key derivation; the page's own by default. */
  derive?: typeof deriveVaultKey;
}

/** The payload of the host's sign-in callback event. */
interface AccountCallback {
  port: number;
  code?: string;
  state?: string;
  error?: string;
}

// Texts shown to the user.
export const SIGNED_OUT_REMOTELY = "This app was signed out from your Halvora account.";
export const MISMATCH = "The sign-in response did not match. Try again.";
export const UNREADABLE_ANSWER = "The account service sent an answer this app can't read. Try again later.";
export const UNREADABLE_VAULT = "The encrypted sync settings on your account can't be read. Reset encrypted sync on your account page.";
export const NOT_STARTED = "Signing in works in the Paperwick app.";

/** The secret as stored: fixed key order, optional vault fields only when both are there. */
function secretJson(s: AccountSecret): string {
  const out: AccountSecret = { refreshToken: s.refreshToken, displayName: s.displayName, userId: s.userId };
  if (s.vaultKey !== undefined && s.vaultId !== undefined) {
    out.vaultKey = s.vaultKey;
    out.vaultId = s.vaultId;
  }
  return JSON.stringify(out);
}

/**
 * A stored secret read back; null when it is not one this client wrote. A
 * vault key that is not 32 bytes is dropped with its id (the passphrase is
 * asked for again) rather than handed to sync.
 */
export function readSecret(text: string): AccountSecret | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(v)) return null;
  const { refreshToken, displayName, userId, vaultKey, vaultId } = v;
  if (typeof refreshToken !== "string" || refreshToken === "" || typeof userId !== "string" || userId === "") return null;
  const secret: AccountSecret = {
    refreshToken,
    displayName: typeof displayName === "string" ? displayName : "",
    userId,
  };
  if (isB64urlOf(vaultKey, 32) && typeof vaultId === "string" && vaultId !== "") {
    secret.vaultKey = vaultKey;
    secret.vaultId = vaultId;
  }
  return secret;
}

interface Tokens {
  access: string;
  refresh: string;
  expiresIn: number;
  userId: string;
  displayName: string;
}

function readTokens(body: unknown): Tokens {
  if (isObject(body) && isObject(body.user)) {
    const { access_token, refresh_token, expires_in } = body;
    const { id, displayName } = body.user;
    if (
      typeof access_token === "string" &&
      access_token !== "" &&
      typeof refresh_token === "string" &&
      refresh_token !== "" &&
      typeof expires_in === "number" &&
      Number.isFinite(expires_in) &&
      typeof id === "string" &&
      id !== ""
    ) {
      return {
        access: access_token,
        refresh: refresh_token,
        expiresIn: expires_in,
        userId: id,
        displayName: typeof displayName === "string" ? displayName : "",
      };
    }
  }
  throw new Error(UNREADABLE_ANSWER);
}

async function sha256(text: string): Promise<Uint8Array> {
  return new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text)));
}

function formEncode(fields: Array<[string, string]>): string {
  return new URLSearchParams(fields).toString();
}

/** The state without the given optional fields. */
function without(state: AccountState, ...keys: Array<keyof AccountState>): AccountState {
  const out = { ...state };
  for (const k of keys) delete out[k];
  return out;
}

const notStarted = (): Promise<never> => Promise.reject(new Error(NOT_STARTED));
const UNSTARTED: AccountDeps = {
  invoke: notStarted,
  listen: () => {
    throw new Error(NOT_STARTED);
  },
  openUrl: notStarted,
  fetch: notStarted,
  storage: { getItem: () => null, setItem: () => {}, removeItem: () => {} },
};

export class AccountClient {
  private config: AccountConfig = { appId: "", keys: [], syncPrefs: false };
  private deps: AccountDeps = UNSTARTED;
  private state: AccountState = { status: "signed-out" };
  private readonly listeners: Array<(state: AccountState) => void> = [];
  private secret: AccountSecret | null = null;
  private access: { token: string; exp: number } | null = null;
  private refreshing: Promise<string> | null = null;
  private cancelSignIn: (() => void) | null = null;
  private ready: Promise<void> = Promise.resolve();

  /** Stores the configuration and starts from the stored secret; resolves once start-up is done. */
  init(config: AccountConfig, deps: AccountDeps): Promise<void> {
    this.config = config;
    this.deps = deps;
    this.ready = this.startUp().catch(() => {});
    return this.ready;
  }

  private async startUp(): Promise<void> {
    const stored = await this.deps.invoke("hv_account_get_secret", { appId: this.config.appId });
    if (typeof stored !== "string" || stored === "") return;
    // A secret this client cannot read stays in the store untouched.
    this.secret = readSecret(stored);
    this.signedIn({});
    await this.syncNow().catch(() => {});
  }

  /** The account service's origin. */
  get origin(): string {
    return this.config.origin ?? DEFAULT_ACCOUNT_ORIGIN;
  }

  getState(): AccountState {
    return this.state;
  }

  /** Calls `listener` now and on every change; returns the function that stops it. */
  subscribe(listener: (state: AccountState) => void): () => void {
    this.listeners.push(listener);
    listener(this.state);
    return () => {
      const i = this.listeners.indexOf(listener);
      if (i >= 0) this.listeners.splice(i, 1);
    };
  }

  private publish(state: AccountState): void {
    this.state = state;
    for (const fn of [...this.listeners]) {
      // One listener's fault must not stop the others or the operation that changed the state.
      try {
        fn(state);
      } catch (err) {
        console.error(err);
      }
    }
  }

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  private lastSync(): number {
    try {
      const meta: unknown = JSON.parse(this.deps.storage.getItem(`halvora.account.${this.config.appId}`) ?? "null");
      const v = isObject(meta) ? meta.lastSync : 0;
      return typeof v === "number" && Number.isFinite(v) ? v : 0;
    } catch {
      return 0;
    }
  }

  /** Publishes the signed-in state built afresh from the secret, with `extra` laid over it. */
  private signedIn(extra: Partial<AccountState>): void {
    const secret = this.secret;
    if (!secret) return;
    const next: AccountState = { status: "signed-in", displayName: secret.displayName };
    const lastSync = this.lastSync();
    if (lastSync) next.lastSync = lastSync;
    // "ready" means the key is here; without one it never carries over.
    if (secret.vaultKey) next.vault = "ready";
    else if (this.state.vault && this.state.vault !== "ready") next.vault = this.state.vault;
    this.publish({ ...next, ...extra });
  }

  private async store(secret: AccountSecret): Promise<void> {
    this.secret = secret;
    await this.deps.invoke("hv_account_set_secret", { appId: this.config.appId, value: secretJson(secret) });
  }

  // ---- requests

  /** A request to the service; `OfflineError` when it cannot be reached. A 401 drops the cached token. */
  async call(path: string, init: RequestInit = {}): Promise<Response> {
    let res: Response;
    try {
      res = await this.deps.fetch(this.origin + path, init);
    } catch {
      throw new OfflineError();
    }
    if (res.status === 401) this.access = null;
    return res;
  }

  /** A JSON POST; resolves to the parsed body, fails with the service's error text. */
  async post(path: string, body: unknown): Promise<Record<string, unknown>> {
    const res = await this.call(path, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(body),
    });
    let data: unknown = {};
    try {
      data = await res.json();
    } catch {
      data = {};
    }
    const parsed = isObject(data) ? data : {};
    if (res.status < 200 || res.status > 299) {
      const text = typeof parsed.error === "string" && parsed.error !== "" ? parsed.error : `Request failed (${res.status})`;
      throw new HttpError(text, res.status);
    }
    return parsed;
  }

  private withAuth(init: RequestInit, token: string): RequestInit {
    const headers = new Headers(init.headers);
    headers.set("authorization", `Bearer ${token}`);
    return { ...init, headers };
  }

  /** An authenticated request for sync; retried once with a fresh token after a 401. */
  async request(path: string, init: RequestInit = {}): Promise<Response> {
    const res = await this.call(path, this.withAuth(init, await this.accessToken()));
    if (res.status !== 401) return res;
    return this.call(path, this.withAuth(init, await this.accessToken()));
  }

  /** A valid access token, refreshed when it is missing or expires within a minute. */
  accessToken(): Promise<string> {
    if (this.access && this.access.exp - 60000 > this.now()) return Promise.resolve(this.access.token);
    if (this.refreshing) return this.refreshing;
    const run = (async () => {
      try {
        return await this.refresh();
      } finally {
        this.refreshing = null;
      }
    })();
    this.refreshing = run;
    return run;
  }

  private async refresh(): Promise<string> {
    const start = this.secret;
    if (!start) throw new Error("Signed out");
    // The answer counts only while the same account is still signed in: a
    // sign-out meanwhile must not bring the secret back.
    const stillSignedIn = () => this.secret !== null && this.secret.userId === start.userId;
    let tokens: Tokens;
    try {
      tokens = readTokens(await this.post("/api/token", { grant_type: "refresh_token", refresh_token: start.refreshToken }));
    } catch (err) {
      if (err instanceof HttpError && err.status === 400 && stillSignedIn()) {
        this.secret = null;
        this.access = null;
        await this.deps.invoke("hv_account_delete_secret", { appId: this.config.appId }).catch(() => {});
        this.publish({ status: "signed-out", message: SIGNED_OUT_REMOTELY });
      }
      throw err;
    }
    if (!stillSignedIn()) throw new Error("Signed out");
    await this.store({ ...this.secret!, refreshToken: tokens.refresh, displayName: tokens.displayName });
    this.access = { token: tokens.access, exp: this.now() + tokens.expiresIn * 1000 };
    return tokens.access;
  }

  /** The account's vault record, or null when it has none. */
  async getVault(token: string): Promise<VaultRecord | null> {
    const res = await this.call("/api/vault", { method: "GET", headers: { authorization: `Bearer ${token}` } });
    if (res.status < 200 || res.status > 299) throw new Error(`Sync failed (${res.status})`);
    let body: unknown;
    try {
      body = await res.json();
    } catch {
      throw new Error(UNREADABLE_ANSWER);
    }
    if (!isObject(body) || !("vault" in body)) throw new Error(UNREADABLE_ANSWER);
    if (body.vault === null) return null;
    const vault = readVaultRecord(body.vault);
    if (!vault) throw new Error(UNREADABLE_VAULT);
    return vault;
  }

  // ---- session

  /** Refreshes the session and learns the vault state from the service. */
  async syncNow(): Promise<void> {
    if (!this.secret) return;
    try {
      const token = await this.accessToken();
      if (!this.secret?.vaultKey) {
        const vault = await this.getVault(token);
        this.signedIn({ vault: vault ? "locked" : "setup", offline: false });
        return;
      }
      this.signedIn({ offline: false, vault: "ready" });
    } catch (err) {
      if (err instanceof OfflineError && this.secret) this.publish({ ...this.state, offline: true });
      throw err;
    }
  }

  /** Signs in through the system browser; resolves once signed in. */
  async signIn(): Promise<void> {
    await this.ready;
    if (this.state.status === "signing-in") return;
    const previous = this.state;
    const previousSecret = this.secret;
    const previousAccess = this.access;
    this.publish(without({ ...previous, status: "signing-in" }, "message"));

    let unlisten: (() => void) | null = null;
    let stored = false;
    try {
      const verifier = b64urlEncode(randomBytes(48));
      const challenge = b64urlEncode(await sha256(verifier));
      const stateValue = b64urlEncode(randomBytes(16));

      const port = await this.deps.invoke("hv_account_listen");
      if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) {
        throw new Error(UNREADABLE_ANSWER);
      }
      const redirect = `http://127.0.0.1:${port}/callback`;
      let device = "This computer";
      try {
        const name = await this.deps.invoke("hv_account_device_name");
        if (typeof name === "string") device = name;
      } catch {
        // keep the plain name
      }

      let arrive!: (c: AccountCallback) => void;
      let abort!: (err: Error) => void;
      const callback = new Promise<AccountCallback>((resolve, reject) => {
        arrive = resolve;
        abort = reject;
      });
      callback.catch(() => {});
      let cancelled = false;
      this.cancelSignIn = () => {
        cancelled = true;
        abort(new Error("cancelled"));
      };
      unlisten = this.deps.listen("hv-account-callback", (payload) => {
        if (isObject(payload) && payload.port === port) arrive(payload as unknown as AccountCallback);
      });
      if (cancelled) throw new Error("cancelled");

      const query = formEncode([
        ["app", this.config.appId],
        ["redirect_uri", redirect],
        ["state", stateValue],
        ["code_challenge", challenge],
        ["code_challenge_method", "S256"],
        ["device", device],
      ]);
      await this.deps.openUrl(`${this.origin}/app/authorize?${query}`);
      const answer = await callback;

      const error = typeof answer.error === "string" ? answer.error : "";
      if (error !== "") throw new Error(error === "access_denied" ? "cancelled" : error);
      if (typeof answer.code !== "string" || answer.code === "" || answer.state !== stateValue) {
        throw new Error(MISMATCH);
      }
      // Past this point a cancel no longer stops the sign-in.
      this.cancelSignIn = null;

      const tokens = readTokens(
        await this.post("/api/token", {
          grant_type: "authorization_code",
          code: answer.code,
          code_verifier: verifier,
          redirect_uri: redirect,
          app: this.config.appId,
        }),
      );
      const sameUser = previousSecret !== null && previousSecret.userId === tokens.userId;
      const secret: AccountSecret = {
        refreshToken: tokens.refresh,
        displayName: tokens.displayName,
        userId: tokens.userId,
      };
      if (sameUser && previousSecret.vaultKey && previousSecret.vaultId) {
        secret.vaultKey = previousSecret.vaultKey;
        secret.vaultId = previousSecret.vaultId;
      }
      stored = true;
      await this.store(secret);
      this.access = { token: tokens.access, exp: this.now() + tokens.expiresIn * 1000 };
      // Another account's vault state says nothing about this one's.
      if (!sameUser) this.state = without(this.state, "vault");
      this.signedIn({});
    } catch (err) {
      if (stored) {
        // The secret could not be kept: the session stays as it was.
        this.secret = previousSecret;
        this.access = previousAccess;
      }
      const message = messageOf(err);
      const back: AccountState = {
        ...without(previous, "message"),
        status: previous.status === "signing-in" ? "signed-out" : previous.status,
      };
      if (message !== "cancelled") back.message = message;
      this.publish(back);
      throw err;
    } finally {
      this.cancelSignIn = null;
      unlisten?.();
    }
    await this.syncNow().catch(() => {});
  }

  /** Gives up a waiting sign-in; does nothing otherwise. */
  cancel(): void {
    this.cancelSignIn?.();
  }

  /** Signs out here and, when it can, ends this computer's session on the service. */
  async signOut(): Promise<void> {
    await this.ready;
    const token = this.access?.token ?? null;
    const secret = this.secret;
    this.access = null;
    this.secret = null;
    await this.deps.invoke("hv_account_delete_secret", { appId: this.config.appId }).catch(() => {});
    this.publish({ status: "signed-out" });
    if (!secret) return;
    try {
      let bearer = token;
      if (bearer === null) {
        // Without a token at hand, get one with the refresh token just dropped,
        // so the service forgets this computer's sign-in as well.
        const res = await this.deps.fetch(`${this.origin}/api/token`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ grant_type: "refresh_token", refresh_token: secret.refreshToken }),
        });
        if (!res.ok) return;
        const body: unknown = await res.json();
        bearer = isObject(body) && typeof body.access_token === "string" ? body.access_token : null;
        if (bearer === null) return;
      }
      await this.deps.fetch(`${this.origin}/api/logout`, {
        method: "POST",
        headers: { authorization: `Bearer ${bearer}` },
      });
    } catch {
      // Offline: the sign-out here stands.
    }
  }

  /** The sync key material, or null until the passphrase was entered on this computer. */
  syncContext(): SyncContext | null {
    const s = this.secret;
    if (!s?.vaultKey || !s.vaultId) return null;
    return { userId: s.userId, appId: this.config.appId, vaultId: s.vaultId, key: b64urlDecode(s.vaultKey) };
  }

  /** The service holds another vault than this computer's key belongs to. */
  vaultMismatch(message: string): Promise<void> {
    return this.forgetKey(message);
  }

  // ---- vault

  /** Creates the vault with a new passphrase and keeps its key. */
  async setupPassphrase(passphrase: string): Promise<void> {
    const secret = this.secret;
    if (!secret) throw new Error("Sign in first.");
    if (passphrase.length < MIN_PASSPHRASE_LENGTH) throw new Error("Use at least 8 characters.");
    const token = await this.accessToken();
    const { body, key } = await newVault(passphrase, secret.userId, this.deps.derive);
    const res = await this.call("/api/vault", {
      method: "PUT",
      headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
      body: JSON.stringify(body),
    });
    if (res.status === 409) {
      this.signedIn({ vault: "locked" });
      throw new Error("Encrypted sync was already set up from another computer. Enter that sync passphrase.");
    }
    if (res.status < 200 || res.status > 299) throw new Error(`Setup failed (${res.status})`);
    let id: unknown;
    try {
      id = ((await res.json()) as Record<string, unknown>)?.id;
    } catch {
      id = undefined;
    }
    if (typeof id !== "string" || id === "") throw new Error(UNREADABLE_ANSWER);
    await this.keepKey(key, id);
  }

  /** Derives the key of the account's vault from the passphrase and keeps it when it is right. */
  async unlock(passphrase: string): Promise<void> {
    const secret = this.secret;
    if (!secret) throw new Error("Sign in first.");
    const vault = await this.getVault(await this.accessToken());
    if (!vault) {
      this.signedIn({ vault: "setup" });
      throw new Error("Encrypted sync is not set up yet. Choose a passphrase.");
    }
    const key = await openVault(vault, passphrase, secret.userId, this.deps.derive);
    if (!key) throw new Error("That passphrase doesn't match. Try again.");
    await this.keepKey(key, vault.id);
  }

  private async keepKey(key: Uint8Array, vaultId: string): Promise<void> {
    const current = this.secret;
    if (!current) throw new Error("Sign in first.");
    try {
      await this.store({ ...current, vaultKey: b64urlEncode(key), vaultId });
    } finally {
      // Kept in memory even when the credential store failed, until the next store.
      this.signedIn({ vault: "ready" });
    }
    await this.syncNow().catch(() => {});
  }

  /** Drops the vault key and works out whether the vault is now locked or gone. */
  async forgetKey(message: string): Promise<void> {
    const current = this.secret;
    if (!current) return;
    const rest: AccountSecret = { refreshToken: current.refreshToken, displayName: current.displayName, userId: current.userId };
    await this.store(rest).catch(() => {});
    let vault: VaultState = "locked";
    try {
      vault = (await this.getVault(await this.accessToken())) ? "locked" : "setup";
    } catch {
      vault = "locked";
    }
    if (!this.secret) return;
    this.signedIn({
      vault,
      message: vault === "setup" ? "Encrypted sync was reset. Choose a new sync passphrase." : message,
    });
  }
}

// A fake account service and a fake host for the account client's tests.
// The service keeps accounts, codes, tokens and vaults in memory and checks
// PKCE the way the real one does; the host keeps one credential entry and
// delivers the sign-in callback when the test says so.

import { createHash } from "node:crypto";
import { AccountClient, type AccountDeps } from "./client";
import { deriveVaultKey } from "./vault";

export interface Logged {
  method: string;
  path: string;
  body: any;
  auth: string | null;
}

export const ORIGIN = "https://account.test";

/** The key derivation with a new vault's 600000 iterations cut to 1000, so tests do not wait on them. */
export const quickDerive: typeof deriveVaultKey = (p, salt, iterations) =>
  deriveVaultKey(p, salt, iterations === 600000 ? 1000 : iterations);

export class FakeService {
  constructor(readonly origin: string = ORIGIN) {}
  offline = false;
  /** Status (and optional error text) every refresh is answered with, when set. */
  refreshAnswer: { status: number; error?: string } | null = null;
  /** Status every GET /api/vault is answered with, when set. */
  vaultStatus: number | null = null;
  expiresIn = 3600;
  log: Logged[] = [];
  /** Whom the next approved sign-in belongs to. */
  user = { id: "u1", displayName: "Grace" };
  vaults = new Map<string, any>();
  private codes = new Map<string, { userId: string; challenge: string; redirect: string }>();
  private refresh = new Map<string, string>();
  private access = new Map<string, string>();
  private displayNames = new Map<string, string>();
  private n = 0;
  /** Requests wait on this while it is set. */
  gate: Promise<void> | null = null;

  private next(prefix: string) {
    return `${prefix}${++this.n}`;
  }

  /** A code the authorize page would hand out for this challenge. */
  issueCode(challenge: string, redirect: string): string {
    const code = this.next("code-");
    this.codes.set(code, { userId: this.user.id, challenge, redirect });
    this.displayNames.set(this.user.id, this.user.displayName);
    return code;
  }

  /** A refresh token for a user, as a stored secret would hold it. */
  refreshTokenFor(userId: string, displayName = "Grace"): string {
    const token = this.next("refresh-");
    this.refresh.set(token, userId);
    this.displayNames.set(userId, displayName);
    return token;
  }

  private tokens(userId: string) {
    const access = this.next("access-");
    const refresh = this.next("refresh-");
    this.access.set(access, userId);
    this.refresh.set(refresh, userId);
    return {
      access_token: access,
      refresh_token: refresh,
      expires_in: this.expiresIn,
      user: { id: userId, displayName: this.displayNames.get(userId) ?? "" },
    };
  }

  /** Makes every access token handed out so far invalid. */
  expireAccessTokens() {
    this.access.clear();
  }

  readonly fetch = async (url: string, init: RequestInit = {}): Promise<Response> => {
    if (this.gate) await this.gate;
    if (this.offline) throw new TypeError("Failed to fetch");
    const u = new URL(url);
    if (u.origin !== this.origin) throw new TypeError("Failed to fetch");
    const method = init.method ?? "GET";
    const headers = new Headers(init.headers);
    const auth = headers.get("authorization");
    const body = typeof init.body === "string" && init.body !== "" ? JSON.parse(init.body) : null;
    this.log.push({ method, path: u.pathname, body, auth });
    const json = (status: number, value: unknown) =>
      new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });

    if (u.pathname === "/api/token" && method === "POST") {
      if (body.grant_type === "authorization_code") {
        const c = this.codes.get(body.code);
        this.codes.delete(body.code);
        if (!c || c.redirect !== body.redirect_uri) return json(400, { error: "The sign-in code is not valid. Sign in again." });
        const digest = createHash("sha256").update(body.code_verifier).digest("base64url");
        if (digest !== c.challenge) return json(400, { error: "The code verifier does not match. Sign in again." });
        return json(200, this.tokens(c.userId));
      }
      if (this.refreshAnswer) {
        const { status, error } = this.refreshAnswer;
        return json(status, error ? { error } : {});
      }
      const userId = this.refresh.get(body.refresh_token);
      if (!userId) return json(400, { error: "This sign-in is no longer valid." });
      this.refresh.delete(body.refresh_token);
      return json(200, this.tokens(userId));
    }
    const userId = auth?.startsWith("Bearer ") ? this.access.get(auth.slice(7)) : undefined;
    if (!userId) return json(401, { error: "Sign in again" });
    if (u.pathname === "/api/logout" && method === "POST") return new Response(null, { status: 204 });
    if (u.pathname === "/api/vault") {
      if (this.vaultStatus) return json(this.vaultStatus, {});
      if (method === "GET") return json(200, { vault: this.vaults.get(userId) ?? null });
      if (method === "PUT") {
        if (this.vaults.has(userId)) return json(409, { error: "Encrypted sync is already set up for this account." });
        const id = this.next("vault-");
        this.vaults.set(userId, { id, ...body });
        return json(200, { id });
      }
    }
    if (u.pathname === "/api/echo") return json(200, { userId });
    return json(404, { error: "not found" });
  };

  requests(path: string, method?: string): Logged[] {
    return this.log.filter((l) => l.path === path && (!method || l.method === method));
  }
}

export interface HostCall {
  name: string;
  args: Record<string, unknown>;
}

/** One computer: a fake host with its credential entry, and a client on it. */
export class FakeComputer {
  secret: string | null;
  calls: HostCall[] = [];
  /** Every address opened in the "system browser". */
  opened: string[] = [];
  failStore = false;
  failGet = false;
  private handlers = new Set<(payload: unknown) => void>();
  private port = 40000;
  private clock: number | null = null;
  readonly client = new AccountClient();

  constructor(
    readonly service: FakeService,
    stored: string | null = null,
  ) {
    this.secret = stored;
  }

  get deps(): AccountDeps {
    return {
      invoke: async (name, args = {}) => {
        this.calls.push({ name, args });
        switch (name) {
          case "hv_account_get_secret":
            if (this.failGet) throw new Error("The keyring is locked");
            return this.secret;
          case "hv_account_set_secret":
            if (this.failStore) throw new Error("The keyring is locked");
            this.secret = args.value as string;
            return null;
          case "hv_account_delete_secret":
            this.secret = null;
            return null;
          case "hv_account_listen":
            return ++this.port;
          case "hv_account_device_name":
            return "Kitchen laptop";
        }
        throw new Error(`command ${name} not found`);
      },
      listen: (event, handler) => {
        this.calls.push({ name: `listen:${event}`, args: {} });
        this.handlers.add(handler);
        return () => void this.handlers.delete(handler);
      },
      openUrl: async (url) => {
        this.calls.push({ name: "openUrl", args: { url } });
        this.opened.push(url);
        return null;
      },
      fetch: this.service.fetch,
      storage: localStorage,
      now: () => this.clock ?? Date.now(),
      derive: quickDerive,
    };
  }

  start(): Promise<void> {
    return this.client.init({ appId: "paper-wick", keys: [], syncPrefs: false, origin: ORIGIN }, this.deps);
  }

  setClock(ms: number | null) {
    this.clock = ms;
  }

  /** How many host event listeners are in place. */
  get listening(): number {
    return this.handlers.size;
  }

  deliver(payload: unknown) {
    for (const fn of [...this.handlers]) fn(payload);
  }

  /** The query of the last authorize page opened. */
  lastAuthorize(): URLSearchParams {
    const url = this.opened.at(-1);
    if (!url) throw new Error("no page opened");
    return new URL(url).searchParams;
  }

  /** The port the waiting sign-in listens on. */
  get waitingPort(): number {
    return Number(new URL(this.lastAuthorize().get("redirect_uri")!).port);
  }

  /** Plays the browser: the user approves, and the redirect reaches the listener. */
  approve(overrides: Record<string, unknown> = {}) {
    const q = this.lastAuthorize();
    const code = this.service.issueCode(q.get("code_challenge")!, q.get("redirect_uri")!);
    this.deliver({ port: this.waitingPort, code, state: q.get("state"), ...overrides });
  }

  /** Resolves once the sign-in has opened the browser. */
  async browserOpened(count = 1): Promise<void> {
    for (let i = 0; i < 200 && this.opened.length < count; i++) await new Promise((r) => setTimeout(r, 1));
    if (this.opened.length < count) throw new Error("the browser was not opened");
  }

  /** Signs in as the service's current user. */
  async signIn(): Promise<void> {
    const before = this.opened.length;
    const done = this.client.signIn();
    await this.browserOpened(before + 1);
    this.approve();
    await done;
  }

  storedSecret(): any {
    return this.secret === null ? null : JSON.parse(this.secret);
  }
}

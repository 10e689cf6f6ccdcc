import { createHash } from "node:crypto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { b64urlEncode } from "./base64url";
import { AccountClient, MISMATCH, NOT_STARTED, SIGNED_OUT_REMOTELY, type AccountState } from "./client";
import { FakeComputer, FakeService, ORIGIN } from "./test-support";

let service: FakeService;
beforeEach(() => {
  service = new FakeService();
  localStorage.clear();
});

const KEY = b64urlEncode(new Uint8Array(32).fill(7));

function secretText(fields: Record<string, unknown> = {}): string {
  return JSON.stringify({
    refreshToken: service.refreshTokenFor("u1"),
    displayName: "Grace",
    userId: "u1",
    ...fields,
  });
}

/** Records every published state. */
function states(pc: FakeComputer): AccountState[] {
  const seen: AccountState[] = [];
  pc.client.subscribe((s) => seen.push(s));
  return seen;
}

async function signedInComputer(fields: Record<string, unknown> = {}): Promise<FakeComputer> {
  const pc = new FakeComputer(service, secretText(fields));
  await pc.start();
  return pc;
}

describe("start-up", () => {
  it("shows the stored account as signed in before the service answers", async () => {
    let release!: () => void;
    service.gate = new Promise((r) => (release = r));
    const pc = new FakeComputer(service, secretText());
    const ready = pc.start();
    await new Promise((r) => setTimeout(r, 5));
    expect(pc.client.getState()).toEqual({ status: "signed-in", displayName: "Grace" });
    expect(service.log).toEqual([]);
    service.gate = null;
    release();
    await ready;
    expect(pc.client.getState()).toEqual({ status: "signed-in", displayName: "Grace", vault: "setup", offline: false });
  });

  it.each([
    ["not JSON", "{refreshToken:"],
    ["JSON without the sign-in fields", JSON.stringify({ hello: 1 })],
    ["a JSON list", "[1,2]"],
    ["an empty refresh token", JSON.stringify({ refreshToken: "", displayName: "G", userId: "u1" })],
  ])("leaves a stored secret that is %s alone and stays signed out", async (_what, stored) => {
    const pc = new FakeComputer(service, stored);
    await pc.start();
    expect(pc.client.getState()).toEqual({ status: "signed-out" });
    expect(pc.secret).toBe(stored);
    expect(pc.calls.map((c) => c.name)).toEqual(["hv_account_get_secret"]);
    expect(service.log).toEqual([]);
  });

  it("stays signed out when the credential store cannot be read", async () => {
    const pc = new FakeComputer(service, secretText());
    pc.failGet = true;
    await pc.start();
    expect(pc.client.getState()).toEqual({ status: "signed-out" });
  });

  it.each([
    ["a key", { vaultKey: KEY, vaultId: "v1" }, "ready", true],
    ["a key that is not 32 bytes", { vaultKey: "abc", vaultId: "v1" }, "setup", false],
    ["a key without its vault id", { vaultKey: KEY }, "setup", false],
  ])("with %s stored, the vault is %s", async (_what, fields, vault, context) => {
    const pc = await signedInComputer(fields);
    expect(pc.client.getState().vault).toBe(vault);
    expect(pc.client.syncContext() !== null).toBe(context);
  });

  it("reads the last settings sync from the meta record, and ignores a broken one", async () => {
    localStorage.setItem("halvora.account.paper-wick", JSON.stringify({ localChangedAt: 1, lastSync: 1234 }));
    expect((await signedInComputer()).client.getState().lastSync).toBe(1234);
    localStorage.setItem("halvora.account.paper-wick", "{");
    expect((await signedInComputer()).client.getState()).not.toHaveProperty("lastSync");
  });

  it("marks the state offline, and stays signed in, when the service cannot be reached", async () => {
    service.offline = true;
    const pc = await signedInComputer({ vaultKey: KEY, vaultId: "v1" });
    expect(pc.client.getState()).toEqual({ status: "signed-in", displayName: "Grace", vault: "ready", offline: true });
  });
});

describe("access token", () => {
  it("is refreshed once for callers that ask together, and again only near its expiry", async () => {
    const pc = await signedInComputer();
    const refreshes = () => service.requests("/api/token").length;
    expect(refreshes()).toBe(1);
    const t0 = Date.now();
    pc.setClock(t0);
    const first = await pc.client.accessToken();
    expect(refreshes()).toBe(1);

    // 61 s before expiry the cached token still serves; 59 s before, it does not.
    pc.setClock(t0 + 3600_000 - 61_000);
    expect(await pc.client.accessToken()).toBe(first);
    pc.setClock(t0 + 3600_000 - 59_000);
    const [a, b] = await Promise.all([pc.client.accessToken(), pc.client.accessToken()]);
    expect(refreshes()).toBe(2);
    expect(a).toBe(b);
    expect(a).not.toBe(first);
    // Each refresh stored the rotated refresh token it was given.
    const sent = service.requests("/api/token").map((r) => r.body.refresh_token);
    expect(sent[1]).not.toBe(sent[0]);
    expect(pc.storedSecret().refreshToken).not.toBe(sent[1]);
  });

  it.each([
    [400, "This sign-in is no longer valid.", "signed-out"],
    [500, "Database busy", "signed-in"],
    [503, undefined, "signed-in"],
  ] as const)("a refresh answered %i", async (status, error, after) => {
    const pc = await signedInComputer();
    const stored = pc.secret;
    service.refreshAnswer = { status, ...(error ? { error } : {}) };
    pc.setClock(Date.now() + 7200_000);
    await expect(pc.client.accessToken()).rejects.toThrow(error ?? `Request failed (${status})`);
    expect(pc.client.getState().status).toBe(after);
    if (after === "signed-out") {
      expect(pc.client.getState()).toEqual({ status: "signed-out", message: SIGNED_OUT_REMOTELY });
      expect(pc.secret).toBeNull();
    } else {
      expect(pc.secret).not.toBeNull();
      expect(pc.storedSecret().refreshToken).toBe(JSON.parse(stored!).refreshToken);
    }
  });

  it("does not bring the secret back when the account signs out during a refresh", async () => {
    const pc = await signedInComputer();
    pc.setClock(Date.now() + 7200_000);
    let release!: () => void;
    service.gate = new Promise((r) => (release = r));
    const token = pc.client.accessToken();
    const out = pc.client.signOut();
    await new Promise((r) => setTimeout(r, 5));
    service.gate = null;
    release();
    await out;
    await expect(token).rejects.toThrow("Signed out");
    expect(pc.secret).toBeNull();
    expect(pc.client.getState()).toEqual({ status: "signed-out" });
  });

  it("an authenticated request is sent again with a new token after a 401", async () => {
    const pc = await signedInComputer();
    service.expireAccessTokens();
    const res = await pc.client.request("/api/echo", { method: "GET", headers: { "x-extra": "1" } });
    expect(res.status).toBe(200);
    expect(await res.json()).toEqual({ userId: "u1" });
    const echoes = service.requests("/api/echo");
    expect(echoes).toHaveLength(2);
    expect(echoes[0]!.auth).not.toBe(echoes[1]!.auth);
  });

  it("fails with the offline error when the service cannot be reached", async () => {
    const pc = await signedInComputer();
    service.offline = true;
    await expect(pc.client.request("/api/echo")).rejects.toMatchObject({ name: "OfflineError", message: "Offline" });
    // The refresh itself cannot reach the service either.
    pc.setClock(Date.now() + 7200_000);
    await expect(pc.client.request("/api/echo")).rejects.toMatchObject({ name: "OfflineError", message: "Offline" });
  });
});

describe("sign-in", () => {
  it("opens the authorize page with PKCE and signs in with the code it gets back", async () => {
    const pc = new FakeComputer(service);
    await pc.start();
    const seen = states(pc);
    const done = pc.client.signIn();
    await pc.browserOpened();
    expect(pc.client.getState()).toEqual({ status: "signing-in" });
    // The listener and the event subscription come before the page.
    expect(pc.calls.map((c) => c.name)).toEqual([
      "hv_account_get_secret",
      "hv_account_listen",
      "hv_account_device_name",
      "listen:hv-account-callback",
      "openUrl",
    ]);
    const url = new URL(pc.opened[0]!);
    expect(url.origin + url.pathname).toBe(`${ORIGIN}/app/authorize`);
    const q = pc.lastAuthorize();
    expect([...q.keys()]).toEqual(["app", "redirect_uri", "state", "code_challenge", "code_challenge_method", "device"]);
    expect(q.get("app")).toBe("paper-wick");
    expect(q.get("redirect_uri")).toBe(`http://127.0.0.1:${pc.waitingPort}/callback`);
    expect(q.get("state")).toMatch(/^[A-Za-z0-9_-]{22}$/);
    expect(q.get("code_challenge")).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(q.get("code_challenge_method")).toBe("S256");
    expect(q.get("device")).toBe("Kitchen laptop");

    // A callback for another listener is not this sign-in's.
    pc.deliver({ port: pc.waitingPort + 1, code: "stolen", state: q.get("state") });
    await new Promise((r) => setTimeout(r, 5));
    expect(pc.client.getState().status).toBe("signing-in");

    pc.approve();
    await done;
    const exchange = service.requests("/api/token")[0]!;
    expect(Object.keys(exchange.body)).toEqual(["grant_type", "code", "code_verifier", "redirect_uri", "app"]);
    expect(exchange.body.code_verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    expect(createHash("sha256").update(exchange.body.code_verifier).digest("base64url")).toBe(q.get("code_challenge"));
    expect(exchange.auth).toBeNull();

    expect(pc.client.getState()).toEqual({ status: "signed-in", displayName: "Grace", vault: "setup", offline: false });
    expect(Object.keys(pc.storedSecret())).toEqual(["refreshToken", "displayName", "userId"]);
    expect(pc.storedSecret()).toMatchObject({ displayName: "Grace", userId: "u1" });
    expect(seen.map((s) => s.status)).toEqual(["signed-out", "signing-in", "signed-in", "signed-in"]);
    expect(pc.listening).toBe(0);
  });

  it("uses a plain device name when the computer's name cannot be read", async () => {
    const pc = new FakeComputer(service);
    await pc.start();
    const deps = pc.deps;
    const invoke = deps.invoke;
    await pc.client.init(
      { appId: "paper-wick", keys: [], syncPrefs: false, origin: ORIGIN },
      {
        ...deps,
        invoke: (name, args) => (name === "hv_account_device_name" ? Promise.reject(new Error("no")) : invoke(name, args)),
      },
    );
    const done = pc.client.signIn();
    await pc.browserOpened();
    expect(pc.lastAuthorize().get("device")).toBe("This computer");
    pc.approve();
    await done;
  });

  const endings: Array<[string, (pc: FakeComputer) => void, string | undefined]> = [
    ["a state that differs", (pc) => pc.approve({ state: "forged" }), MISMATCH],
    ["no code", (pc) => pc.approve({ code: "" }), MISMATCH],
    ["access denied in the browser", (pc) => pc.approve({ error: "access_denied" }), undefined],
    ["the listener's time-out", (pc) => pc.deliver({ port: pc.waitingPort, error: "timeout" }), "timeout"],
    ["cancel in the panel", (pc) => pc.client.cancel(), undefined],
    ["a code the service refuses", (pc) => pc.approve({ code: "code-999" }), "The sign-in code is not valid. Sign in again."],
  ];
  it.each(endings)("ends with %s", async (_what, end, message) => {
    const pc = new FakeComputer(service);
    await pc.start();
    const done = pc.client.signIn();
    await pc.browserOpened();
    end(pc);
    await expect(done).rejects.toThrow(message ?? "cancelled");
    expect(pc.client.getState()).toEqual(message ? { status: "signed-out", message } : { status: "signed-out" });
    expect(pc.secret).toBeNull();
    expect(pc.listening).toBe(0);
  });

  it("runs one sign-in at a time, and a cancel after it finished does nothing", async () => {
    const pc = new FakeComputer(service);
    await pc.start();
    const first = pc.client.signIn();
    await pc.browserOpened();
    await pc.client.signIn();
    expect(pc.calls.filter((c) => c.name === "hv_account_listen")).toHaveLength(1);
    pc.approve();
    await first;
    pc.client.cancel();
    expect(pc.client.getState().status).toBe("signed-in");
  });

  it.each([
    ["the same user keeps", "u1", { vaultKey: KEY, vaultId: "v1" }, "ready"],
    ["another user drops", "u2", {}, "setup"],
  ] as const)("signing in again as %s the vault key", async (_what, userId, kept, vault) => {
    const pc = await signedInComputer({ vaultKey: KEY, vaultId: "v1" });
    service.vaults.set("u1", { id: "v1" });
    service.user = { id: userId, displayName: "Ada" };
    await pc.signIn();
    expect(pc.storedSecret()).toEqual({ ...pc.storedSecret(), ...kept });
    if (userId === "u2") expect(pc.storedSecret()).not.toHaveProperty("vaultKey");
    expect(pc.client.getState()).toMatchObject({ status: "signed-in", displayName: "Ada", vault });
  });

  it("fails, and keeps the previous session, when the credential store refuses the secret", async () => {
    const pc = new FakeComputer(service);
    await pc.start();
    pc.failStore = true;
    const done = pc.client.signIn();
    await pc.browserOpened();
    pc.approve();
    await expect(done).rejects.toThrow("The keyring is locked");
    expect(pc.client.getState()).toEqual({ status: "signed-out", message: "The keyring is locked" });
    expect(pc.client.syncContext()).toBeNull();
    await expect(pc.client.accessToken()).rejects.toThrow("Signed out");
  });
});

it("a client that was never started says where signing in works", async () => {
  const client = new AccountClient();
  await expect(client.signIn()).rejects.toThrow(NOT_STARTED);
  expect(client.getState()).toEqual({ status: "signed-out", message: NOT_STARTED });
  await expect(client.signOut()).resolves.toBeUndefined();
});

describe("sign-out", () => {
  it("ends the session on the service with the cached token", async () => {
    const pc = await signedInComputer({ vaultKey: KEY, vaultId: "v1" });
    const bearer = await pc.client.accessToken();
    await pc.client.signOut();
    expect(pc.secret).toBeNull();
    expect(pc.client.getState()).toEqual({ status: "signed-out" });
    expect(pc.client.syncContext()).toBeNull();
    expect(service.requests("/api/logout")).toEqual([{ method: "POST", path: "/api/logout", body: null, auth: `Bearer ${bearer}` }]);
  });

  it("goes through when a listener throws, and the other listeners still hear it", async () => {
    const pc = await signedInComputer();
    const seen: string[] = [];
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    pc.client.subscribe((s) => {
      if (s.status === "signed-out") throw new Error("listener fault");
    });
    pc.client.subscribe((s) => seen.push(s.status));
    await pc.client.signOut();
    quiet.mockRestore();
    expect(seen).toEqual(["signed-in", "signed-out"]);
    expect(pc.secret).toBeNull();
  });

  it("still deletes the secret and signs out while offline", async () => {
    service.offline = true;
    const pc = await signedInComputer();
    await expect(pc.client.signOut()).resolves.toBeUndefined();
    expect(pc.secret).toBeNull();
    expect(pc.client.getState()).toEqual({ status: "signed-out" });
    expect(service.log).toEqual([]);
  });

  it("without a cached token, gets one to end the session on the service", async () => {
    service.offline = true;
    const pc = await signedInComputer();
    service.offline = false;
    await pc.client.signOut();
    expect(service.requests("/api/token")).toHaveLength(1);
    expect(service.requests("/api/logout")).toHaveLength(1);
  });
});

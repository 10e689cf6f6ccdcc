import { pbkdf2Sync } from "node:crypto";
import { beforeEach, describe, expect, it } from "vitest";
import { b64urlDecode, b64urlEncode } from "./base64url";
import { UNREADABLE_VAULT } from "./client";
import { FakeComputer, FakeService } from "./test-support";
import { deriveVaultKey, newVault, openVault, readVaultRecord, VAULT_CHECK_MARKER, VAULT_ITERATIONS } from "./vault";

let service: FakeService;
beforeEach(() => {
  service = new FakeService();
  localStorage.clear();
});

async function computer(): Promise<FakeComputer> {
  const pc = new FakeComputer(service);
  await pc.start();
  await pc.signIn();
  return pc;
}

describe("base64url", () => {
  it("matches the standard encoding for every length and refuses other text", () => {
    for (let n = 0; n < 40; n++) {
      const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 97 + n * 31) & 255);
      const text = b64urlEncode(bytes);
      expect(text).toBe(Buffer.from(bytes).toString("base64url"));
      expect([...b64urlDecode(text)]).toEqual([...bytes]);
    }
    expect([...b64urlDecode("-_8=")]).toEqual([0xfb, 0xff]);
    for (const bad of ["a", "ab+c", "ab/c", "a b", "abcde", "AA===", "AA===="]) expect(() => b64urlDecode(bad)).toThrow();
  });
});

describe("key derivation", () => {
  it("is PBKDF2-HMAC-SHA-256 over the NFKC form, 600000 times for a new vault", async () => {
    expect(VAULT_CHECK_MARKER).toMatch(/^[\x20-\x7e]{29}$/);
    const { body, key } = await newVault("caf\u00e9 lait", "u1");
    expect(Object.keys(body)).toEqual(["salt", "kdf", "check"]);
    expect(body.kdf).toEqual({ name: "PBKDF2-SHA256", iterations: VAULT_ITERATIONS });
    expect(VAULT_ITERATIONS).toBe(600000);
    const salt = b64urlDecode(body.salt);
    expect(salt).toHaveLength(16);
    expect(Buffer.from(key)).toEqual(pbkdf2Sync(Buffer.from("caf\u00e9 lait"), salt, 600000, 32, "sha256"));
    expect(b64urlDecode(body.check.iv)).toHaveLength(12);
    expect(b64urlDecode(body.check.ct)).toHaveLength(VAULT_CHECK_MARKER.length + 16);
  });

  it("opens the check value only with the right passphrase and the same user", async () => {
    const derive = (p: string, s: Uint8Array<ArrayBuffer>, n: number) => deriveVaultKey(p, s, Math.min(n, 1000));
    const { body, key } = await newVault("\u212b ngstr\u00f6m", "u1", derive);
    const vault = readVaultRecord({ id: "v1", ...body })!;
    // U+212B ANGSTROM SIGN and U+0041 U+030A are both U+00C5 under NFKC.
    expect(await openVault(vault, "A\u030a ngstro\u0308m", "u1", derive)).toEqual(key);
    expect(await openVault(vault, "\u00c5 ngstr\u00f6m", "u2", derive)).toBeNull();
    expect(await openVault(vault, "\u00c5 ngstrom", "u1", derive)).toBeNull();
  });

  const good = {
    id: "v",
    salt: "AAAAAAAAAAAAAAAAAAAAAA",
    kdf: { name: "PBKDF2-SHA256", iterations: 600000 },
    check: { iv: "AAAAAAAAAAAAAAAA", ct: "A".repeat(40) },
  };
  it.each([
    ["no id", { ...good, id: "" }],
    ["iterations that are not a whole number", { ...good, kdf: { iterations: 150000.5 } }],
    ["no iterations", { ...good, kdf: {} }],
    ["one iteration more than 10,000,000", { ...good, kdf: { iterations: 10_000_001 } }],
    ["100,000,000 iterations", { ...good, kdf: { iterations: 1e8 } }],
    ["one iteration fewer than 100,000", { ...good, kdf: { iterations: 99_999 } }],
    ["zero iterations", { ...good, kdf: { iterations: 0 } }],
    ["a salt that is not base64url", { ...good, salt: "***" }],
    ["an iv of the wrong size", { ...good, check: { ...good.check, iv: "AAAA" } }],
    ["a check value shorter than its tag", { ...good, check: { ...good.check, ct: "AAAA" } }],
    ["no check", { ...good, check: null }],
  ])("refuses a vault record with %s", (_what, record) => {
    expect(readVaultRecord(record)).toBeNull();
  });
  it.each([100_000, 600_000, 10_000_000])("takes %i iterations, whatever the kdf name", (iterations) => {
    expect(readVaultRecord({ ...good, kdf: { iterations } })?.kdf.iterations).toBe(iterations);
  });
});

describe("setting up and unlocking", () => {
  it.each([
    ["seven characters", "1234567", "Use at least 8 characters."],
    ["seven UTF-16 units", "\u{1f512}\u{1f512}\u{1f512}x", "Use at least 8 characters."],
  ])("refuses a passphrase of %s without a request", async (_what, passphrase, message) => {
    const pc = await computer();
    const before = service.log.length;
    await expect(pc.client.setupPassphrase(passphrase)).rejects.toThrow(message);
    expect(service.log.length).toBe(before);
    expect(pc.client.getState().vault).toBe("setup");
  });

  it("sets up with eight characters, and a second computer unlocks to the same key", async () => {
    const a = await computer();
    await a.client.setupPassphrase("12345678");
    const put = service.requests("/api/vault", "PUT")[0]!;
    expect(put.auth).toMatch(/^Bearer /);
    expect(a.client.getState()).toEqual({ status: "signed-in", displayName: "Grace", vault: "ready", offline: false });
    const secret = a.storedSecret();
    expect(secret.vaultKey).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(secret.vaultId).toBe(service.vaults.get("u1").id);
    const context = a.client.syncContext()!;
    expect(context).toMatchObject({ userId: "u1", appId: "paper-wick", vaultId: secret.vaultId });
    expect(context.key).toHaveLength(32);

    const b = await computer();
    expect(b.client.getState().vault).toBe("locked");
    expect(b.client.syncContext()).toBeNull();
    await expect(b.client.unlock("12345679")).rejects.toThrow("That passphrase doesn't match. Try again.");
    expect(b.client.getState().vault).toBe("locked");
    expect(b.storedSecret()).not.toHaveProperty("vaultKey");
    await b.client.unlock("12345678");
    expect(b.storedSecret().vaultKey).toBe(secret.vaultKey);
    expect(b.client.getState()).toMatchObject({ vault: "ready" });
  });

  it("unlocks a vault made with another iteration count", async () => {
    const pc = await computer();
    const derive = (p: string, s: Uint8Array<ArrayBuffer>) => deriveVaultKey(p, s, 100_000);
    const { body, key } = await newVault("horse battery", "u1", derive);
    service.vaults.set("u1", { id: "v9", ...body, kdf: { name: "something else", iterations: 100_000 } });
    await pc.client.unlock("horse battery");
    expect(pc.client.syncContext()).toMatchObject({ vaultId: "v9", key });
  });

  it("when another computer set up first, set-up turns into unlocking", async () => {
    const a = await computer();
    const b = await computer();
    await a.client.setupPassphrase("first computer");
    await expect(b.client.setupPassphrase("second computer")).rejects.toThrow(
      "Encrypted sync was already set up from another computer. Enter that sync passphrase.",
    );
    expect(b.client.getState().vault).toBe("locked");
    expect(b.client.syncContext()).toBeNull();
  });

  it("unlocking an account without a vault turns into set-up", async () => {
    const pc = await computer();
    await expect(pc.client.unlock("anything")).rejects.toThrow("Encrypted sync is not set up yet. Choose a passphrase.");
    expect(pc.client.getState().vault).toBe("setup");
  });

  const asking = (iterations: number) => () => {
    service.vaults.set("u1", {
      id: "v",
      salt: "AAAAAAAAAAAAAAAAAAAAAA",
      kdf: { name: "PBKDF2-SHA256", iterations },
      check: { iv: "AAAAAAAAAAAAAAAA", ct: "A".repeat(40) },
    });
  };
  it.each<[string, () => void, string]>([
    [
      "a vault record it cannot read",
      () => {
        service.vaults.set("u1", { id: "v", salt: 5 });
      },
      UNREADABLE_VAULT,
    ],
    ["a vault asking for 99,999 iterations", asking(99_999), UNREADABLE_VAULT],
    ["a vault asking for 10,000,001 iterations", asking(10_000_001), UNREADABLE_VAULT],
    [
      "the vault lookup failing",
      () => {
        service.vaultStatus = 500;
      },
      "Sync failed (500)",
    ],
    [
      "the service out of reach",
      () => {
        service.offline = true;
      },
      "Offline",
    ],
  ])("unlocking fails with %s and changes nothing", async (_what, arrange, message) => {
    const pc = await computer();
    const before = pc.client.getState();
    arrange();
    await expect(pc.client.unlock("whatever it is")).rejects.toThrow(message);
    expect(pc.client.getState()).toEqual(before);
    expect(pc.storedSecret()).not.toHaveProperty("vaultKey");
  });

  it("fails when the service refuses the new vault", async () => {
    const pc = await computer();
    service.vaultStatus = 413;
    await expect(pc.client.setupPassphrase("12345678")).rejects.toThrow("Setup failed (413)");
    expect(pc.client.syncContext()).toBeNull();
  });

  it("keeps the key in memory when the credential store refuses it", async () => {
    const pc = await computer();
    pc.failStore = true;
    await expect(pc.client.setupPassphrase("12345678")).rejects.toThrow("The keyring is locked");
    expect(pc.client.syncContext()?.key).toHaveLength(32);
    expect(pc.storedSecret()).not.toHaveProperty("vaultKey");
  });

  it("needs a signed-in account", async () => {
    const message = "Sign in first.";
    const pc = new FakeComputer(service);
    await pc.start();
    await expect(pc.client.setupPassphrase("12345678")).rejects.toThrow(message);
    await expect(pc.client.unlock("12345678")).rejects.toThrow(message);
  });
});

describe("forgetting the key", () => {
  const AGAIN = "Encrypted sync was reset. Enter your sync passphrase again.";
  it.each([
    [
      "offline",
      "locked",
      () => {
        service.offline = true;
      },
      AGAIN,
    ],
    ["the vault still there", "locked", () => {}, AGAIN],
    [
      "the vault gone",
      "setup",
      () => {
        service.vaults.delete("u1");
      },
      "Encrypted sync was reset. Choose a new sync passphrase.",
    ],
  ] as const)("with %s ends %s", async (_what, vault, arrange, message) => {
    const pc = await computer();
    await pc.client.setupPassphrase("12345678");
    arrange();
    await pc.client.vaultMismatch(AGAIN);
    expect(pc.client.getState()).toMatchObject({ status: "signed-in", vault, message });
    expect(pc.client.syncContext()).toBeNull();
    expect(pc.storedSecret()).toEqual({ refreshToken: expect.any(String), displayName: "Grace", userId: "u1" });
  });
});

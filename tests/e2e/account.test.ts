// The account's host side in the real program: the sign-in listener and the
// credential commands called through the bridge, as the account client calls
// them. The credential store is the throw-away GNOME Keyring that
// tools/with-display runs on the test's own session bus.
import { spawnSync } from "node:child_process";
import { afterEach, describe, expect, test } from "vitest";
import { type App, launchApp, sleep, waitFor } from "./harness";

let app: App | undefined;
afterEach(async () => {
  await app?.stop();
  app = undefined;
});

/** Starts recording the page's host events; read them with `seenEvents`. */
async function recordEvents(a: App): Promise<void> {
  await a.execute(`
    const host = window.__PAPERWICK_HOST__;
    const before = host.deliver;
    window.__seenEvents = [];
    host.deliver = function (event, payload) {
      window.__seenEvents.push([event, payload]);
      return before.apply(this, arguments);
    };`);
}
function seenEvents(a: App): Promise<Array<[string, any]>> {
  return a.execute("return window.__seenEvents;");
}

describe("sign-in listener", () => {
  test("the port it returns serves one callback, whose values reach the page as an event", async () => {
    app = await launchApp();
    await recordEvents(app);
    const port = await app.invoke("hv_account_listen");
    expect(Number.isInteger(port) && port > 0 && port < 65536).toBe(true);
    const other = await app.invoke("hv_account_listen");
    expect(other).not.toBe(port);

    const missing = await fetch(`http://127.0.0.1:${port}/other`);
    expect(missing.status).toBe(404);
    expect(await missing.text()).toBe("");

    const res = await fetch(`http://127.0.0.1:${port}/callback?code=c%C3%A9+1&state=s-1&extra=x`);
    expect(res.status).toBe(200);
    expect(res.headers.get("content-type")).toBe("text/html; charset=utf-8");
    expect(res.headers.get("cache-control")).toBe("no-store");
    expect(await res.text()).toContain("You can go back to the app.");

    const events = await waitFor(
      async () => {
        const seen = await seenEvents(app!);
        return seen.length ? seen : null;
      },
      10000,
      "the callback event",
    );
    expect(events).toEqual([["hv-account-callback", { port, code: "cé 1", state: "s-1" }]]);
    // Served once: the port is closed now; the other listener still waits.
    await expect(fetch(`http://127.0.0.1:${port}/callback`)).rejects.toThrow();
    expect((await fetch(`http://127.0.0.1:${other}/`)).status).toBe(404);
    expect(await seenEvents(app)).toHaveLength(1);
  });
});

describe("credential commands", () => {
  test("keep the account secret in the Secret Service", async () => {
    app = await launchApp();
    const name = await app.invoke("hv_account_device_name");
    expect(typeof name).toBe("string");
    expect([...name].length).toBeLessThanOrEqual(80);

    expect(await app.invoke("hv_account_delete_secret", { appId: "paper-wick" })).toBeNull();
    expect(await app.invoke("hv_account_get_secret", { appId: "paper-wick" })).toBeNull();
    const secret = JSON.stringify({ refreshToken: "r-é-🗒️", deviceId: "d1" });
    expect(await app.invoke("hv_account_set_secret", { appId: "paper-wick", value: secret })).toBeNull();
    expect(await app.invoke("hv_account_get_secret", { appId: "paper-wick" })).toBe(secret);

    await expect(app.invoke("hv_account_set_secret", { appId: "paper-wick", value: "x".repeat(4097) })).rejects.toThrow(/^too large$/);
    await expect(app.invoke("hv_account_get_secret", { appId: "someone-else" })).rejects.toThrow(/^unknown app$/);
    await expect(app.invoke("hv_account_get_secret", {})).rejects.toThrow(/^command hv_account_get_secret missing required key appId$/);
    expect(await app.invoke("hv_account_get_secret", { appId: "paper-wick" })).toBe(secret);

    // Nothing of it in the program's own files.
    const stored = spawnSync("grep", ["-rl", "r-é-", app.dataHome], { encoding: "utf8" });
    expect(stored.stdout).toBe("");

    expect(await app.invoke("hv_account_delete_secret", { appId: "paper-wick" })).toBeNull();
    expect(await app.invoke("hv_account_get_secret", { appId: "paper-wick" })).toBeNull();
  });

  test("a Secret Service that does not answer holds up no window, and its calls keep their order", async () => {
    app = await launchApp();
    expect(await app.invoke("hv_account_get_secret", { appId: "paper-wick" })).toBeNull();
    // The throw-away keyring on this test's session bus, stopped: calls to it wait.
    const owner = spawnSync(
      "gdbus",
      [
        "call",
        "--session",
        "--dest",
        "org.freedesktop.DBus",
        "--object-path",
        "/org/freedesktop/DBus",
        "--method",
        "org.freedesktop.DBus.GetConnectionUnixProcessID",
        "org.freedesktop.secrets",
      ],
      { encoding: "utf8" },
    );
    const keyring = Number(/uint32 (\d+)/.exec(owner.stdout)?.[1] ?? 0);
    expect(keyring).toBeGreaterThan(0);
    process.kill(keyring, "SIGSTOP");
    try {
      await app.execute(`
        const call = (name, args) => fetch("/ipc/" + name, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(args) }).then((r) => r.text());
        window.__held = Promise.all([
          call("hv_account_set_secret", { appId: "paper-wick", value: "s-1" }),
          call("hv_account_get_secret", { appId: "paper-wick" }),
        ]);`);
      // Long enough for both calls to reach the program and wait there.
      await sleep(500);
      const started = Date.now();
      expect(await app.invoke("hv_account_origin")).toMatch(/^https?:/);
      expect(await app.invoke("list_notes")).toEqual([]);
      expect(Date.now() - started).toBeLessThan(3000);
    } finally {
      process.kill(keyring, "SIGCONT");
    }
    const answers = await app.executeAsync<string[]>("window.__held.then(arguments[0]);");
    expect(answers).toEqual(["null", JSON.stringify("s-1")]);
    expect(await app.invoke("hv_account_delete_secret", { appId: "paper-wick" })).toBeNull();
  });
});

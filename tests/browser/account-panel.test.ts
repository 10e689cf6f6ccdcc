// The account panel on the board, with a fake host and a fake account
// service on loopback: its views and their texts, what enables the buttons,
// the passphrase form, the status line, and the ways it closes.
import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { FakeService } from "../../ui/account/test-support";
import { newVault } from "../../ui/account/vault";
import { laterChunks, startHarness, type Harness, type OpenedPage } from "./harness";

let h: Harness;
let http: Server;
let origin = "";
let service: FakeService;

beforeAll(async () => {
  h = await startHarness();
  // The fake service behind a real HTTP server, open to the page's origin.
  http = createServer((req, res) => {
    const cors = {
      "access-control-allow-origin": "*",
      "access-control-allow-methods": "GET, POST, PUT",
      "access-control-allow-headers": "authorization, content-type",
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors).end();
      return;
    }
    let body = "";
    req.on("data", (d: Buffer) => (body += d.toString()));
    req.on("end", () => {
      void (async () => {
        const headers: Record<string, string> = {};
        for (const k of ["authorization", "content-type"]) if (req.headers[k]) headers[k] = String(req.headers[k]);
        try {
          const answer = await service.fetch(origin + req.url, { method: req.method, headers, body });
          res.writeHead(answer.status, { ...cors, "content-type": "application/json" }).end(await answer.text());
        } catch {
          req.socket.destroy();
        }
      })();
    });
  });
  await new Promise<void>((ok) => http.listen(0, "127.0.0.1", ok));
  origin = `http://127.0.0.1:${(http.address() as { port: number }).port}`;
});
afterAll(async () => {
  await h?.close();
  http?.close();
});
beforeEach(() => {
  service = new FakeService(origin);
});

const PORT = 45678;

/** The board with a fake host whose credential entry holds `stored`. */
async function board(stored: string | null = null): Promise<OpenedPage & { secret: () => string | null }> {
  let secret = stored;
  const p = await h.open({
    host: {
      list_notes: [],
      get_layout: {},
      hv_account_origin: origin,
      hv_account_get_secret: () => secret,
      hv_account_set_secret: (a) => {
        secret = a.value as string;
        return null;
      },
      hv_account_delete_secret: () => {
        secret = null;
        return null;
      },
      hv_account_listen: PORT,
      hv_account_device_name: "Test PC",
    },
  });
  await p.page.waitForSelector(".board-footer");
  await p.waitForCall("hv_account_get_secret");
  return Object.assign(p, { secret: () => secret });
}

const panel = (p: OpenedPage) => p.page.locator(".hv-account-panel");
const button = (p: OpenedPage, name: string) => panel(p).getByRole("button", { name, exact: true });
const statusLine = (p: OpenedPage) => panel(p).locator(".hv-account-note");
/** Whether the board has loaded sync's code, which it does once signed in. */
const syncLoaded = async (p: OpenedPage) => (await laterChunks(p.page)).some((c) => c.file.startsWith("sync-"));

async function openPanel(p: OpenedPage) {
  await p.page.getByRole("button", { name: "Account", exact: true }).click();
  await panel(p).waitFor();
}

/** Plays the browser: approves the sign-in whose page the program opened last. */
async function approve(p: OpenedPage, user = { id: "u1", displayName: "Grace" }) {
  const opened = p.callsTo("open_url");
  const q = new URL(opened[opened.length - 1]!.args.url as string).searchParams;
  service.user = user;
  const code = service.issueCode(q.get("code_challenge")!, q.get("redirect_uri")!);
  await p.deliver("hv-account-callback", { port: PORT, code, state: q.get("state") });
}

function storedSecret(userId = "u1", fields: Record<string, unknown> = {}) {
  return JSON.stringify({ refreshToken: service.refreshTokenFor(userId), displayName: "Grace", userId, ...fields });
}

describe("account panel", () => {
  it("signed out: its texts, and every way it closes", async () => {
    const p = await board();
    await openPanel(p);
    await expect(panel(p).getAttribute("aria-labelledby")).resolves.toBe("hv-account-title");
    expect(await panel(p).locator("p, h2, button").allInnerTexts()).toEqual([
      "HALVORA",
      "Sign in to Halvora",
      "Optional and free. Paperwick works fully without an account. Signing in keeps your notes (text, checklists, tags, colours and ink) in step with your other computers. Everything is encrypted on this computer before it is sent. Window positions stay on each computer. Signed out, your notes never leave this computer.",
      "You sign in with a passkey (Touch ID, Windows Hello, or your phone). There is no password.",
      "Sign in with a passkey…",
      "Not now",
      "×",
    ]);
    await expect(panel(p).getByRole("button", { name: "Close" }).count()).resolves.toBe(1);

    const closes: Array<[string, () => Promise<void>]> = [
      ["×", () => panel(p).getByRole("button", { name: "Close" }).click()],
      ["Not now", () => button(p, "Not now").click()],
      ["Escape", () => p.page.keyboard.press("Escape")],
      ["a press on the backdrop", () => p.page.mouse.click(10, 10)],
    ];
    for (const [what, close] of closes) {
      await close();
      await expect.poll(() => panel(p).count(), { message: what }).toBe(0);
      await openPanel(p);
    }

    // A press that starts in the dialog and is let go on the backdrop keeps it open.
    const box = (await panel(p).boundingBox())!;
    await p.page.mouse.move(box.x + 40, box.y + 40);
    await p.page.mouse.down();
    await p.page.mouse.move(10, 10);
    await p.page.mouse.up();
    await p.page.waitForTimeout(100);
    await expect(panel(p).count()).resolves.toBe(1);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("signs in, waits, cancels, signs in again and sets up the passphrase", async () => {
    const p = await board();
    await openPanel(p);
    expect(await syncLoaded(p)).toBe(false);
    await button(p, "Sign in with a passkey…").click();
    await panel(p).getByText("Finish signing in with your passkey in the browser window that just opened, then come back here.").waitFor();
    await p.waitForCall("open_url");
    expect(p.callsTo("open_url")[0]!.args.url).toMatch(new RegExp(`^${origin}/app/authorize\\?app=paper-wick&`));
    await button(p, "Cancel").click();
    await button(p, "Sign in with a passkey…").waitFor();
    await expect(statusLine(p).count()).resolves.toBe(0);

    await button(p, "Sign in with a passkey…").click();
    await expect.poll(() => p.callsTo("open_url").length).toBe(2);
    await approve(p);
    await panel(p).getByRole("heading", { name: "Signed in as Grace" }).waitFor();
    await expect.poll(() => syncLoaded(p)).toBe(true);
    const first = panel(p).getByLabel("Sync passphrase", { exact: true });
    const again = panel(p).getByLabel("Type the sync passphrase again");
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Sync passphrase");
    await expect(first.getAttribute("autocomplete")).resolves.toBe("new-password");
    await expect(again.getAttribute("placeholder")).resolves.toBe("Type it again");
    await panel(p).getByText("At least 8 characters. A few unrelated words works well.").waitFor();

    const submit = button(p, "Turn on encrypted sync");
    await first.fill("1234567");
    await expect(submit.isDisabled()).resolves.toBe(true);
    await first.press("Enter");
    await first.fill("12345678");
    await expect(submit.isDisabled()).resolves.toBe(false);
    await again.fill("12345670");
    await again.press("Enter");
    await expect(statusLine(p).innerText()).resolves.toBe("The two passphrases don't match.");
    expect(service.requests("/api/vault", "PUT")).toEqual([]);

    await again.fill("12345678");
    await submit.click();
    await expect(statusLine(p).innerText()).resolves.toBe("Encrypted sync is on.");
    await button(p, "Sync now").waitFor();
    expect(service.requests("/api/vault", "PUT")).toHaveLength(1);
    expect(JSON.parse(p.secret()!)).toMatchObject({ userId: "u1", vaultId: expect.any(String) });
    expect(JSON.parse(p.secret()!).vaultKey).toMatch(/^[A-Za-z0-9_-]{43}$/);
    expect(await panel(p).locator("p").nth(1).innerText()).toBe(
      "Paperwick keeps your notes (text, checklists, tags, colours and ink) in step with your other computers, end-to-end encrypted. Everything is encrypted on this computer before it is sent. Window positions stay on each computer. Signed out, your notes never leave this computer.",
    );

    await button(p, "Sign out").click();
    await button(p, "Sign in with a passkey…").waitFor();
    expect(p.secret()).toBeNull();
    // Once the vault is ready the note sync probes the fake service, which
    // has no sync endpoints: its 404 answers are part of that probe.
    expect(p.errors.filter((e) => !e.includes("status of 404"))).toEqual([]);
    await p.close();
  });

  it("locked: one character enables unlocking, and a wrong passphrase keeps the text", async () => {
    const { body } = await newVault("correct horse", "u1");
    service.vaults.set("u1", { id: "v7", ...body });
    const p = await board(storedSecret());
    await openPanel(p);
    await panel(p)
      .getByText("Enter your sync passphrase to turn on encrypted sync on this computer. It's the one you chose on your first computer.")
      .waitFor();
    await panel(p).getByText("Forgot it? Reset encrypted sync on your account page, then choose a new one.").waitFor();
    const field = panel(p).getByLabel("Sync passphrase", { exact: true });
    await expect(field.getAttribute("autocomplete")).resolves.toBe("current-password");
    // The field takes the focus every time the panel opens on it, not only the first.
    const focused = () => p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    await expect.poll(focused).toBe("Sync passphrase");
    await p.page.keyboard.press("Escape");
    await panel(p).waitFor({ state: "detached" });
    await openPanel(p);
    await expect.poll(focused).toBe("Sync passphrase");
    await expect(panel(p).getByLabel("Type the sync passphrase again").count()).resolves.toBe(0);
    const unlock = button(p, "Unlock sync");
    await expect(unlock.isDisabled()).resolves.toBe(true);
    await field.fill("x");
    await expect(unlock.isDisabled()).resolves.toBe(false);

    await field.fill("wrong horse");
    await field.press("Enter");
    await expect(statusLine(p).innerText()).resolves.toBe("That passphrase doesn't match. Try again.");
    await expect(field.inputValue()).resolves.toBe("wrong horse");

    await field.fill("correct horse");
    await unlock.click();
    await expect(statusLine(p).innerText()).resolves.toBe("Encrypted sync is on.");
    expect(JSON.parse(p.secret()!).vaultId).toBe("v7");

    await button(p, "Manage account…").click();
    await expect.poll(() => p.callsTo("open_url").map((c) => c.args.url)).toEqual([origin]);
    await p.close();
  });

  it("offline, a failed action says so in the panel's own words", async () => {
    service.offline = true;
    const p = await board(storedSecret("u1", { vaultKey: "A".repeat(43), vaultId: "v1" }));
    await openPanel(p);
    await panel(p).getByRole("heading", { name: "Signed in as Grace" }).waitFor();
    // "Sync now" runs the note sync, which says so in its own panel.
    await button(p, "Sync now").click();
    await panel(p).getByText("Your notes are saved here and will sync when you're back online.").waitFor();
    await expect.poll(() => button(p, "Sync now").isDisabled()).toBe(false);
    await p.close();
  });

  it("keeps to its styling contract on a narrow window", async () => {
    const p = await board();
    await p.page.setViewportSize({ width: 400, height: 600 });
    await openPanel(p);
    const style = (selector: string, props: string[]) =>
      p.page
        .locator(selector)
        .first()
        .evaluate((el, names) => {
          const cs = getComputedStyle(el);
          return names.map((n) => cs.getPropertyValue(n));
        }, props);
    const table: Array<[string, string[], string[]]> = [
      [".hv-account-backdrop", ["z-index", "background-color", "position"], ["10050", "rgba(11, 31, 58, 0.35)", "fixed"]],
      [".hv-account-panel", ["width", "border-radius", "padding", "color"], ["368px", "14px", "24px 24px 20px", "rgb(28, 36, 48)"]],
      [".hv-account-eyebrow", ["font-size", "font-weight", "color", "text-transform"], ["10px", "700", "rgb(15, 123, 108)", "uppercase"]],
      [".hv-account-panel h2", ["font-size", "margin-bottom"], ["17px", "10px"]],
      [".hv-account-panel p:not([class])", ["font-size", "line-height"], ["13px", "19.5px"]],
      [".hv-account-meta", ["font-size", "color"], ["12px", "rgb(92, 107, 126)"]],
      [".hv-account-primary", ["height", "font-size", "border-radius", "color"], ["30px", "12.5px", "8px", "rgb(255, 255, 255)"]],
      [".hv-account-secondary", ["height", "border-top-color", "background-color"], ["30px", "rgb(215, 222, 231)", "rgb(255, 255, 255)"]],
      [".hv-account-close", ["top", "right", "font-size"], ["10px", "12px", "20px"]],
    ];
    for (const [selector, props, expected] of table) expect([selector, await style(selector, props)]).toEqual([selector, expected]);
    await p.close();
  });
});

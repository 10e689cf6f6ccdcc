// Steps the sync tests and benchmarks share: a data home whose browser is a
// script, signing in through headless Chromium with a virtual passkey, the
// sync passphrase, and reading what the board and the engine show.
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { CHROMIUM_ARGS, passkeyPage } from "../browser/harness";
import { type App, tempDir, waitFor } from "./harness";

export const PASSPHRASE = "paper lantern orbit";

/** Headless Chromium with a virtual passkey, for the service's sign-in pages. */
export async function passkeyBrowser(): Promise<{ browser: Browser; page: Page }> {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [...CHROMIUM_ARGS, "--host-resolver-rules=MAP localhost 127.0.0.1"],
  });
  const page = await passkeyPage(browser);
  return { browser, page };
}

/** A data home whose default browser writes each address it is given to a file. */
export function computerHome(homes: string[]): string {
  const home = tempDir();
  homes.push(home);
  const script = join(home, "browser.sh");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> "${home}/opened.txt"\n`, { mode: 0o755 });
  mkdirSync(join(home, "applications"), { recursive: true });
  writeFileSync(
    join(home, "applications", "test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(join(home, ".config"), { recursive: true });
  writeFileSync(
    join(home, ".config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n",
  );
  return home;
}

export function removeHomes(homes: string[]): void {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}

function opened(home: string): string[] {
  try {
    return readFileSync(join(home, "opened.txt"), "utf8").split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

export const hasButton = (a: App, text: string) =>
  a.execute<boolean>(`return [...document.querySelectorAll("button")].some((x) => x.textContent === arguments[0]);`, text);

/** Clicks the button with exactly this text once it is there (the board's code loads after the page). */
export async function clickButton(a: App, text: string): Promise<void> {
  await waitFor(() => hasButton(a, text), 15000, `the button ${text}`);
  await a.execute(
    `const b = [...document.querySelectorAll("button")].find((x) => x.textContent === arguments[0]);
     if (!b) throw new Error("no button " + arguments[0]);
     b.click();`,
    text,
  );
}

/** The sync chip's text, null when there is none. */
export const chip = (a: App) => a.execute<string | null>(`return document.querySelector(".sync-chip")?.textContent ?? null;`);

/** The board footer's text. */
export const footer = (a: App) => a.execute<string | null>(`return document.querySelector(".board-footer")?.textContent ?? null;`);

/** Signs the program in through the service's pages, making the account first when asked. */
export async function signIn(page: Page, a: App, home: string, createAccount: boolean): Promise<void> {
  await clickButton(a, "Account");
  await waitFor(() => hasButton(a, "Sign in with a passkey…"), 10000, "the signed-out panel");
  const before = opened(home).length;
  await clickButton(a, "Sign in with a passkey…");
  const url = await waitFor(() => opened(home)[before], 30000, "the sign-in page in the browser");
  await servicePage(page, url, createAccount);
}

/** Goes through the service's sign-in page at `url`, making the account first when asked, up to its callback. */
export async function servicePage(page: Page, url: string, createAccount: boolean): Promise<void> {
  await page.goto(url);
  if (createAccount) {
    await page.getByText("New here? Create an account").click();
    await page.getByLabel("Your name").fill("Grace");
    await page.getByRole("button", { name: "Create an account" }).click();
  } else {
    await page.getByRole("button", { name: "Sign in with a passkey" }).click();
  }
  await page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/callback\?/);
}

/** Types the sync passphrase (twice when setting it up) and presses `button`. */
export async function passphrase(a: App, button: string, again: boolean): Promise<void> {
  await a.type('input[aria-label="Sync passphrase"]', PASSPHRASE);
  if (again) await a.type('input[aria-label="Type the sync passphrase again"]', PASSPHRASE);
  await clickButton(a, button);
}

/** True once the engine's state has the note sent (its entry clean), deleted or not as asked. */
export function sent(a: App, id: string, deleted = false): Promise<boolean> {
  return a.execute<boolean>(
    `const s = JSON.parse(localStorage.getItem("paperwick.sync.v1") || "{}");
     const e = s.entries && s.entries[arguments[0]];
     return !!e && e.dirty === false && e.deleted === arguments[1];`,
    id,
    deleted,
  );
}

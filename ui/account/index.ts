// The account as the board uses it: one client per window, started only by
// the board and only inside the program, a hook that follows its state, and
// the opener for the account service's pages.

import { useSyncExternalStore } from "react";
import { hasHost, invoke, listen, openUrl } from "../shell/bridge";
import { AccountClient, type AccountState } from "./client";

export { AccountClient } from "./client";
export type { AccountConfig, AccountDeps, AccountSecret, AccountState, SyncContext, VaultState } from "./client";
export { OfflineError, HttpError } from "./errors";

/** This window's account client. */
export const accountClient = new AccountClient();

/** The application id this program signs in and keeps its secret under. */
export const APP_ID = "paper-wick";

let started: Promise<void> | null = null;

/**
 * Starts the account client, once, when the page runs inside the program;
 * resolves when start-up is done. The account service's origin comes from
 * the program (its build setting, or PAPERWICK_ACCOUNT_ORIGIN).
 */
export function startAccount(client: AccountClient = accountClient): Promise<void> {
  if (!hasHost()) return Promise.resolve();
  started ??= (async () => {
    let origin: string | undefined;
    try {
      const given = await invoke("hv_account_origin");
      if (typeof given === "string" && given !== "") origin = given;
    } catch {
      // The built-in origin then.
    }
    await client.init(
      { appId: APP_ID, keys: [], syncPrefs: false, ...(origin ? { origin } : {}), onApplied: () => {} },
      {
        // The client checks every answer itself, so it calls the host untyped.
        invoke: (name, args) => (invoke as (n: typeof name, a?: typeof args) => Promise<unknown>)(name, args),
        listen: (event, handler) => listen(event, handler),
        openUrl: (url) => openUrl(url),
        fetch: (input, init) => window.fetch(input, init),
        storage: window.localStorage,
      },
    );
  })();
  return started;
}

/** The client's current state; re-renders the component on every change. */
export function useAccountState(client: AccountClient = accountClient): AccountState {
  return useSyncExternalStore(
    (changed) => client.subscribe(() => changed()),
    () => client.getState(),
  );
}

/**
 * Opens an address in the system browser; outside the program, or when the
 * program cannot, in a new browsing context.
 */
export async function openExternal(url: string): Promise<void> {
  if (hasHost()) {
    try {
      await openUrl(url);
      return;
    } catch {
      // fall back below
    }
  }
  window.open(url, "_blank", "noopener,noreferrer");
}

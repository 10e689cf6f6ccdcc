// The account panel: sign in, set up or enter the sync passphrase, sync now,
// sign out. It shows one of four views chosen from the account state and
// runs every action through one wrapper that guards against a second press
// and puts the outcome in the status line.

import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { accountClient, openExternal as openInBrowser, useAccountState } from "./index";
import type { AccountClient, AccountState } from "./client";
import { messageOf } from "./errors";
import { MIN_PASSPHRASE_LENGTH } from "./vault";
import { focusOnMount } from "../widgets/Modal";
import "./account.css";

export const OFFLINE_NOTE = "You're offline. Settings will sync when you're back online.";

export interface AccountPanelProps {
  appName: string;
  /** What is kept in step, e.g. "your notes (…)". */
  syncs: string;
  /** What stays on this computer. */
  staysLocal: string;
  onClose: () => void;
  /** The sync panel, shown while signed in. */
  extra?: ReactNode;
  onSyncNow?: () => Promise<unknown> | void;
  openExternal?: (url: string) => Promise<unknown> | void;
  /** The account client; this window's by default. */
  client?: AccountClient;
}

type View = "passphrase" | "signed-in" | "waiting" | "signed-out";

export function panelView(state: AccountState): View {
  if (state.status === "signed-in" && (state.vault === "setup" || state.vault === "locked")) return "passphrase";
  if (state.status === "signed-in") return "signed-in";
  if (state.status === "signing-in") return "waiting";
  return "signed-out";
}

export function AccountPanel({
  appName,
  syncs,
  staysLocal,
  onClose,
  extra,
  onSyncNow,
  openExternal = openInBrowser,
  client = accountClient,
}: AccountPanelProps) {
  const state = useAccountState(client);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [first, setFirst] = useState("");
  const [second, setSecond] = useState("");
  const dialog = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  // Results that arrive after the panel closed are dropped.
  const mounted = useRef(true);
  // Where the focus goes back to when the panel closes.
  const [previous] = useState(() => document.activeElement as HTMLElement | null);

  useEffect(() => {
    mounted.current = true;
    if (!dialog.current?.contains(document.activeElement)) dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        close.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => {
      mounted.current = false;
      window.removeEventListener("keydown", onKey);
      previous?.focus?.();
    };
  }, [previous]);

  const run = async (action: () => Promise<unknown> | unknown, success?: string): Promise<boolean> => {
    setBusy(true);
    setNote(null);
    try {
      await action();
      if (mounted.current && success) setNote(success);
      return true;
    } catch (err) {
      const message = messageOf(err);
      if (mounted.current && message !== "cancelled") setNote(message === "Offline" ? OFFLINE_NOTE : message);
      return false;
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const view = panelView(state);
  const setup = state.vault === "setup";
  const manage = (
    <button type="button" className="hv-account-secondary" onClick={() => void openExternal(client.origin)}>
      Manage account…
    </button>
  );
  const signOut = (
    <button type="button" className="hv-account-secondary" disabled={busy} onClick={() => void run(() => client.signOut())}>
      Sign out
    </button>
  );

  const canSubmit = !busy && (setup ? first.length >= MIN_PASSPHRASE_LENGTH : first.length > 0);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    if (setup && first !== second) {
      setNote("The two passphrases don't match.");
      return;
    }
    const passphrase = first;
    void run(() => (setup ? client.setupPassphrase(passphrase) : client.unlock(passphrase)), "Encrypted sync is on.").then((ok) => {
      if (ok && mounted.current) {
        setFirst("");
        setSecond("");
      }
    });
  };

  let body: ReactNode;
  if (view === "passphrase") {
    body = (
      <form onSubmit={submit}>
        <p>
          {setup
            ? `Choose a sync passphrase. ${appName} encrypts your settings on this computer before they are sent, so only your computers can read them. You'll type it once on each computer. We can't see it or recover it.`
            : "Enter your sync passphrase to turn on encrypted sync on this computer. It's the one you chose on your first computer."}
        </p>
        <input
          key={setup ? "new" : "current"}
          className="hv-account-input"
          type="password"
          placeholder="Sync passphrase"
          aria-label="Sync passphrase"
          autoComplete={setup ? "new-password" : "current-password"}
          ref={focusOnMount}
          value={first}
          onChange={(e) => setFirst(e.currentTarget.value)}
        />
        {setup && (
          <input
            className="hv-account-input"
            type="password"
            placeholder="Type it again"
            aria-label="Type the sync passphrase again"
            autoComplete="new-password"
            value={second}
            onChange={(e) => setSecond(e.currentTarget.value)}
          />
        )}
        <p className="hv-account-meta">
          {setup
            ? "At least 8 characters. A few unrelated words works well."
            : "Forgot it? Reset encrypted sync on your account page, then choose a new one."}
        </p>
        <div className="hv-account-row">
          <button type="submit" className="hv-account-primary" disabled={!canSubmit}>
            {busy ? "Working…" : setup ? "Turn on encrypted sync" : "Unlock sync"}
          </button>
          {manage}
          {signOut}
        </div>
      </form>
    );
  } else if (view === "signed-in") {
    body = (
      <>
        <p>{`${appName} keeps ${syncs} in step with your other computers, end-to-end encrypted. ${staysLocal}`}</p>
        {extra}
        <div className="hv-account-row">
          <button type="button" className="hv-account-primary" disabled={busy} onClick={() => void run(() => onSyncNow?.())}>
            Sync now
          </button>
          {manage}
          {signOut}
        </div>
      </>
    );
  } else if (view === "waiting") {
    body = (
      <>
        <p>Finish signing in with your passkey in the browser window that just opened, then come back here.</p>
        <div className="hv-account-row">
          <button type="button" className="hv-account-secondary" onClick={() => client.cancel()}>
            Cancel
          </button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        <p>{`Optional and free. ${appName} works fully without an account. Signing in keeps ${syncs} in step with your other computers. ${staysLocal}`}</p>
        <p className="hv-account-meta">You sign in with a passkey (Touch ID, Windows Hello, or your phone). There is no password.</p>
        <div className="hv-account-row">
          <button type="button" className="hv-account-primary" disabled={busy} onClick={() => void run(() => client.signIn())}>
            Sign in with a passkey…
          </button>
          <button type="button" className="hv-account-secondary" onClick={onClose}>
            Not now
          </button>
        </div>
      </>
    );
  }

  const status = note ?? state.message;
  return (
    <div
      className="hv-account-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div ref={dialog} className="hv-account-panel" role="dialog" aria-modal="true" aria-labelledby="hv-account-title" tabIndex={-1}>
        <p className="hv-account-eyebrow">Halvora</p>
        <h2 id="hv-account-title">{state.status === "signed-in" ? `Signed in as ${state.displayName ?? ""}` : "Sign in to Halvora"}</h2>
        {body}
        <div role="status">{status ? <p className="hv-account-note">{status}</p> : null}</div>
        <button type="button" className="hv-account-close" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </div>
    </div>
  );
}

/** What the board tells the user the account does in this program. */
export const PAPERWICK_WORDING = {
  appName: "Paperwick",
  syncs: "your notes (text, checklists, tags, colours and ink)",
  staysLocal:
    "Everything is encrypted on this computer before it is sent. Window positions stay on each computer. Signed out, your notes never leave this computer.",
} as const;

/**
 * The panel as the board opens it, in this program's words. Without a sync
 * engine, "Sync now" refreshes the session and the vault state.
 */
export function BoardAccountPanel({ onSyncNow, ...props }: Pick<AccountPanelProps, "onClose" | "extra" | "onSyncNow">) {
  return <AccountPanel {...PAPERWICK_WORDING} {...props} onSyncNow={onSyncNow ?? (() => accountClient.syncNow())} />;
}

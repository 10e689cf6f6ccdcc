// The board's parts that wait until its cards are painted: the account (its
// client asks the keyring), the update check, and sync, whose engine is
// loaded only once the account is signed in. Each comes as a chunk of its
// own (vite.config.ts names them), which a note window never asks for.

import { useCallback, useEffect, useState } from "react";
import type { SyncInfo } from "../sync/engine";

type AccountParts = typeof import("../account") & typeof import("../account/AccountPanel");
type SyncParts = typeof import("../sync");
type UpdateParts = typeof import("../update/UpdatePrompt");

let account: Promise<AccountParts> | null = null;
let sync: Promise<SyncParts> | null = null;
let update: Promise<UpdateParts> | null = null;

/** A load that, should it fail, is tried again at the next ask. */
function once<T>(load: () => Promise<T>, keep: (p: Promise<T> | null) => void): Promise<T> {
  const p = load();
  keep(p);
  p.catch(() => keep(null));
  return p;
}
const loadAccount = () =>
  account ??
  once(
    () => Promise.all([import("../account"), import("../account/AccountPanel")]).then(([client, panel]) => ({ ...client, ...panel })),
    (p) => (account = p),
  );
const loadSync = () =>
  sync ??
  once(
    () => import("../sync"),
    (p) => (sync = p),
  );
const loadUpdate = () =>
  update ??
  once(
    () => import("../update/UpdatePrompt"),
    (p) => (update = p),
  );

export interface LaterParts {
  /** The account client and its panel, once loaded. */
  account: AccountParts | null;
  /** Sync's code, once the account has been signed in. */
  sync: SyncParts | null;
  /** The sync status; null until sync runs. */
  syncInfo: SyncInfo | null;
  /** Sync's status hook tells this its every change. */
  setSyncInfo: (info: SyncInfo) => void;
  update: UpdateParts | null;
  /** Loads the account's code now, for a panel asked for before the board settled. */
  wantAccount: () => void;
}

/**
 * Loads the later parts once `settled` (the board's list painted, or failed)
 * and starts the account; loads sync's code when the account is signed in.
 */
export function useLaterParts(settled: boolean): LaterParts {
  const [accountParts, setAccountParts] = useState<AccountParts | null>(null);
  const [syncParts, setSyncParts] = useState<SyncParts | null>(null);
  const [syncInfo, setSyncInfo] = useState<SyncInfo | null>(null);
  const [updateParts, setUpdateParts] = useState<UpdateParts | null>(null);

  const wantAccount = useCallback(() => {
    loadAccount().then(setAccountParts, (err: unknown) => console.error("The account's code could not be loaded:", err));
  }, []);

  useEffect(() => {
    if (!settled) return;
    let live = true;
    loadAccount().then(
      (parts) => {
        if (!live) return;
        setAccountParts(parts);
        void parts.startAccount();
      },
      (err: unknown) => console.error("The account's code could not be loaded:", err),
    );
    loadUpdate().then(
      (parts) => live && setUpdateParts(parts),
      () => {
        // Without it the program goes on as it is, as when offline.
      },
    );
    return () => {
      live = false;
    };
  }, [settled]);

  useEffect(() => {
    if (!accountParts || syncParts) return;
    const client = accountParts.accountClient;
    let live = true;
    const follow = () => {
      if (client.getState().status !== "signed-in") return;
      loadSync().then(
        (parts) => live && setSyncParts(parts),
        (err: unknown) => console.error("Sync's code could not be loaded:", err),
      );
    };
    const stop = client.subscribe(follow);
    follow();
    return () => {
      live = false;
      stop();
    };
  }, [accountParts, syncParts]);

  return { account: accountParts, sync: syncParts, syncInfo, setSyncInfo, update: updateParts, wantAccount };
}

/** Runs sync's status hook, which starts the engine with the board, and hands on what it says. */
export function SyncFollower({ sync, onInfo }: { sync: SyncParts; onInfo: (info: SyncInfo) => void }) {
  const info = sync.useSyncStatus();
  useEffect(() => onInfo(info), [info, onInfo]);
  return null;
}

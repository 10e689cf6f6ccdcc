// What the user sees of sync: the chip in the board's toolbar and the panel
// in the account panel's slot.

import { useEffect, useState } from "react";
import type { SyncInfo, SyncStatus } from "./engine";
import "./sync.css";

export const STATUS_LABELS: Readonly<Record<SyncStatus, string>> = Object.freeze({
  "signed-out": "",
  "needs-setup": "Finish sync setup",
  off: "Sync off",
  synced: "Synced",
  syncing: "Syncing…",
  offline: "Offline",
  error: "Sync problem",
});

/** Shown when there is no engine (outside the program). */
export const NO_SYNC: SyncInfo = Object.freeze({ status: "signed-out", enabled: true, pending: 0, tooLarge: 0 });

export const LIMITED_NOTICE =
  "The sync server only has room for a small set of notes right now (about 16 KB, no big ink). A server update will lift that.";

/**
 * Where the board's footer says the notes are kept. Once sync runs (signed
 * in, passphrase entered, switch on) they also go to the account, whether
 * or not the last attempt got through; otherwise they stay here.
 */
export function whereNotesLive(info: SyncInfo): string {
  switch (info.status) {
    case "syncing":
    case "synced":
    case "offline":
    case "error":
      return "saved on this computer · encrypted sync on";
    default:
      return "saved only on this computer";
  }
}

/** The compact status button in the board's toolbar; nothing while signed out. */
export function SyncChip({ info, onClick }: { info: SyncInfo; onClick: () => void }) {
  if (info.status === "signed-out") return null;
  const label = STATUS_LABELS[info.status];
  const waiting = info.pending > 0 && info.status !== "synced" && info.status !== "syncing";
  return (
    <button
      type="button"
      className={`sync-chip sync-${info.status}`}
      title={info.message ?? "Notes sync (end-to-end encrypted)"}
      aria-label={`Notes sync: ${label}`}
      onClick={onClick}
    >
      <span className="sync-dot" aria-hidden="true" />
      {label}
      {waiting ? ` · ${info.pending} waiting` : null}
    </button>
  );
}

function formatTime(ms: number): string {
  return new Date(ms).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

/** The engine operations the panel uses. */
export interface SyncSwitch {
  setEnabled(enabled: boolean): void;
}

/** The sync section of the account panel, with the on/off switch. */
export function SyncPanel({ engine, info }: { engine: SyncSwitch | null; info: SyncInfo }) {
  // Re-render every 30 s so that nothing shown goes stale while it is open.
  const [, setTick] = useState(0);
  useEffect(() => {
    const timer = window.setInterval(() => setTick((t) => t + 1), 30000);
    return () => window.clearInterval(timer);
  }, []);

  const label = STATUS_LABELS[info.status] || "Not signed in";
  let after = "";
  if (info.status === "synced" && info.lastSync !== undefined) after = `Last synced ${formatTime(info.lastSync)}.`;
  else if (info.status === "offline") after = "Your notes are saved here and will sync when you're back online.";
  else if (info.status === "off") after = "Your notes stay on this computer only.";

  return (
    <section className="sync-panel">
      <p>
        <b>Notes sync: {label}.</b>
        {after ? ` ${after}` : null}
      </p>
      {info.message && info.status !== "offline" ? <p className="hv-account-meta">{info.message}</p> : null}
      {info.mode === "limited" && info.status === "synced" ? <p className="hv-account-meta">{LIMITED_NOTICE}</p> : null}
      {info.tooLarge > 0 ? (
        <p className="hv-account-meta">
          {info.tooLarge} note{info.tooLarge === 1 ? " is" : "s are"} too large to sync and stay on this computer only.
        </p>
      ) : null}
      {info.pending > 0 && info.status !== "synced" ? (
        <p className="hv-account-meta">
          {info.pending} change{info.pending === 1 ? "" : "s"} waiting to sync.
        </p>
      ) : null}
      <label className="sync-toggle">
        <input type="checkbox" checked={info.enabled} onChange={(e) => engine?.setEnabled(e.currentTarget.checked)} />
        Sync my notes on this computer
      </label>
    </section>
  );
}

// The host's updater, as the board calls it. Only the board may: the host
// refuses these calls from note windows.
import { invoke, listen } from "../shell/bridge";

import type { DownloadEvent, UpdateOffer } from "../shell/contract";

export type { DownloadEvent } from "../shell/contract";
/** A newer version the update server offers. */
export type Update = UpdateOffer;

/** Resolves to the update on offer, or null when nothing newer is published. */
export function checkForUpdate(): Promise<Update | null> {
  return invoke("updater_check");
}

/**
 * Downloads the update, checks its signature and installs it, telling
 * `onEvent` about the download. Resolves once it is installed.
 */
export async function downloadAndInstall(update: Update, onEvent: (event: DownloadEvent, data: unknown) => void): Promise<void> {
  const stop = listen("updater-progress", (payload) => {
    if (payload && payload.rid === update.rid) onEvent(payload.event, payload.data);
  });
  try {
    await invoke("updater_download_and_install", { rid: update.rid });
  } finally {
    stop();
  }
}

/** Forgets the offer. */
export function closeUpdate(update: Update): Promise<null> {
  return invoke("updater_close", { rid: update.rid });
}

/** Ends the program and starts it again (the installed version). */
export function restartApp(): Promise<null> {
  return invoke("process_restart");
}

// The host's updater, as the board calls it. Only the board may: the host
// refuses these calls from note windows.
import { invoke, listen } from "../shell/bridge";

/** A newer version the update server offers. */
export interface Update {
  /** The handle the install and close calls use. */
  rid: number;
  version: string;
  /** The release notes; may be empty. */
  body?: string | null;
  date?: string | null;
  currentVersion: string;
}

export type DownloadEvent = "Started" | "Progress" | "Finished";

interface ProgressPayload {
  rid: number;
  event: DownloadEvent;
  data: unknown;
}

/** Resolves to the update on offer, or null when nothing newer is published. */
export function checkForUpdate(): Promise<Update | null> {
  return invoke<Update | null>("updater_check");
}

/**
 * Downloads the update, checks its signature and installs it, telling
 * `onEvent` about the download. Resolves once it is installed.
 */
export async function downloadAndInstall(
  update: Update,
  onEvent: (event: DownloadEvent, data: unknown) => void,
): Promise<void> {
  const stop = await listen<ProgressPayload>("updater-progress", (payload) => {
    if (payload && payload.rid === update.rid) onEvent(payload.event, payload.data);
  });
  try {
    await invoke<null>("updater_download_and_install", { rid: update.rid });
  } finally {
    stop();
  }
}

/** Forgets the offer. */
export function closeUpdate(update: Update): Promise<null> {
  return invoke<null>("updater_close", { rid: update.rid });
}

/** Ends the program and starts it again (the installed version). */
export function restartApp(): Promise<null> {
  return invoke<null>("process_restart");
}

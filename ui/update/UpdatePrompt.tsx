import { useEffect, useState } from "react";
import { Modal } from "../widgets/Modal";
import { hasHost } from "../shell/bridge";
import { updateErrorText } from "./errorText";
import { checkForUpdate, closeUpdate, downloadAndInstall, restartApp, type Update } from "./updater";
import "./update.css";

/** The version a copy from the package manager was last told of. */
export const ANNOUNCED_KEY = "paperwick.update.announced";

function announced(version: string): boolean {
  try {
    return window.localStorage.getItem(ANNOUNCED_KEY) === version;
  } catch {
    return false;
  }
}

function markAnnounced(version: string): void {
  try {
    window.localStorage.setItem(ANNOUNCED_KEY, version);
  } catch {
    // Without page storage it is told again at the next start.
  }
}

/**
 * Asks the host once, when the board starts, whether a newer version is
 * published, and offers to install it. A copy that the system's package
 * manager updates is told once per version that it exists. Without the host
 * it never shows.
 */
export function UpdatePrompt() {
  const [update, setUpdate] = useState<Update | null>(null);
  const [installing, setInstalling] = useState(false);
  const [status, setStatus] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!hasHost()) return;
    let live = true;
    checkForUpdate().then(
      (found) => {
        if (!live || !found) return;
        if (found.packageManager) {
          if (announced(found.version)) return;
          markAnnounced(found.version);
        }
        setUpdate(found);
      },
      () => {
        // Offline or no usable answer: the program goes on as it is.
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (!update) return null;

  const install = async () => {
    setInstalling(true);
    setError(null);
    try {
      await downloadAndInstall(update, (event) => {
        setStatus(event === "Finished" ? "Installing…" : "Downloading…");
      });
      setStatus("Restarting…");
      await restartApp();
    } catch (err) {
      setInstalling(false);
      setStatus(null);
      console.error("Update install failed:", err);
      setError(updateErrorText(err));
    }
  };

  const later = () => {
    setUpdate(null);
    closeUpdate(update).catch(() => {});
  };

  if (update.packageManager) {
    return (
      <Modal label="Update available" className="update-prompt">
        <h2>Update available</h2>
        <p>Paperwick {update.version} is available. Your system's package manager installs it.</p>
        {update.body ? <p className="muted update-notes">{update.body}</p> : null}
        <div className="modal-actions update-actions">
          <button type="button" className="btn btn-primary" onClick={later}>
            OK
          </button>
        </div>
      </Modal>
    );
  }

  return (
    <Modal label="Update available" className="update-prompt">
      <h2>Update available</h2>
      <p>Paperwick {update.version} is ready to install.</p>
      {update.body ? <p className="muted update-notes">{update.body}</p> : null}
      {status !== null && (
        <p className="update-status" role="status">
          {status}
        </p>
      )}
      {error !== null && (
        <p className="update-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions update-actions">
        <button type="button" className="btn btn-primary" disabled={installing} onClick={() => void install()}>
          {installing ? "Installing…" : "Install update"}
        </button>
        {!installing && (
          <button type="button" className="btn" onClick={later}>
            Later
          </button>
        )}
      </div>
    </Modal>
  );
}

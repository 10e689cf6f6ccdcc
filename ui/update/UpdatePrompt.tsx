import { useEffect, useState } from "react";
import { Modal } from "../widgets/Modal";
import { hasHost } from "../shell/bridge";
import { updateErrorText } from "./errorText";
import { checkForUpdate, closeUpdate, downloadAndInstall, restartApp, type Update } from "./updater";
import "./update.css";

/**
 * Asks the host once, when the board starts, whether a newer version is
 * published, and offers to install it. Without the host it never shows.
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
        if (live && found) setUpdate(found);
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

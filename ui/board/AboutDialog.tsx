import { useEffect, useState } from "react";
import { autostart, errorText, hasHost, openUrl } from "../shell/bridge";
import { VERSION } from "../shell/version";
import { Modal } from "../widgets/Modal";
import { QuickCaptureLine } from "./QuickCaptureLine";

export const WEBSITE: string = __PAPERWICK_WEBSITE__;
export { VERSION };
export const MAKER = "Emberleaf Works";
export const BRAND = "Halvora";
export const FAMILY = "Halvora Desk";
export const RIGHTS_YEAR = 2026;

/** The website's address as link text: without the scheme and a trailing slash. */
export function websiteLabel(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/\/$/, "");
}

/** Opens the maker's website in the system browser, or a new browser window without opener access. */
export async function openWebsite(url: string = WEBSITE): Promise<void> {
  const inBrowser = () => {
    window.open(url, "_blank", "noopener,noreferrer");
  };
  if (!hasHost()) return inBrowser();
  try {
    await openUrl(url);
  } catch {
    inBrowser();
  }
}

/**
 * The "Start Paperwick when I log in" checkbox. It shows what the host reports
 * and changes only when the host has written or removed the entry; a failure
 * is shown under it and the box keeps its state.
 */
export function StartAtLogin() {
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    autostart.enabled().then(
      (on) => live && setEnabled(on === true),
      (err: unknown) => {
        if (!live) return;
        setEnabled(false);
        setError(errorText(err));
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const change = async (next: boolean) => {
    setBusy(true);
    setError("");
    try {
      await autostart.set(next);
      setEnabled(next);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="about-autostart">
      <label>
        <input
          type="checkbox"
          checked={enabled === true}
          disabled={enabled === null || busy}
          onChange={(e) => void change(e.currentTarget.checked)}
        />{" "}
        Start Paperwick when I log in
      </label>
      {error && (
        <div className="about-autostart-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

export function AboutDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal label="About Paperwick" onClose={onClose} closeOnBackdrop closeOnEscape className="about">
      <img className="about-icon" src="./paperwick-icon.png" width={56} height={56} alt="" />
      <h2>Paperwick</h2>
      <p className="muted">Version {VERSION}</p>
      <p>Made by {MAKER}</p>
      <p className="muted">
        Part of the {FAMILY} family of {BRAND} apps
      </p>
      <p className="about-legal">
        © {RIGHTS_YEAR} {MAKER}. All rights reserved.
      </p>
      <p>
        <button type="button" className="link" onClick={() => void openWebsite()}>
          {websiteLabel(WEBSITE)}
        </button>
      </p>
      {hasHost() && <QuickCaptureLine />}
      {hasHost() && <StartAtLogin />}
      <div className="modal-actions">
        <button type="button" className="btn" data-autofocus onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}

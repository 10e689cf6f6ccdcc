import { hasHost, openUrl } from "../shell/bridge";
import { Modal } from "./Modal";

export const WEBSITE: string = __PAPERWICK_WEBSITE__;
export const VERSION: string = __PAPERWICK_VERSION__;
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

export function AboutDialog({ onClose }: { onClose: () => void }) {
  return (
    <Modal label="About Paperwick" onClose={onClose} closeOnBackdrop closeOnEscape className="about">
      <img className="about-icon" src="./paperwick-icon.png" width={56} height={56} alt="" />
      <h2>Paperwick</h2>
      <p className="muted">Version {VERSION}</p>
      <p>Made by {MAKER}</p>
      <p className="muted">Part of the {FAMILY} family of {BRAND} apps</p>
      <p className="about-legal">
        © {RIGHTS_YEAR} {MAKER}. All rights reserved.
      </p>
      <p>
        <button type="button" className="link" onClick={() => void openWebsite()}>
          {websiteLabel(WEBSITE)}
        </button>
      </p>
      <div className="modal-actions">
        <button type="button" className="btn" data-autofocus onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}

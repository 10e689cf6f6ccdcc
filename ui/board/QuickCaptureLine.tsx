import { useEffect, useState } from "react";
import { dialogs, errorText, quickCapture } from "../shell/bridge";
import type { QuickCaptureReach } from "../shell/contract";

export const EVERYWHERE_TEXT = "Ctrl+Shift+N makes a note from any application.";
export const OWN_WINDOWS_TEXT = "On this desktop Ctrl+Shift+N works only while a Paperwick window is active.";
export const GNOME_ADD_TEXT = "Add Ctrl+Shift+N to GNOME's keyboard shortcuts";
export const GNOME_ON_TEXT = "Ctrl+Shift+N makes a note from any application, through GNOME's keyboard shortcuts.";
export const GNOME_REMOVE_TEXT = "Remove it from GNOME's keyboard shortcuts";

/**
 * The About dialog's line on Ctrl+Shift+N: whether it reaches the program
 * from any application, and where it does not, the help to bind it in the
 * desktop's own keyboard settings (on GNOME a button that adds it there).
 */
export function QuickCaptureLine() {
  const [reach, setReach] = useState<QuickCaptureReach | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  useEffect(() => {
    let live = true;
    quickCapture.reach().then(
      (r) => live && setReach(r),
      (err: unknown) => live && setError(errorText(err)),
    );
    return () => {
      live = false;
    };
  }, []);
  if (!reach) {
    return error ? (
      <div className="about-capture" role="alert">
        {error}
      </div>
    ) : null;
  }

  const change = async (enabled: boolean) => {
    setError("");
    if (enabled) {
      const question = `Add a keyboard shortcut to GNOME's settings? Ctrl+Shift+N will run "${reach.command}" from any application.`;
      if (!(await dialogs.confirm(question, { title: "Paperwick" }).catch(() => false))) return;
    }
    setBusy(true);
    try {
      await quickCapture.setGnomeShortcut(enabled);
      setReach({ ...reach, gnome: enabled ? "on" : "off" });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  let body;
  if (reach.everywhere) {
    body = <p className="about-capture-line">{EVERYWHERE_TEXT}</p>;
  } else if (reach.gnome === "on") {
    body = (
      <>
        <p className="about-capture-line">{GNOME_ON_TEXT}</p>
        <button type="button" className="link" disabled={busy} onClick={() => void change(false)}>
          {GNOME_REMOVE_TEXT}
        </button>
      </>
    );
  } else {
    body = (
      <>
        <p className="about-capture-line">{OWN_WINDOWS_TEXT}</p>
        {reach.gnome === "off" ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void change(true)}>
            {GNOME_ADD_TEXT}
          </button>
        ) : (
          <p className="muted about-capture-command">
            To make notes from any application, bind Ctrl+Shift+N to this command in your desktop's keyboard settings:{" "}
            <code>{reach.command}</code>
          </p>
        )}
      </>
    );
  }
  return (
    <div className="about-capture">
      {body}
      {error && (
        <div className="about-capture-error" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}

// The board's notice for a note list that could not be read. The file is
// never rewritten while it cannot be read, so the notes in it are safe; the
// notice says so, names the file and the reason, and offers to read it again.

import { useEffect, useState } from "react";
import { notesFilePath } from "../storage";

export const LOAD_FAILURE_TITLE = "Your notes could not be read.";

/** "The file … could not be read: …" */
export function loadFailureText(path: string | null, reason: string): string {
  const file = path ?? "notes.json";
  return (
    `The file ${file} could not be read: ${reason}. ` +
    "Your notes are kept in it as they are, and Paperwick will not change it. " +
    "Repair or move that file, then choose Try again."
  );
}

export function LoadFailure({ reason, onRetry }: { reason: string; onRetry: () => void }) {
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    notesFilePath().then(
      (p) => {
        if (!gone) setPath(p);
      },
      () => {},
    );
    return () => {
      gone = true;
    };
  }, []);
  return (
    <div className="load-failure" role="alert">
      <p className="load-failure-title">{LOAD_FAILURE_TITLE}</p>
      <p className="load-failure-text">{loadFailureText(path, reason)}</p>
      <button type="button" className="btn" onClick={onRetry}>
        Try again
      </button>
    </div>
  );
}

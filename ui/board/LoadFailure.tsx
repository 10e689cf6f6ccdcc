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
  // Shown once the file's path is known (undefined until then), so the
  // notice does not change its words under the reader's eyes.
  const [path, setPath] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    const done = (p: string | null) => {
      if (!gone) setPath(p);
    };
    notesFilePath().then(done, () => done(null));
    return () => {
      gone = true;
    };
  }, []);
  if (path === undefined) return null;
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

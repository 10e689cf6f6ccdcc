import { useState } from "react";
import { Modal } from "../widgets/Modal";
import type { ComingSoon } from "./boardImports";
import type { ImportDialog } from "./queue";
import "./exchange.css";

const PREVIEW_TITLES = 8;

const plural = (n: number) => `${n} note${n === 1 ? "" : "s"}`;

/** "3 of these are already in your notes, so they will be added as new copies. …" */
export function renamedSentence(r: number): string {
  const one = r === 1;
  return (
    `${r} of these ${one ? "is" : "are"} already in your notes, so ${one ? "it" : "they"} ` +
    "will be added as new copies. Your existing notes are not changed."
  );
}

/** "Leave out the 3 notes that are already here, unchanged" */
export function unchangedLabel(unchanged: number, count: number): string {
  if (unchanged === count) {
    return unchanged === 1
      ? "Leave out this note: it is already here, unchanged"
      : `Leave out all ${unchanged} notes: they are already here, unchanged`;
  }
  return unchanged === 1
    ? "Leave out the note that is already here, unchanged"
    : `Leave out the ${unchanged} notes that are already here, unchanged`;
}

function Preview({
  dialog,
  onConfirm,
  onClose,
}: {
  dialog: Extract<ImportDialog, { kind: "preview" }>;
  onConfirm: (skipUnchanged: boolean) => void;
  onClose: () => void;
}) {
  const { name, importing, fresh } = dialog;
  // Notes already here unchanged (the same file imported again) are left out unless the user asks for copies.
  const [skip, setSkip] = useState(true);
  const unchanged = fresh ? dialog.plan.count - fresh.count : 0;
  const plan = fresh && skip ? fresh : dialog.plan;
  const heading = plan.count === 0 ? "These notes are already here" : `Import ${plural(plan.count)}?`;
  return (
    <Modal label={heading} onClose={onClose} closeOnBackdrop closeOnEscape className="import-preview">
      <h2>{heading}</h2>
      <p className="muted import-from">From {name}</p>
      <ul className="import-titles">
        {plan.titles.slice(0, PREVIEW_TITLES).map((title, i) => (
          <li key={i} title={title}>
            {title}
          </li>
        ))}
        {plan.count > PREVIEW_TITLES && <li className="muted">…and {plan.count - PREVIEW_TITLES} more</li>}
      </ul>
      {plan.renamedCount > 0 && <p className="muted import-renamed">{renamedSentence(plan.renamedCount)}</p>}
      {unchanged > 0 && (
        <label className="import-skip">
          <input type="checkbox" checked={skip} onChange={(e) => setSkip(e.currentTarget.checked)} />{" "}
          {unchangedLabel(unchanged, dialog.plan.count)}
        </label>
      )}
      {dialog.failure !== undefined && (
        <p className="import-failure" role="alert">
          {dialog.failure}
        </p>
      )}
      <div className="modal-actions import-actions">
        <button
          type="button"
          className="btn btn-primary"
          data-autofocus
          disabled={importing || plan.count === 0}
          onClick={() => onConfirm(fresh !== null && skip)}
        >
          Import
        </button>
        <button type="button" className="btn" disabled={importing} onClick={onClose}>
          Cancel
        </button>
      </div>
    </Modal>
  );
}

function ErrorBox({ dialog, onClose }: { dialog: Extract<ImportDialog, { kind: "error" }>; onClose: () => void }) {
  return (
    <Modal label="Can't import that file" role="alertdialog" onClose={onClose} closeOnBackdrop closeOnEscape>
      <h2>Can't import that file</h2>
      {dialog.name !== "" && <p className="muted import-file-name">{dialog.name}</p>}
      <p className="import-message">{dialog.message}</p>
      <div className="modal-actions">
        <button type="button" className="btn" data-autofocus onClick={onClose}>
          OK
        </button>
      </div>
    </Modal>
  );
}

const COMING_SOON_TEXT: Record<Exclude<ComingSoon, "none">, string> = {
  mac: "A later version of Paperwick will bring in your notes from the Stickies app on a Mac, so you can keep them all in one place.",
  windows:
    "A later version of Paperwick will bring in your notes from the Sticky Notes app on Windows, so you can keep them all in one place.",
};

function ComingSoonBox({ which, onClose }: { which: Exclude<ComingSoon, "none">; onClose: () => void }) {
  return (
    <Modal label="Import is coming soon" onClose={onClose} closeOnBackdrop closeOnEscape>
      <h2>Import is coming soon</h2>
      <p>{COMING_SOON_TEXT[which]}</p>
      <p className="muted">Your notes will be read on this computer only. Nothing is uploaded.</p>
      <div className="modal-actions">
        <button type="button" className="btn" data-autofocus onClick={onClose}>
          OK
        </button>
      </div>
    </Modal>
  );
}

/** The import dialogs and the coming-soon dialog, drawn from their state. */
export function ExchangeDialogsView({
  dialog,
  comingSoon,
  onConfirm,
  onClose,
  onCloseComingSoon,
}: {
  dialog: ImportDialog;
  comingSoon: ComingSoon;
  onConfirm: (skipUnchanged: boolean) => void;
  onClose: () => void;
  onCloseComingSoon: () => void;
}) {
  return (
    <>
      {dialog.kind === "preview" && <Preview key={dialog.seq} dialog={dialog} onConfirm={onConfirm} onClose={onClose} />}
      {dialog.kind === "error" && <ErrorBox key={dialog.seq} dialog={dialog} onClose={onClose} />}
      {comingSoon !== "none" && <ComingSoonBox which={comingSoon} onClose={onCloseComingSoon} />}
    </>
  );
}

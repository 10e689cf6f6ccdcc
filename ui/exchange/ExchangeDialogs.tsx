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

function Preview({
  dialog,
  onConfirm,
  onClose,
}: {
  dialog: Extract<ImportDialog, { kind: "preview" }>;
  onConfirm: () => void;
  onClose: () => void;
}) {
  const { plan, name, importing } = dialog;
  const heading = `Import ${plural(plan.count)}?`;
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
      {dialog.failure !== undefined && (
        <p className="import-failure" role="alert">
          {dialog.failure}
        </p>
      )}
      <div className="modal-actions import-actions">
        <button type="button" className="btn btn-primary" data-autofocus disabled={importing} onClick={onConfirm}>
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
  onConfirm: () => void;
  onClose: () => void;
  onCloseComingSoon: () => void;
}) {
  return (
    <>
      {dialog.kind === "preview" && (
        <Preview key={dialog.seq} dialog={dialog} onConfirm={onConfirm} onClose={onClose} />
      )}
      {dialog.kind === "error" && <ErrorBox key={dialog.seq} dialog={dialog} onClose={onClose} />}
      {comingSoon !== "none" && <ComingSoonBox which={comingSoon} onClose={onCloseComingSoon} />}
    </>
  );
}

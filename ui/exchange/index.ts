// Exchange files: the ".paperwick" codec and the export and import flows.

export {
  buildExchangeFile,
  checkImportedNote,
  ExchangeFileError,
  MAX_FILE_BYTES,
  MAX_INFLATED_BYTES,
  MAX_NOTES,
  planImport,
  readExchangeFile,
  type ExchangeFile,
  type ImportItem,
  type ImportPlan,
  type Manifest,
} from "./codec";
export {
  baseName,
  exportFileName,
  exportNotes,
  FILE_FILTER,
  pickExchangeFile,
  readImportPath,
  takePendingPaths,
  type ImportFile,
} from "./flow";
export { ImportQueue, type ImportDialog } from "./queue";
export { boardImports, type ComingSoon } from "./boardImports";
export { exportFromBoard, exportFromNoteWindow, readPaths, SAVE_FALLBACK } from "./actions";
export { ExchangeDialogsView } from "./ExchangeDialogs";

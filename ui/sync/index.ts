// End-to-end encrypted note sync: records, transports, the engine and what
// the user sees of it.

export * from "./records";
export * from "./transports";
export * from "./engine";
export { LIMITED_NOTICE, NO_SYNC, STATUS_LABELS, SyncChip, SyncPanel, whereNotesLive } from "./display";
export { sharedSyncEngine, useSyncStatus } from "./shared";

// The failures the account client gives its callers. Their messages are shown
// to the user as they stand; "Offline" and "cancelled" are markers the panel
// turns into its own text or into nothing.

/** The account service could not be reached. */
export class OfflineError extends Error {
  constructor() {
    super("Offline");
    this.name = "OfflineError";
  }
}

/** The service answered with an unsuccessful status. */
export class HttpError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
    this.name = "HttpError";
  }
}

/** The text of any failure, as the user sees it. */
export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

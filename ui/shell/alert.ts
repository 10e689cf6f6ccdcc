// A failure the user must see, in the platform's message box (the page's own
// alert without the host, or when the box cannot be shown).

import { dialogs, hasHost } from "./bridge";

export async function showError(message: string): Promise<void> {
  if (hasHost()) {
    try {
      await dialogs.message(message, { kind: "error" });
      return;
    } catch {
      // Fall back to the web view's own alert.
    }
  }
  window.alert(message);
}

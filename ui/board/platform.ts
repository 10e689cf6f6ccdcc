// Platform details the board shows: the quick-capture shortcut's label and
// which modifier the board's own shortcuts use.

/** True on a Mac (or an iPhone or iPad): the platform name, else the user-agent text. */
export function isMac(nav: Pick<Navigator, "platform" | "userAgent"> = navigator): boolean {
  const name = nav.platform || nav.userAgent || "";
  return /Mac|iPhone|iPad/.test(name);
}

/** The label of the global quick-capture shortcut, as shown to the user. */
export function shortcutLabel(mac: boolean = isMac()): string {
  return mac ? "⌘⇧N" : "Ctrl+Shift+N";
}

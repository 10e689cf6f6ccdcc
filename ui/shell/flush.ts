// Saving before the program ends. When it is told to end (a signal, or the
// session ending), the host calls `__PAPERWICK_HOST__.flush()` in every page
// and waits, for a short time at most, for the promise it returns. Each part
// of the page that holds unsaved work registers what saves it.

type Flusher = () => Promise<void>;

const flushers = new Set<Flusher>();

function install(): void {
  const marker = window.__PAPERWICK_HOST__ as ({ flush?: () => Promise<void> } & object) | undefined;
  if (!marker || typeof marker.flush === "function") return;
  marker.flush = flushAll;
}

/** Registers `fn` to run before the program ends; returns the function that unregisters it. */
export function onFlush(fn: Flusher): () => void {
  if (typeof window !== "undefined") install();
  flushers.add(fn);
  return () => {
    flushers.delete(fn);
  };
}

/** Runs every registered flusher and waits for all of them (what the host calls). */
export async function flushAll(): Promise<void> {
  await Promise.allSettled([...flushers].map((f) => f()));
}

// One reload at a time. A request made while a reload is on its way (an
// import sends one notice per batch, every save elsewhere sends one) is
// answered by a single further reload once that one is done, shared by every
// request made meanwhile: it reads after all of them, which is all any of
// them needs.

/**
 * Wraps `run` so that at most one runs at a time and requests made during a
 * run share one more run after it. The promise a request gets settles with
 * the first run that started after the request.
 */
export function coalesce(run: () => Promise<void>): () => Promise<void> {
  let current: Promise<void> | null = null;
  let next: Promise<void> | null = null;
  const start = (): Promise<void> => {
    let p: Promise<void>;
    try {
      p = run();
    } catch (err) {
      p = Promise.reject(err);
    }
    const running = p.finally(() => {
      if (current === running) current = null;
    });
    current = running;
    return running;
  };
  const request = (): Promise<void> => {
    if (current === null) return start();
    if (next === null) {
      const again = () => {
        next = null;
        return request();
      };
      next = current.then(again, again);
    }
    return next;
  };
  return request;
}

// Remembered results of pure string functions, bounded in entries and in
// characters so that a long session never grows without limit.

const all: Memo[] = [];

function cost(key: string, value: string): number {
  return value === key ? key.length : key.length + value.length;
}

/** A bounded memo: the oldest entry goes first once a limit is reached. */
export class Memo {
  private readonly map = new Map<string, string>();
  private chars = 0;

  /**
   * `maxChars` counts keys and values in UTF-16 code units; a value that is
   * its key (the same string) counts once.
   */
  constructor(
    private readonly maxEntries: number,
    private readonly maxChars: number,
  ) {
    all.push(this);
  }

  get size(): number {
    return this.map.size;
  }

  get(key: string): string | undefined {
    return this.map.get(key);
  }

  /** Remembers `value` for `key`; an entry too large for its share is not kept. */
  set(key: string, value: string): void {
    const size = cost(key, value);
    if (size > this.maxChars / 8) return; // one huge note must not flush everything
    const old = this.map.get(key);
    if (old !== undefined) {
      this.map.delete(key);
      this.chars -= cost(key, old);
    }
    this.map.set(key, value);
    this.chars += size;
    if (this.map.size <= this.maxEntries && this.chars <= this.maxChars) return;
    for (const [k, v] of this.map) {
      if (this.map.size <= this.maxEntries && this.chars <= this.maxChars) break;
      this.map.delete(k);
      this.chars -= cost(k, v);
    }
  }

  clear(): void {
    this.map.clear();
    this.chars = 0;
  }
}

/** Forgets everything every memo holds (for tests and benchmarks). */
export function clearMemos(): void {
  for (const memo of all) memo.clear();
}

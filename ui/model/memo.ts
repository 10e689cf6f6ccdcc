// Remembered results of pure string functions, bounded in entries and in
// characters so that a long session never grows without limit.

const all: Memo[] = [];

/** A bounded memo: the oldest entry goes first once a limit is reached. */
export class Memo {
  private readonly map = new Map<string, string>();
  private chars = 0;

  /** `maxChars` counts keys and values, in UTF-16 code units. */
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
    const size = key.length + value.length;
    if (size > this.maxChars / 8) return; // one huge note must not flush everything
    const old = this.map.get(key);
    if (old !== undefined) {
      this.map.delete(key);
      this.chars -= key.length + old.length;
    }
    this.map.set(key, value);
    this.chars += size;
    for (const [k, v] of this.map) {
      if (this.map.size <= this.maxEntries && this.chars <= this.maxChars) break;
      this.map.delete(k);
      this.chars -= k.length + v.length;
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

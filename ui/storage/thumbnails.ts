// The ink thumbnails of the board's cards, fetched for the cards in view.
// The board's list leaves them out (they make up nearly all of a big store's
// list); a card marked `inked` asks for its own once it is drawn. The asks of
// one turn of the page go to the host together, in calls of at most
// MAX_THUMBNAILS_BY_ID ids, and the answers are kept for a while, each for
// the version of the note it was asked for (its id and updatedAt: the program
// stamps every change of a note), so a card drawn again, or read again by a
// whole new listing, does not ask again.

import { invoke } from "../shell/bridge";
import type { CardNote } from "./cards";

/** The most ids one call asks for. */
export const MAX_THUMBNAILS_BY_ID = 1000;
/** How many notes' thumbnails are kept, the least recently asked for going first. */
export const KEPT_THUMBNAILS = 3000;

/** The host's answer for these ids: an object of thumbnail texts by id (checked here). */
export type FetchThumbnails = (ids: string[]) => Promise<unknown>;

/** One card version's ask, joined by every ask for that version until it is answered. */
interface Ask {
  id: string;
  at: number;
  sent: boolean;
  promise: Promise<string>;
  resolve: (text: string) => void;
  reject: (err: unknown) => void;
}

const versionKey = (id: string, at: number) => `${at}\u0000${id}`;

export class ThumbnailLoader {
  /** Thumbnail text by note id ("": none), with the updatedAt it was asked for; oldest first. */
  private readonly kept = new Map<string, { at: number; text: string }>();
  /** Asks not answered yet, by id and version. */
  private readonly asks = new Map<string, Ask>();
  private scheduled = false;
  /** Cards whose thumbnail has been drawn (see shown), and who waits for that. */
  private readonly drawn = new WeakSet<CardNote>();
  private readonly drawWaiters = new WeakMap<CardNote, (() => void)[]>();

  constructor(
    private readonly fetch: FetchThumbnails = (ids) => invoke("get_thumbnails", { ids }),
    private readonly later: (fn: () => void) => void = (fn) => setTimeout(fn, 0),
    private readonly limit = KEPT_THUMBNAILS,
  ) {}

  /** The card's thumbnail text as kept for its version ("" when it has none), or undefined. */
  keptText(card: CardNote): string | undefined {
    const kept = this.kept.get(card.id);
    return kept !== undefined && kept.at === card.updatedAt ? kept.text : undefined;
  }

  /**
   * The card's thumbnail text, "" when the host has none for it. Asked for
   * together with every other card asked for in this turn of the page.
   * Rejects when the call failed; nothing asks again by itself.
   */
  load(card: CardNote): Promise<string> {
    const { id, updatedAt: at } = card;
    const kept = this.kept.get(id);
    if (kept !== undefined && kept.at === at) {
      // Used again: the last to go.
      this.kept.delete(id);
      this.kept.set(id, kept);
      return Promise.resolve(kept.text);
    }
    const key = versionKey(id, at);
    const asked = this.asks.get(key);
    if (asked) return asked.promise;
    let resolve!: (text: string) => void;
    let reject!: (err: unknown) => void;
    const promise = new Promise<string>((ok, fail) => {
      resolve = ok;
      reject = fail;
    });
    this.asks.set(key, { id, at, sent: false, promise, resolve, reject });
    if (!this.scheduled) {
      this.scheduled = true;
      this.later(() => this.flush());
    }
    return promise;
  }

  /** Asks for these cards' thumbnails now (those not kept already), without waiting for the turn to end. */
  prefetch(cards: readonly CardNote[]): void {
    for (const card of cards) if (card.inked) void this.load(card).catch(() => {});
    this.flush();
  }

  /** Sends every ask not sent yet. */
  flush(): void {
    this.scheduled = false;
    const waiting = [...this.asks.values()].filter((a) => !a.sent);
    const byId = new Map<string, Ask[]>();
    for (const ask of waiting) {
      ask.sent = true;
      const same = byId.get(ask.id);
      if (same) same.push(ask);
      else byId.set(ask.id, [ask]);
    }
    const ids = [...byId.keys()];
    for (let from = 0; from < ids.length; from += MAX_THUMBNAILS_BY_ID) {
      const part = ids.slice(from, from + MAX_THUMBNAILS_BY_ID);
      const asks = part.flatMap((id) => byId.get(id)!);
      let answer: Promise<unknown>;
      try {
        answer = this.fetch(part);
      } catch (err) {
        answer = Promise.reject(err);
      }
      answer.then(
        (value) => this.answered(asks, value),
        (err: unknown) => this.failed(asks, err),
      );
    }
  }

  private answered(asks: Ask[], value: unknown): void {
    if (value === null || typeof value !== "object" || Array.isArray(value)) {
      this.failed(asks, new Error("The ink thumbnails could not be read."));
      return;
    }
    const texts = value as Record<string, unknown>;
    for (const ask of asks) {
      // Only the ids asked for are read; anything else in the answer is not.
      const text = Object.prototype.hasOwnProperty.call(texts, ask.id) ? texts[ask.id] : undefined;
      const found = typeof text === "string" ? text : "";
      const key = versionKey(ask.id, ask.at);
      // An ask forgotten meanwhile (see forget) answers its own cards but is not kept.
      if (this.asks.get(key) === ask) {
        this.asks.delete(key);
        this.keep(ask.id, ask.at, found);
      }
      ask.resolve(found);
    }
  }

  private failed(asks: Ask[], err: unknown): void {
    for (const ask of asks) {
      const key = versionKey(ask.id, ask.at);
      if (this.asks.get(key) === ask) this.asks.delete(key);
      ask.reject(err);
    }
  }

  private keep(id: string, at: number, text: string): void {
    this.kept.delete(id);
    this.kept.set(id, { at, text });
    while (this.kept.size > this.limit) {
      const oldest = this.kept.keys().next().value as string;
      this.kept.delete(oldest);
    }
  }

  /**
   * Drops what is kept for these notes, and lets the asks already sent for
   * them answer only the cards that made them: the notes changed, and the
   * next ask gets the thumbnail of what they are now.
   */
  forget(ids: Iterable<string>): void {
    const named = new Set(ids);
    if (named.size === 0) return;
    for (const id of named) this.kept.delete(id);
    for (const [key, ask] of this.asks) if (ask.sent && named.has(ask.id)) this.asks.delete(key);
  }

  /** Called by a card once it has drawn its fetched thumbnail. */
  shown(card: CardNote): void {
    if (this.drawn.has(card)) return;
    this.drawn.add(card);
    const waiters = this.drawWaiters.get(card);
    this.drawWaiters.delete(card);
    for (const done of waiters ?? []) done();
  }

  /**
   * Settles once every one of these cards that fetches a thumbnail has drawn
   * it, or has none, or its call failed.
   */
  async whenShown(cards: readonly CardNote[]): Promise<void> {
    await Promise.all(
      cards
        .filter((card) => card.inked && card.ink === undefined)
        .map(async (card) => {
          let text: string;
          try {
            text = await this.load(card);
          } catch {
            return;
          }
          if (text === "" || this.drawn.has(card)) return;
          await new Promise<void>((done) => {
            const waiters = this.drawWaiters.get(card);
            if (waiters) waiters.push(done);
            else this.drawWaiters.set(card, [done]);
          });
        }),
    );
  }
}

/** The page's one loader. */
export const thumbnails = new ThumbnailLoader();

// A long board inside the program: the first screenful of cards is made and
// shown before the rest of the list, and the board still ends up with every
// note, and with every change notified meanwhile.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness, type HostAnswers, type OpenedPage } from "./harness";
import { note, type RawNote } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const COUNT = 3000;
/** Card i of the long list: newest first in board order, every tenth with the tag "tens", the last alone with "last". */
function longList(): RawNote[] {
  return Array.from({ length: COUNT }, (_, i) =>
    note(`m${i}`, {
      html: `Card ${i}`,
      updatedAt: 10_000_000 - i,
      tags: i === COUNT - 1 ? ["last"] : i % 10 === 0 ? ["tens"] : [],
    }),
  );
}

async function board(answers: HostAnswers, initScripts: string[] = []): Promise<OpenedPage> {
  const p = await h.open({ host: { get_layout: {}, monitors_available: [], ...answers }, initScripts });
  await p.page.waitForSelector(".board-footer");
  return p;
}

const titles = (p: OpenedPage) => p.page.locator(".card .card-title").allTextContents();
const footer = (p: OpenedPage) => p.page.locator(".board-footer").textContent();

describe("a long board inside the program", () => {
  it("ends with the whole list: counted, tagged, reachable by scrolling and by search", async () => {
    const p = await board({ list_notes: longList() });
    const { page } = p;
    await expect.poll(() => titles(p).then((t) => t[0])).toBe("Card 0");
    await expect.poll(() => footer(p)).toMatch(/^3000 notes · /);
    // The chip of a tag that only the last note carries.
    await expect.poll(() => page.locator(".chip", { hasText: "#last" }).count()).toBe(1);
    const grid = page.locator(".grid-scroll");
    await expect
      .poll(async () => {
        await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
        return page.locator('[data-note-id="m2999"]').isVisible();
      })
      .toBe(true);
    await page.locator("#search").fill("card 2998");
    await expect.poll(() => titles(p)).toEqual(["Card 2998"]);
    await page.locator("#search").fill("");
    await page.locator(".chip", { hasText: "#last" }).click();
    await expect.poll(() => titles(p)).toEqual(["Card 2999"]);
    // Export offered the whole list only once it was in.
    expect(await page.getByRole("button", { name: "Export ▾" }).isEnabled()).toBe(true);
    expect(p.callsTo("list_cards")).toHaveLength(1);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("follows a change notified before the board listened, and one notified while the list was made", async () => {
    // The store as the host read it for the first list, and as it is after two saves.
    const read = longList();
    const now = read.map((n) =>
      n.id === "m1" ? { ...n, html: "Card 1 changed early" } : n.id === "m2" ? { ...n, html: "Card 2 changed later" } : n,
    );
    const p = await board(
      {
        list_notes: now,
        list_cards: read.map((n) => ({ note: n, ink: null })),
      },
      [
        // The first save's notice comes just after the page asked for the
        // list, before the board's view is up.
        `(() => {
          const fetch0 = window.fetch;
          window.fetch = function (input, init) {
            const answer = fetch0.call(this, input, init);
            if (String(input).includes("/ipc/list_cards") && !window.__noticed) {
              window.__noticed = true;
              window.__PAPERWICK_HOST__.deliver("notes-changed", "other");
              window.__PAPERWICK_HOST__.deliver("notes-changed-ids", { source: "other", ids: ["m1"] });
            }
            return answer;
          };
        })();`,
        // The second one as soon as the first cards are on screen.
        `new MutationObserver((_, observer) => {
          if (!document.querySelector(".card")) return;
          observer.disconnect();
          window.__PAPERWICK_HOST__.deliver("notes-changed", "other");
          window.__PAPERWICK_HOST__.deliver("notes-changed-ids", { source: "other", ids: ["m2"] });
        }).observe(document, { childList: true, subtree: true });`,
      ],
    );
    await expect
      .poll(() => titles(p).then((t) => t.slice(0, 4)))
      .toEqual(["Card 0", "Card 1 changed early", "Card 2 changed later", "Card 3"]);
    expect(p.callsTo("list_cards")).toHaveLength(1);
    expect(
      p
        .callsTo("get_cards")
        .flatMap((c) => c.args.ids as string[])
        .sort(),
    ).toEqual(["m1", "m2"]);
    expect(await footer(p)).toMatch(/^3000 notes · /);
    await p.close();
  });
});

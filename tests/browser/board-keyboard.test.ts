// The board by keyboard and by name: the card grid and the tag chips are one
// tab stop each, arrows move inside them, Enter opens a card and Delete asks
// to delete it, after which the focus goes on to the next card.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type HostAnswers, type OpenedPage } from "./harness";
import { dozen, many, type RawNote } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

/** The board on a fake host whose store is `list`, deletions included. */
async function board(list: RawNote[], answers: HostAnswers = {}): Promise<OpenedPage> {
  const p = await h.open({
    host: {
      list_notes: () => list,
      delete_note: (args: Record<string, unknown>) => {
        list = list.filter((n) => n.id !== args.id);
        return null;
      },
      get_layout: {},
      ...answers,
    },
  });
  await p.page.locator(".card").first().waitFor();
  return p;
}

/** What has the focus: its accessible name as the page gives it. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return "(nothing)";
    return el.getAttribute("aria-label") ?? el.textContent ?? el.tagName;
  });
const titles = (page: Page) => page.locator(".card .card-title").allTextContents();

describe("the board by keyboard", () => {
  it("is one tab stop for the chips and one for the grid, each moved by the arrow keys and remembered", async () => {
    const p = await board(dozen());
    const { page } = p;
    const order = await titles(page);
    expect(order).toHaveLength(12);

    // Tab from the search field to the end of the page.
    await page.locator("#search").focus();
    const stops: string[] = [];
    for (let i = 0; i < 14; i++) {
      await page.keyboard.press("Tab");
      const now = await focused(page);
      if (now === "(nothing)" || stops.includes(now)) break;
      stops.push(now);
    }
    expect(stops).toEqual([
      "+ New note",
      "Export ▾",
      "Import ▾",
      "Account",
      "About",
      "All",
      order[0],
      `Open note “${order[0]}”`,
      `Delete note “${order[0]}”`,
    ]);

    // Four columns at this width: 12 cards in three rows.
    await page.locator(".card").first().focus();
    const moves: Array<[string, number]> = [
      ["ArrowRight", 1],
      ["ArrowDown", 5],
      ["ArrowDown", 9],
      ["ArrowDown", 9],
      ["ArrowLeft", 8],
      ["ArrowUp", 4],
      ["End", 11],
      ["ArrowRight", 11],
      ["Home", 0],
      ["ArrowLeft", 0],
      ["ArrowUp", 0],
      ["ArrowDown", 4],
      ["ArrowRight", 5],
    ];
    const seen: Array<[string, string | undefined]> = [];
    for (const [key] of moves) {
      await page.keyboard.press(key);
      seen.push([key, await focused(page)]);
    }
    expect(seen).toEqual(moves.map(([key, at]) => [key, order[at]]));
    // Only the card moved to is a tab stop; leaving and coming back finds it.
    expect(await page.locator('.card[tabindex="0"]').count()).toBe(1);
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toBe("All");
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe(order[5]);

    // The chips: arrows move, Enter selects, the chip last focused is the stop.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toBe("#another-long-tag");
    await page.keyboard.press("End");
    expect(await focused(page)).toBe("#work");
    await page.keyboard.press("ArrowRight");
    expect(await focused(page)).toBe("All");
    await page.keyboard.press("ArrowLeft");
    await page.keyboard.press("Enter");
    expect(await page.locator(".chip.on").textContent()).toBe("#work");
    expect(await titles(page)).toEqual(["Standup notes", "Meeting with design"]);
    await page.keyboard.press("Tab");
    expect(await focused(page)).toBe("Standup notes");
    await page.keyboard.press("Shift+Tab");
    expect(await focused(page)).toBe("#work");
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("opens the focused card with Enter; Delete asks, and after a delete the focus goes to the next card", async () => {
    let answer = false;
    const p = await board(dozen(), { dialog_confirm: () => answer });
    const { page } = p;
    const order = await titles(page);
    const ids = await page.locator(".card").evaluateAll((cards) => cards.map((c) => (c as HTMLElement).dataset.noteId));

    await page.locator(".card").first().focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("Enter");
    expect((await p.waitForCall("open_note_window")).args.id).toBe(ids[1]);

    await page.keyboard.press("Delete");
    expect((await p.waitForCall("dialog_confirm")).args).toEqual({
      message: "Delete this note? This can't be undone.",
      title: "Paperwick",
      kind: "warning",
      okLabel: "Delete",
    });
    // Declined: nothing deleted, the focus stays.
    await page.waitForTimeout(200);
    expect(p.callsTo("delete_note")).toEqual([]);
    expect(await focused(page)).toBe(order[1]);

    answer = true;
    await page.keyboard.press("Delete");
    await p.waitForCall("delete_note");
    expect(p.callsTo("delete_note")[0]?.args).toEqual({ id: ids[1] });
    await expect.poll(() => titles(page)).toEqual([order[0], ...order.slice(2)]);
    await expect.poll(() => focused(page)).toBe(order[2]);

    // The last card's delete goes back to the card before it; so does its Delete button.
    await page.keyboard.press("End");
    await page
      .locator(`[data-note-id="${ids[11]}"]`)
      .getByRole("button", { name: `Delete note “${order[11]}”` })
      .click();
    await expect.poll(() => titles(page)).toEqual([order[0], ...order.slice(2, 11)]);
    await expect.poll(() => focused(page)).toBe(order[10]);
    await p.close();
  });

  it("reaches a card far down a long board, whose row is not in the page yet", async () => {
    const p = await board(many(400));
    const { page } = p;
    await page.locator(".card").first().focus();
    expect(await page.locator('.card[data-note-id="g1"]').count()).toBe(0);
    await page.keyboard.press("End");
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLElement).dataset.noteId)).toBe("g1");
    await page.keyboard.press("Home");
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLElement).dataset.noteId)).toBe("g388");
    await p.close();
  });
});

// Details a user sees: the colour button's tooltip, the formatting buttons
// showing the selection's formats, the room for a collapsed note's title and
// for a card's tags.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness";
import { note } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function noteWindow(fields: Parameters<typeof note>[1]) {
  const p = await h.open({
    query: "?note=n1",
    viewport: { width: 320, height: 340 },
    host: { list_notes: [note("n1", fields)], window_inner_size: { width: 320, height: 340 }, window_scale_factor: 1 },
  });
  await p.page.locator(".note-bar").waitFor();
  return p;
}

describe("note window", () => {
  it("the colour button has no tooltip over the swatches it opened", async () => {
    const p = await noteWindow({ html: "x" });
    const button = p.page.getByRole("button", { name: "Colour" });
    expect(await button.getAttribute("title")).toBe("Colour");
    await button.click();
    // No tooltip: the attribute is gone or empty (an empty title shows none).
    expect(await button.getAttribute("title")).toBeFalsy();
    await button.click();
    expect(await button.getAttribute("title")).toBe("Colour");
    await p.close();
  });

  it("B, I and U show the formats of the selection", async () => {
    const p = await noteWindow({ html: "plain <b>bold</b> <i>slanted</i>" });
    const { page } = p;
    const pressed = () =>
      page.locator(".note-toolbar button[aria-pressed='true']").evaluateAll((els) => els.map((e) => e.getAttribute("title")));
    const caretIn = (text: string) =>
      page.evaluate((t) => {
        const editor = document.querySelector(".note-editor")!;
        const walker = document.createTreeWalker(editor, NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          if (n.nodeValue?.includes(t)) {
            (editor as HTMLElement).focus();
            window.getSelection()!.collapse(n, 2);
            return;
          }
        }
      }, text);
    await caretIn("bold");
    await expect.poll(pressed).toEqual(["Bold"]);
    await caretIn("slanted");
    await expect.poll(pressed).toEqual(["Italic"]);
    await caretIn("plain");
    await expect.poll(pressed).toEqual([]);
    // A command at the caret alone shows at once.
    await page.getByRole("button", { name: "Underline" }).click();
    await expect.poll(pressed).toEqual(["Underline"]);
    expect(await page.locator(".note-toolbar .active").count()).toBe(1);
    // Outside the editor nothing shows as active.
    await page.locator(".note-tags").focus();
    await expect.poll(pressed).toEqual([]);
    await p.close();
  });

  it("a collapsed note's title has the bar's width but for the buttons a collapsed note uses", async () => {
    const p = await noteWindow({ html: "Call the plumber about the kitchen sink", collapsed: true });
    const { page } = p;
    expect(await page.locator(".note-title").textContent()).toBe("Call the plumber about the kitchen sink");
    expect(await page.locator(".note-bar button").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).toEqual([
      "Keep on top",
      "Show the board (all notes)",
      "Expand",
      "Delete note",
      "Close (the note is kept)",
    ]);
    // Five 26 px buttons, their gaps, the bar's padding and the frame: the rest is the title's.
    const width = await page.locator(".note-title").evaluate((el) => el.getBoundingClientRect().width);
    expect(width).toBeGreaterThanOrEqual(320 - 2 - 6 - 5 * 26 - 5 * 2 - 1);
    expect(await page.locator(".note-title").getAttribute("title")).toBe("Call the plumber about the kitchen sink");
    await p.close();
  });
});

describe("board", () => {
  it("gives a card's tags the card's whole width, on their own line above the buttons", async () => {
    const tags = ["groceries", "weekend", "household", "errands"];
    const p = await h.open({
      viewport: { width: 520, height: 600 },
      storage: { "paperwick.notes": JSON.stringify([note("a", { html: "Tagged", tags }), note("b", { html: "Bare" })]) },
    });
    const { page } = p;
    await page.locator(".card").nth(1).waitFor();
    const [tagWidth, cardWidth] = await page
      .locator('[data-note-id="a"]')
      .evaluate((card) => [card.querySelector(".card-tags")!.getBoundingClientRect().width, card.clientWidth - 24]);
    expect(tagWidth).toBeGreaterThanOrEqual(cardWidth - 1);
    // A card without tags has no empty line for them.
    expect(await page.locator('[data-note-id="b"] .card-tags').count()).toBe(0);
    await p.close();
  });
});

// Accessibility of the board and the note window in Chromium: axe-core finds
// nothing serious on any of the seven note colours, and the placeholders,
// which axe does not measure, are held to the same contrast.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness } from "./harness";
import { note } from "./board-fixtures";
import { graveFindings } from "./axe";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const COLORS = ["sun", "peach", "rose", "mint", "sky", "lilac", "slate"] as const;

const items = [
  { id: "c1", text: "Milk", done: true },
  { id: "c2", text: "Bread", done: false },
  { id: "c3", text: "", done: false },
];

/**
 * The contrast of each placeholder shown in the page, as "selector: ratio":
 * its colour faded by its own opacity and its element's and their ancestors',
 * on the first opaque background behind it.
 */
function placeholderContrast(page: Page, selectors: Record<string, "::placeholder" | "::before">) {
  return page.evaluate((wanted) => {
    const rgba = (css: string) => {
      const m = /rgba?\(([^)]+)\)/.exec(css);
      const [r = 0, g = 0, b = 0, a = 1] = (m?.[1] ?? "0,0,0,0").split(/[ ,/]+/).map(Number);
      return { rgb: [r, g, b], a };
    };
    const lum = (rgb: number[]) => {
      const [r, g, b] = rgb.map((c) => {
        const v = c / 255;
        return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r! + 0.7152 * g! + 0.0722 * b!;
    };
    const out: Record<string, number> = {};
    for (const [selector, pseudo] of Object.entries(wanted)) {
      for (const el of document.querySelectorAll(selector)) {
        const own = getComputedStyle(el, pseudo);
        const fg = rgba(own.color);
        let alpha = fg.a * Number(own.opacity);
        let bg: number[] | null = null;
        for (let at: Element | null = el; at; at = at.parentElement) {
          const style = getComputedStyle(at);
          alpha *= Number(style.opacity);
          const back = rgba(style.backgroundColor);
          if (bg === null && back.a === 1) bg = back.rgb;
        }
        const under = bg ?? [255, 255, 255];
        const seen = fg.rgb.map((c, i) => c * alpha + under[i]! * (1 - alpha));
        const [hi, lo] = [lum(seen), lum(under)].sort((a, b) => b - a);
        out[selector] = Math.round(((hi! + 0.05) / (lo! + 0.05)) * 100) / 100;
      }
    }
    return out;
  }, selectors);
}

/** The placeholders below 4.5:1, as "selector ratio:1"; also fails when fewer than `count` were measured. */
function lowContrast(ratios: Record<string, number>, count: number): string[] {
  const low = Object.entries(ratios)
    .filter(([, ratio]) => ratio < 4.5)
    .map(([where, ratio]) => `${where} ${ratio}:1`);
  return Object.keys(ratios).length < count ? [...low, `only ${Object.keys(ratios).join(", ")} measured`] : low;
}

describe("axe-core finds nothing serious", () => {
  it("on a board with a card of every colour, and on the empty board", async () => {
    const notes = COLORS.map((color, i) =>
      note("n-" + color, {
        html: `<div>Groceries ${color}</div><div>for the weekend</div>`,
        checklist: items.slice(0, 2),
        tags: ["home", "shopping"],
        color,
        pinned: i === 0,
      }),
    );
    const p = await h.open({ storage: { "paperwick.notes": JSON.stringify(notes) } });
    await p.page.locator(".card").nth(6).waitFor();
    expect(await graveFindings(p.page)).toEqual([]);
    expect(lowContrast(await placeholderContrast(p.page, { "#search": "::placeholder" }), 1)).toEqual([]);
    await p.close();

    const empty = await h.open({});
    await empty.page.locator(".grid-message").waitFor();
    expect(await graveFindings(empty.page)).toEqual([]);
    await empty.close();
  });

  it.each(COLORS)("on a %s note with its checklist and colour row, and with the pen's options", async (color) => {
    const stored = note("n1", { checklist: items, color });
    const p = await h.open({ query: "?note=n1", viewport: { width: 320, height: 420 }, host: { list_notes: [stored] } });
    const { page } = p;
    await page.getByRole("textbox", { name: "Note text" }).waitFor();
    await page.getByRole("button", { name: "Colour" }).click();
    expect(await graveFindings(page)).toEqual([]);

    const ratios = await placeholderContrast(page, {
      ".note-editor.empty": "::before",
      "#hv-c3": "::placeholder",
      ".note-tags": "::placeholder",
    });
    expect(lowContrast(ratios, 3)).toEqual([]);

    // The ink layer lies over the text while the pen is on.
    await page.getByRole("button", { name: /^Pen/ }).click();
    await page.locator(".ink-options").waitFor();
    expect(await graveFindings(page)).toEqual([]);
    await p.close();
  });
});

describe("names in the note window", () => {
  it.each([
    ["sun", "black"],
    ["slate", "white"],
  ])(
    "on a %s note: the current colour, the ink colours by colour (the first as it shows) and the checklist by item",
    async (color, first) => {
      const stored = note("n1", { checklist: items, color });
      const p = await h.open({ query: "?note=n1", viewport: { width: 320, height: 420 }, host: { list_notes: [stored] } });
      const { page } = p;
      await page.getByRole("textbox", { name: "Note text" }).waitFor();
      const names = (selector: string) => page.locator(selector).evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")));

      await page.getByRole("button", { name: "Colour" }).click();
      const label = color === "sun" ? "Sunny" : "Night";
      expect((await names(".color-row button")).filter((n) => n?.includes("current"))).toEqual([`${label} (current)`]);

      await page.getByRole("button", { name: /^Pen/ }).click();
      expect(await names(".ink-color")).toEqual([`Ink colour ${first} (current)`, "Ink colour red", "Ink colour blue", "Ink colour green"]);
      await page.getByRole("button", { name: "Ink colour blue" }).click();
      expect(await names(".ink-color")).toEqual([`Ink colour ${first}`, "Ink colour red", "Ink colour blue (current)", "Ink colour green"]);

      expect(await names(".note-checklist input, .note-checklist button")).toEqual([
        "Done: item “Milk”",
        "Checklist item 1",
        "Remove item “Milk”",
        "Done: item “Bread”",
        "Checklist item 2",
        "Remove item “Bread”",
        "Done: item 3",
        "Checklist item 3",
        "Remove item 3",
      ]);
      await p.close();
    },
  );
});

// The board in an ordinary browser page: notes in localStorage, note windows
// as browser windows.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type OpenedPage } from "./harness";
import { dozen, note, type RawNote } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

async function board(notes: RawNote[] | null): Promise<OpenedPage> {
  const p = await h.open(notes ? { storage: { "paperwick.notes": JSON.stringify(notes) } } : {});
  await p.page.waitForSelector(".board-footer");
  return p;
}

const titles = (page: Page) => page.locator(".card .card-title").allTextContents();
const footer = (page: Page) => page.locator(".board-footer").textContent();
const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem("paperwick.notes") ?? "[]") as RawNote[]);

describe("board without the host", () => {
  it("shows the empty board: message, no tag row, Export disabled, plural footer", async () => {
    const p = await board(null);
    const { page } = p;
    expect(await page.evaluate(() => [document.documentElement.dataset.view, document.title])).toEqual(["board", "Paperwick"]);
    expect(await page.locator(".grid-message p").allTextContents()).toEqual([
      "No notes yet.",
      "Click + New note, or press Ctrl+Shift+N from any app to jot something down.",
    ]);
    expect(await page.locator(".grid-message b").textContent()).toBe("+ New note");
    expect(await page.locator(".grid-message kbd").textContent()).toBe("Ctrl+Shift+N");
    expect(await page.locator(".tag-row").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Export ▾" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Import ▾" }).isDisabled()).toBe(false);
    expect(await footer(page)).toBe("0 notes · saved only on this computer · quick capture Ctrl+Shift+N");
    expect(await page.getByRole("button", { name: "+ New note" }).getAttribute("title")).toBe(
      "New note (quick capture from anywhere: Ctrl+Shift+N)",
    );
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("counts one note in the singular", async () => {
    const p = await board([note("a", { html: "Solo" })]);
    expect(await footer(p.page)).toMatch(/^1 note · /);
    await p.close();
  });

  it("lists cards pinned first, then newest, with previews, checklist summary and tags", async () => {
    const p = await board(dozen());
    const { page } = p;
    expect(await titles(page)).toEqual([
      "Standup notes",
      "Meeting with design",
      "Trip packing",
      "Birthday gift for Ada",
      "Groceries",
      "Night shift ideas",
      "Call the plumber",
      "Books to read",
      "“Simplicity is prerequisite for reliability.”",
      "A very long title line that goes on and on to show how the c",
      "Empty note",
      "Handwritten note",
    ]);
    expect(await footer(page)).toMatch(/^12 notes · /);
    expect(await page.locator(".tag-row button").allTextContents()).toEqual([
      "All",
      "#a-rather-long-tag-name",
      "#another-long-tag",
      "#home",
      "#ideas",
      "#more",
      "#reading",
      "#shopping",
      "#sketch",
      "#travel",
      "#work",
    ]);

    const groceries = page.locator('[data-note-id="n-groceries"]');
    expect(await groceries.locator(".card-preview").textContent()).toBe("for the weekend, and something for Sunday brunch");
    expect(await groceries.locator("li").allTextContents()).toEqual(["☑ Milk", "☐ Bread", "☑ Eggs", "☐ Tomatoes"]);
    expect(await groceries.locator("li.done").count()).toBe(2);
    expect(await groceries.locator(".card-checklist-sum").textContent()).toBe("2/6 done");
    expect(await groceries.locator(".card-tags").textContent()).toBe("#home #shopping");
    expect(await groceries.locator(".card-pin").count()).toBe(0);

    const standup = page.locator('[data-note-id="n-standup"]');
    expect(await standup.locator(".card-pin").getAttribute("title")).toBe("Kept on top");
    expect(await standup.locator(".card-preview").textContent()).toBe("Ship the release notes Review the layout fix");
    // A one-line note has no preview; a note without a checklist has no summary.
    const call = page.locator('[data-note-id="n-call"]');
    expect(await call.locator(".card-preview, .card-checklist").count()).toBe(0);
    expect(await page.locator('[data-note-id="n-call"] button[title="Delete note"]').textContent()).toBe("Delete");

    const look = (id: string) =>
      page.locator(`[data-note-id="${id}"]`).evaluate((el) => {
        const s = getComputedStyle(el);
        const title = getComputedStyle(el.querySelector(".card-title")!);
        return [el.classList.contains("card-dark"), s.backgroundColor, s.borderTopColor, title.color];
      });
    expect(await look("n-night")).toEqual([true, "rgb(43, 52, 70)", "rgb(70, 82, 107)", "rgb(238, 241, 247)"]);
    expect(await look("n-call")).toEqual([false, "rgb(255, 217, 184)", "rgb(245, 173, 115)", "rgb(28, 36, 51)"]);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("filters by search text and tag chips, keeping the tag row when nothing matches", async () => {
    const p = await board(dozen());
    const { page } = p;
    const search = page.locator("#search");
    const cases: Array<[string, string[]]> = [
      ["milk bread", ["Groceries"]],
      ["MEETING", ["Meeting with design"]],
      ["#work", ["Standup notes", "Meeting with design"]],
      ["#wor", []],
      ["   ", (await titles(page)).slice()],
    ];
    for (const [text, want] of cases) {
      await search.fill(text);
      expect(await titles(page), text).toEqual(want);
    }
    await search.fill("zebra");
    expect(await page.locator(".grid-message").textContent()).toBe("No notes match that search.");
    expect(await page.locator(".tag-row").count()).toBe(1);
    expect(await footer(page)).toMatch(/^12 notes · /);

    await search.fill("");
    const chip = (name: string) => page.locator(".tag-row button", { hasText: new RegExp(`^${name}$`) });
    await chip("#home").click();
    expect(await titles(page)).toEqual(["Birthday gift for Ada", "Groceries"]);
    expect(await page.locator(".chip.on").textContent()).toBe("#home");
    await search.fill("ada");
    expect(await titles(page)).toEqual(["Birthday gift for Ada"]);
    await search.fill("");
    await chip("#home").click();
    expect(await page.locator(".chip.on").textContent()).toBe("All");
    expect(await titles(page)).toHaveLength(12);
    await chip("#travel").click();
    await chip("All").click();
    expect(await titles(page)).toHaveLength(12);
    await p.close();
  });

  it("keeps a selected tag that no note carries any more, with the row and All to release it", async () => {
    const p = await board([note("a", { html: "Only tagged", tags: ["solo"] }), note("b", { html: "Plain" })]);
    const { page } = p;
    await page.locator(".chip", { hasText: "#solo" }).click();
    expect(await titles(page)).toEqual(["Only tagged"]);
    page.once("dialog", (d) => void d.accept());
    await page.locator('[data-note-id="a"]').getByRole("button", { name: "Open" }).waitFor();
    await page.locator('[data-note-id="a"] button[title="Delete note"]').click();
    await page.locator(".grid-message").waitFor();
    expect(await page.locator(".grid-message").textContent()).toBe("No notes match that search.");
    expect(await page.locator(".tag-row button").allTextContents()).toEqual(["All"]);
    expect(await page.locator(".chip.on").count()).toBe(0);
    await page.locator(".chip", { hasText: "All" }).click();
    expect(await titles(page)).toEqual(["Plain"]);
    expect(await page.locator(".tag-row").count()).toBe(0);
    await p.close();
  });

  it("deletes only after confirmation, with the platform's question", async () => {
    const p = await board([note("a", { html: "Keep me" }), note("b", { html: "Drop me" })]);
    const { page } = p;
    const asked: string[] = [];
    const answerNext = (yes: boolean) =>
      page.once("dialog", (d) => {
        asked.push(`${d.type()}: ${d.message()}`);
        void (yes ? d.accept() : d.dismiss());
      });
    answerNext(false);
    await page.locator('[data-note-id="b"] button[title="Delete note"]').click();
    await expect.poll(() => asked.length).toBe(1);
    expect(await titles(page)).toEqual(["Keep me", "Drop me"]);
    answerNext(true);
    await page.locator('[data-note-id="b"] button[title="Delete note"]').click();
    await expect.poll(() => titles(page)).toEqual(["Keep me"]);
    expect(asked).toEqual(["confirm: Delete this note? This can't be undone.", "confirm: Delete this note? This can't be undone."]);
    expect((await stored(page)).map((n) => n.id)).toEqual(["a"]);
    await p.close();
  });

  it("makes a note with the button and with Ctrl+N, stores it and opens its window", async () => {
    const p = await board(null);
    const { page, context } = p;
    const popup = context.waitForEvent("page");
    await page.getByRole("button", { name: "+ New note" }).click();
    const win = await popup;
    const saved = await stored(page);
    expect(saved).toHaveLength(1);
    const id = saved[0]!.id;
    expect(id).toMatch(/^n[0-9a-z]+$/);
    expect(new URL(win.url()).search).toBe(`?note=${id}`);
    await win.waitForFunction(() => document.documentElement.dataset.view !== undefined);
    expect(await win.evaluate(() => [window.name, document.documentElement.dataset.view])).toEqual([`note-${id}`, "note"]);
    await expect.poll(() => titles(page)).toEqual(["Empty note"]);
    expect(await footer(page)).toMatch(/^1 note · /);

    const second = context.waitForEvent("page");
    await page.locator("body").click();
    await page.keyboard.press("Control+n");
    await second;
    await expect.poll(async () => (await stored(page)).length).toBe(2);
    await expect.poll(() => titles(page)).toEqual(["Empty note", "Empty note"]);

    await page.keyboard.press("Control+f");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("search");
    await p.close();
  });

  it("opens a note by its button and by double-click into the same named window", async () => {
    const p = await board([note("n 1&2", { html: "Odd id" })]);
    const { page, context } = p;
    const first = context.waitForEvent("page");
    await page.getByRole("button", { name: "Open" }).click();
    const win = await first;
    expect(new URL(win.url()).search).toBe("?note=n%201%262");
    expect(await win.evaluate(() => window.name)).toBe("note-n 1&2");
    // The same name reuses the window; once it is closed, a double-click opens it again.
    await page.bringToFront();
    await page.locator(".card-title").dblclick();
    await page.waitForTimeout(300);
    expect(context.pages()).toHaveLength(2);
    await win.close();
    const again = context.waitForEvent("page");
    await page.locator(".card").dblclick({ position: { x: 100, y: 80 } });
    expect(new URL((await again).url()).search).toBe("?note=n%201%262");
    await p.close();
  });

  it("follows changes made in another page of the same origin", async () => {
    const p = await board([note("a", { html: "First" })]);
    const other = await p.context.newPage();
    await other.goto(h.baseUrl + "__blank");
    await other.evaluate(
      (n) => {
        const list = JSON.parse(localStorage.getItem("paperwick.notes") ?? "[]");
        list.push(n);
        localStorage.setItem("paperwick.notes", JSON.stringify(list));
      },
      note("b", { html: "Second", updatedAt: Date.UTC(2030, 0, 1) }),
    );
    await expect.poll(() => titles(p.page)).toEqual(["Second", "First"]);
    await p.close();
  });

  it("opens one menu at a time, under its button, and closes it by its button or by leaving it", async () => {
    const p = await board([note("a", { html: "x" })]);
    const { page } = p;
    const exp = page.getByRole("button", { name: "Export ▾" });
    const imp = page.getByRole("button", { name: "Import ▾" });
    const menus = page.locator(".menu");
    await exp.click();
    expect(await menus.count()).toBe(1);
    const box = (await menus.first().boundingBox())!;
    const button = (await exp.boundingBox())!;
    expect(Math.round(box.y - (button.y + button.height))).toBe(4);
    expect(Math.round(box.x + box.width)).toBe(Math.round(button.x + button.width));
    // Opening the other closes this one.
    await imp.click();
    expect([await exp.getAttribute("aria-expanded"), await imp.getAttribute("aria-expanded")]).toEqual(["false", "true"]);
    expect(await menus.count()).toBe(1);
    await imp.click();
    expect(await imp.getAttribute("aria-expanded")).toBe("false");
    // Leaving the open menu with the pointer closes it.
    await exp.click();
    const menu = (await menus.first().boundingBox())!;
    await page.mouse.move(menu.x + 20, menu.y + 5);
    await page.mouse.move(menu.x + 20, menu.y + 300);
    expect(await exp.getAttribute("aria-expanded")).toBe("false");
    expect(await menus.count()).toBe(0);
    // The other menu closes before the next frame: the two are never painted together.
    const shownTogether = await page.evaluate(async () => {
      const [exportButton, importButton] = ["Export ▾", "Import ▾"].map((name) =>
        [...document.querySelectorAll("button")].find((b) => b.textContent === name)!,
      );
      exportButton!.click();
      await new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 100)));
      importButton!.click();
      await new Promise((ok) => setTimeout(ok, 0));
      return document.querySelectorAll(".menu").length;
    });
    expect(shownTogether).toBe(1);
    await p.close();
  });

  it("shows the About dialog and closes it by Close, Escape and the backdrop, not by a click inside", async () => {
    const p = await board(null);
    const { page, context } = p;
    const about = page.getByRole("dialog", { name: "About Paperwick" });
    const closers: Array<() => Promise<void>> = [
      () => page.getByRole("button", { name: "Close" }).click(),
      () => page.keyboard.press("Escape"),
      () => page.mouse.click(10, 10),
    ];
    for (const close of closers) {
      await page.getByRole("button", { name: "About" }).click();
      await about.waitFor();
      await about.locator("h2").click();
      expect(await about.isVisible()).toBe(true);
      await close();
      await about.waitFor({ state: "detached" });
    }
    await page.getByRole("button", { name: "About" }).click();
    const lines = await about.locator("h2, p").allTextContents();
    expect(lines.slice(0, 2)).toEqual(["Paperwick", "Version 0.1.4"]);
    expect(lines.join("\n")).toMatch(/© \d{4} /);
    // Starting at login needs the program: no checkbox in a plain browser.
    expect(await about.locator("input[type=checkbox]").count()).toBe(0);
    await context.route("https://paperwick.example/**", (r) => r.fulfill({ body: "<title>site</title>" }));
    const popup = context.waitForEvent("page");
    await about.locator("button.link").click();
    const site = await popup;
    expect(site.url()).toMatch(/^https:\/\/paperwick\.example\/?$/);
    expect(await site.evaluate(() => window.opener)).toBeNull();
    await p.close();
  });
});

describe("a long board", () => {
  it("scrolls through every card and filters from anywhere in the list", async () => {
    const notes = Array.from({ length: 400 }, (_, i) =>
      note(`m${i}`, { html: `Card ${i}`, updatedAt: 1_000_000 - i, tags: [i % 2 ? "odd" : "even"] }),
    );
    const p = await board(notes);
    const { page } = p;
    const grid = page.locator(".grid-scroll");
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await expect.poll(() => page.locator('[data-note-id="m399"]').isVisible()).toBe(true);
    // Halfway down, the cards there are in order.
    await grid.evaluate((el) => (el.scrollTop = el.scrollHeight / 2 - el.clientHeight / 2));
    await page.waitForTimeout(100);
    const middle = (await titles(page)).map((t) => Number(t.replace("Card ", "")));
    expect(middle.length).toBeGreaterThan(0);
    expect(middle).toEqual(middle.map((_, i) => middle[0]! + i));
    expect(middle[0]).toBeGreaterThan(100);
    await page.locator("#search").fill("39");
    await expect
      .poll(() => titles(page))
      .toEqual([39, 139, 239, 339, 390, 391, 392, 393, 394, 395, 396, 397, 398, 399].map((i) => `Card ${i}`));
    expect(await footer(page)).toMatch(/^400 notes · /);
    await p.close();
  });
});

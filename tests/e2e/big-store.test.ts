// Large stores in the real program: the board comes up with its cards from a
// store of thousands of notes, ink-heavy or not, its search answers, and the
// program's end takes every process it started with it.
import { rmSync } from "node:fs";
import { afterEach, describe, expect, test } from "vitest";
import { launchApp, processAlive, tempDir, waitFor, type App } from "./harness";
import { descendants, inkNotes, textNotes, writeStore } from "./stores";

let app: App | undefined;
let home = "";
afterEach(async () => {
  await app?.stop();
  app = undefined;
  if (home) rmSync(home, { recursive: true, force: true });
  home = "";
});

const cards = (a: App) => a.execute<number>("return document.querySelectorAll('.card').length;");

async function search(a: App, text: string): Promise<void> {
  await a.execute(
    `const input = document.getElementById("search");
     Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, arguments[0]);
     input.dispatchEvent(new Event("input", { bubbles: true }));`,
    text,
  );
}

describe("big stores", () => {
  test.each([
    {
      what: "5000 ink-heavy notes",
      // 50 different drawings: the store is as big, and quicker to write.
      notes: () => inkNotes(5000, 50),
      count: 5000,
      query: "Sketch 4321 ",
      title: "Sketch 4321 for the weekend",
      ink: true,
    },
    {
      what: "20,000 text notes",
      notes: () => textNotes(20000),
      count: 20000,
      query: "Note 12345 ",
      title: "Note 12345 about garden",
      ink: false,
    },
  ])(
    "$what: the board shows cards, searches, and the end leaves no process",
    async ({ notes, count, query, title, ink }) => {
      home = tempDir();
      writeStore(home, notes());
      app = await launchApp({ dataHome: home });
      await waitFor(async () => (await cards(app!)) > 0, 60000, "cards");
      expect(await app.execute<string>("return document.querySelector('.board-footer').textContent;")).toMatch(
        new RegExp(`^${count} notes`),
      );
      expect((await app.execute<number>("return document.querySelectorAll('.card canvas.ink-thumbnail').length;")) > 0).toBe(ink);
      // The thumbnails come after the cards, and are drawn.
      if (ink) {
        await waitFor(
          () =>
            app!.execute<boolean>(
              `return [...document.querySelectorAll(".card canvas.ink-thumbnail")].some((c) => {
               const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
               for (let i = 3; i < d.length; i += 4) if (d[i] > 0) return true;
               return false;
             });`,
            ),
          30000,
          "an ink thumbnail drawn",
        );
      }

      await search(app, query);
      await waitFor(async () => (await cards(app!)) === 1, 10000, "one card");
      expect(await app.execute<string>("return document.querySelector('.card .card-title').textContent;")).toBe(title);
      await search(app, "");
      await waitFor(async () => (await cards(app!)) > 1, 10000, "every card back");

      const started = descendants(app.pid);
      expect(started.length).toBeGreaterThan(0);
      await app.stop();
      app = undefined;
      await waitFor(() => started.every((pid) => !processAlive(pid)), 10000, "the program's processes to end").catch(() => {});
      expect(started.filter((pid) => processAlive(pid))).toEqual([]);
    },
    180000,
  );
});

// The board's Export and Import menus, and exporting, with and without the host.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { readFile } from "node:fs/promises";
import { unzipSync } from "fflate";
import { hostError, startHarness, type Harness, type HostAnswers, type OpenedPage } from "./harness";
import { note, type RawNote } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const T = Date.UTC(2026, 2, 1);
const NOTES: RawNote[] = [
  note("w1", { html: "Plan the sprint", tags: ["work"], updatedAt: T + 3 }),
  note("h1", { html: "Buy milk", tags: ["home"], updatedAt: T + 2 }),
  note("w2", { html: "Review a/b: c*d?", tags: ["work"], updatedAt: T + 1 }),
];

function unpack(bytes: Uint8Array) {
  const files = unzipSync(bytes);
  const dec = new TextDecoder();
  return {
    names: Object.keys(files),
    manifest: JSON.parse(dec.decode(files["manifest.json"])) as Record<string, unknown>,
    ids: (JSON.parse(dec.decode(files["notes.json"])) as { notes: RawNote[] }).notes.map((n) => n.id),
  };
}

async function hostBoard(answers: HostAnswers = {}): Promise<OpenedPage> {
  const p = await h.open({ host: { list_notes: NOTES, get_layout: {}, monitors_available: [], ...answers } });
  await p.page.waitForSelector(".card");
  // Once its cards are painted the board starts the account and the update
  // check; they are done before a test counts what it asks of the host.
  await p.waitForCall("hv_account_get_secret");
  await p.waitForCall("updater_check");
  return p;
}

async function browserBoard(notes: RawNote[] = NOTES): Promise<OpenedPage> {
  const p = await h.open({ storage: { "paperwick.notes": JSON.stringify(notes) } });
  await p.page.waitForSelector(".board-footer");
  return p;
}

const menu = (p: OpenedPage, name: "Export" | "Import") => p.page.getByRole("menu", { name });
const openMenu = async (p: OpenedPage, name: "Export" | "Import") => {
  await p.page.getByRole("button", { name: `${name} ▾` }).click();
  return menu(p, name);
};
const toast = (p: OpenedPage) => p.page.locator(".toast");

describe("Export menu", () => {
  it("labels and enables its items by what the board shows", async () => {
    const p = await browserBoard();
    const m = await openMenu(p, "Export");
    const items = m.getByRole("menuitem");
    await expect.poll(() => items.allTextContents()).toEqual(["All notes (3)…", "Notes shown now (same as all)"]);
    expect(await items.nth(1).isDisabled()).toBe(true);

    // A search that matches every note is no filter either.
    await p.page.locator("#search").fill("e");
    await expect.poll(() => items.nth(1).textContent()).toBe("Notes shown now (same as all)");
    expect(await items.nth(1).isDisabled()).toBe(true);

    await p.page.locator("#search").fill("milk");
    await expect.poll(() => items.nth(1).textContent()).toBe("Notes shown now (1)…");
    expect(await items.nth(1).isDisabled()).toBe(false);

    // Nothing shown: still labelled with the count, but disabled.
    await p.page.locator("#search").fill("nothing like this");
    await expect.poll(() => items.nth(1).textContent()).toBe("Notes shown now (0)…");
    expect(await items.nth(1).isDisabled()).toBe(true);
    await p.close();
  });

  it("is disabled without notes", async () => {
    const p = await browserBoard([]);
    expect(await p.page.getByRole("button", { name: "Export ▾" }).isDisabled()).toBe(true);
    await p.close();
  });

  it("downloads the notes shown under a tag as Paperwick #tag, in board order, without the host", async () => {
    const p = await browserBoard();
    await p.page.getByRole("button", { name: "#work" }).click();
    const m = await openMenu(p, "Export");
    const [download] = await Promise.all([
      p.page.waitForEvent("download"),
      m.getByRole("menuitem", { name: "Notes shown now (2)…" }).click(),
    ]);
    expect(download.suggestedFilename()).toBe("Paperwick #work.paperwick");
    const file = unpack(new Uint8Array(await readFile((await download.path())!)));
    expect(file.names).toEqual(["manifest.json", "notes.json"]);
    expect(file.manifest).toMatchObject({ format: "paperwick", kind: "board", noteCount: 2, title: "#work" });
    expect(file.ids).toEqual(["w1", "w2"]);
    await expect.poll(() => toast(p).textContent()).toBe("Saved 2 notes.");
    // The menu closed when the item was chosen.
    expect(await menu(p, "Export").count()).toBe(0);
    await p.close();
  });

  it("names a filtered export without a tag Paperwick selection, with no title", async () => {
    const p = await browserBoard();
    await p.page.locator("#search").fill("milk");
    const m = await openMenu(p, "Export");
    const [download] = await Promise.all([p.page.waitForEvent("download"), m.getByRole("menuitem").nth(1).click()]);
    expect(download.suggestedFilename()).toBe("Paperwick selection.paperwick");
    const file = unpack(new Uint8Array(await readFile((await download.path())!)));
    expect(file.manifest).toMatchObject({ kind: "note", noteCount: 1 });
    expect("title" in file.manifest).toBe(false);
    await expect.poll(() => toast(p).textContent()).toBe("Saved 1 note.");
    await p.close();
  });

  it.each([
    ["/home/me/Notes.PAPERWICK", "/home/me/Notes.PAPERWICK"],
    ["/home/me/Notes", "/home/me/Notes.paperwick"],
    ["/home/me/Ünï café.paperwick", "/home/me/Ünï café.paperwick"],
  ])("with the host, saves all notes to the chosen %s as %s", async (chosen, written) => {
    const p = await hostBoard({ dialog_save: chosen });
    await (await openMenu(p, "Export")).getByRole("menuitem", { name: "All notes (3)…" }).click();
    const write = await p.waitForCall("write_file_bytes");
    expect(p.callsTo("dialog_save")[0]!.args).toEqual({
      defaultPath: "Paperwick notes.paperwick",
      filters: [{ name: "Paperwick notes", extensions: ["paperwick"] }],
    });
    expect(write.headers["x-path"]).toBe(encodeURIComponent(written));
    const file = unpack(write.bytes!);
    expect(file.ids).toEqual(["w1", "h1", "w2"]);
    expect("title" in file.manifest).toBe(false);
    await expect.poll(() => toast(p).textContent()).toBe("Saved 3 notes.");
    await p.close();
  });

  it("with the host, exports the notes whole although the board holds ink only as thumbnails", async () => {
    const stroke = {
      color: "#1d2433",
      size: 4,
      points: [
        [10, 10, 0.5],
        [60, 30, 0.5],
      ],
    };
    const inked = [{ ...NOTES[0]!, strokes: [stroke] }, NOTES[1]!, NOTES[2]!];
    const p = await hostBoard({ list_notes: inked, dialog_save: "/home/me/Ink.paperwick" });
    await (await openMenu(p, "Export")).getByRole("menuitem", { name: "All notes (3)…" }).click();
    const write = await p.waitForCall("write_file_bytes");
    const files = unzipSync(write.bytes!);
    const stored = JSON.parse(new TextDecoder().decode(files["notes.json"])) as { notes: RawNote[] };
    expect(stored.notes.map((n) => [n.id, n.strokes])).toEqual([
      ["w1", [stroke]],
      ["h1", []],
      ["w2", []],
    ]);
    await p.close();
  });

  it("with the host, stays silent when the save dialog is cancelled and reports a failed write", async () => {
    const p = await hostBoard({ dialog_save: null });
    await (await openMenu(p, "Export")).getByRole("menuitem", { name: "All notes (3)…" }).click();
    await p.waitForCall("dialog_save");
    await p.page.waitForTimeout(300);
    expect(p.callsTo("write_file_bytes")).toHaveLength(0);
    expect(await toast(p).count()).toBe(0);

    p.answer("dialog_save", "/read-only/x.paperwick");
    p.answer("write_file_bytes", hostError("Could not write /read-only/x.paperwick: Permission denied (os error 13)"));
    await (await openMenu(p, "Export")).getByRole("menuitem", { name: "All notes (3)…" }).click();
    await expect.poll(() => toast(p).textContent()).toBe("Could not save the file.");
    await p.close();
  });
});

describe("Import menu", () => {
  it.each([
    [
      "From Mac Stickies…",
      "A later version of Paperwick will bring in your notes from the Stickies app on a Mac, so you can keep them all in one place.",
    ],
    [
      "From Windows Sticky Notes…",
      "A later version of Paperwick will bring in your notes from the Sticky Notes app on Windows, so you can keep them all in one place.",
    ],
  ])("%s only announces that import is coming", async (item, text) => {
    const p = await hostBoard();
    const before = p.calls.length;
    const m = await openMenu(p, "Import");
    expect(await m.getByRole("menuitem").allTextContents()).toEqual([
      "From a Paperwick file…",
      "From Mac Stickies…",
      "From Windows Sticky Notes…",
    ]);
    await m.getByRole("menuitem", { name: item }).click();
    const dialog = p.page.getByRole("dialog", { name: "Import is coming soon" });
    await dialog.waitFor();
    expect(await dialog.locator("p").allTextContents()).toEqual([
      text,
      "Your notes will be read on this computer only. Nothing is uploaded.",
    ]);
    // Nothing was read or asked of the host.
    expect(p.calls.slice(before).map((c) => c.name)).toEqual([]);
    await dialog.getByRole("button", { name: "OK" }).click();
    await dialog.waitFor({ state: "detached" });

    // The backdrop closes it too.
    await (await openMenu(p, "Import")).getByRole("menuitem", { name: item }).click();
    await p.page.mouse.click(5, 300);
    await dialog.waitFor({ state: "detached" });
    await p.close();
  });
});

// Importing exchange files on the board: handed-over paths, the Import menu,
// the preview and error dialogs and the one-at-a-time queue.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildExchangeFile } from "../../ui/exchange/codec";
import type { Note } from "../../ui/model";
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
const titled = (id: string, title: string) => note(id, { html: title, updatedAt: T }) as Note;
const exchange = (...notes: Note[]) => buildExchangeFile(notes);

// Twelve notes, three of which ("s1", "s2", "s3") are stored already.
const STORED: RawNote[] = [note("s1", { html: "Stored one" }), note("s2", { html: "Stored two" }), note("s3", { html: "Stored three" })];
const TWELVE = exchange(...Array.from({ length: 12 }, (_, i) => titled(i < 3 ? `s${i + 1}` : `t${i}`, `Imported title ${i + 1}`)));
const ONE = exchange(titled("s1", "Just one"));

async function hostBoard(answers: HostAnswers): Promise<OpenedPage> {
  let stored = [...STORED];
  const p = await h.open({
    host: {
      list_notes: () => stored,
      save_note: (args) => {
        stored = [...stored.filter((n) => n.id !== (args.note as RawNote).id), args.note as RawNote];
        return null;
      },
      save_notes: (args) => {
        for (const n of args.notes as RawNote[]) stored = [...stored.filter((s) => s.id !== n.id), n];
        return null;
      },
      get_layout: {},
      monitors_available: [],
      ...answers,
    },
  });
  await p.page.waitForSelector(".board-footer");
  return p;
}

const dialog = (p: OpenedPage) => p.page.locator(".modal");
const heading = (p: OpenedPage) => p.page.locator(".modal h2").textContent();
const toast = (p: OpenedPage) => p.page.locator(".toast").textContent();

describe("files handed to the program", () => {
  it("are previewed one at a time; confirming saves every note and the next preview follows", async () => {
    const files: Record<string, Uint8Array> = { "/data/a.paperwick": TWELVE, "/data/b.paperwick": ONE };
    const p = await hostBoard({
      take_pending_open: (() => {
        let first = true;
        return () => {
          const paths = first ? ["/data/a.paperwick", "/data/b.paperwick"] : [];
          first = false;
          return paths;
        };
      })(),
      read_file_bytes: (args) => files[args.path as string] ?? hostError("Could not read"),
    });

    await expect.poll(() => heading(p)).toBe("Import 12 notes?");
    // The second file waits for this dialog.
    await p.page.waitForTimeout(300);
    expect(await heading(p)).toBe("Import 12 notes?");
    expect(await dialog(p).count()).toBe(1);
    expect(await p.page.locator(".import-from").textContent()).toBe("From a.paperwick");
    const items = await p.page.locator(".import-titles li").allTextContents();
    expect(items).toEqual([...Array.from({ length: 8 }, (_, i) => `Imported title ${i + 1}`), "…and 4 more"]);
    expect(await p.page.locator(".import-renamed").textContent()).toBe(
      "3 of these are already in your notes, so they will be added as new copies. Your existing notes are not changed.",
    );
    const buttons = await dialog(p).getByRole("button").allTextContents();
    expect(buttons).toEqual(["Import", "Cancel"]);

    await dialog(p).getByRole("button", { name: "Import" }).click();
    await expect.poll(() => toast(p)).toBe("Imported 12 notes.");
    // One batch for the whole file.
    expect(p.callsTo("save_notes")).toHaveLength(1);
    expect(p.callsTo("save_note")).toHaveLength(0);
    const saved = p.callsTo("save_notes")[0]!.args.notes as RawNote[];
    expect(saved).toHaveLength(12);
    expect(saved.map((n) => n.html)).toEqual(Array.from({ length: 12 }, (_, i) => `Imported title ${i + 1}`));
    // The three colliding notes came in under fresh ids; the stored ones were not written.
    expect(saved.slice(0, 3).every((n) => !["s1", "s2", "s3"].includes(n.id))).toBe(true);
    expect(saved.slice(3).map((n) => n.id)).toEqual(Array.from({ length: 9 }, (_, i) => `t${i + 3}`));
    expect(new Set(saved.map((n) => n.id)).size).toBe(12);

    // Then the second file, singular throughout.
    await expect.poll(() => heading(p)).toBe("Import 1 note?");
    expect(await p.page.locator(".import-titles li").allTextContents()).toEqual(["Just one"]);
    expect(await p.page.locator(".import-renamed").textContent()).toBe(
      "1 of these is already in your notes, so it will be added as new copies. Your existing notes are not changed.",
    );
    await dialog(p).getByRole("button", { name: "Import" }).click();
    await expect.poll(() => toast(p)).toBe("Imported 1 note.");
    await dialog(p).waitFor({ state: "detached" });
    expect(p.callsTo("save_notes").map((c) => (c.args.notes as RawNote[]).length)).toEqual([12, 1]);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("are taken again on every app-open-path notice; an unreadable path shows its name", async () => {
    let pending: string[] = [];
    const p = await hostBoard({
      take_pending_open: () => {
        const out = pending;
        pending = [];
        return out;
      },
      read_file_bytes: (args) =>
        args.path === "/data/one.paperwick" ? ONE : hostError(`Could not read ${String(args.path)}: No such file`),
    });
    await p.waitForCall("take_pending_open");
    expect(await dialog(p).count()).toBe(0);

    pending = ["/gone/missing.paperwick", "/data/one.paperwick"];
    // The payload is not used: the queue is.
    await p.deliver("app-open-path", ["ignored"]);
    const alert = p.page.getByRole("alertdialog", { name: "Can't import that file" });
    await alert.waitFor();
    expect(await alert.locator("p").allTextContents()).toEqual([
      "missing.paperwick",
      "This is not a Paperwick file (it could not be opened as one).",
    ]);
    // The next file waits until this dialog is closed; a click on the backdrop closes it.
    await p.page.waitForTimeout(200);
    expect(await dialog(p).count()).toBe(1);
    await p.page.mouse.click(5, 400);
    await expect.poll(() => heading(p)).toBe("Import 1 note?");

    await dialog(p).getByRole("button", { name: "Cancel" }).click();
    await dialog(p).waitFor({ state: "detached" });
    expect(p.callsTo("save_notes")).toHaveLength(0);
    await p.close();
  });
});

describe("the Import menu", () => {
  const pick = async (p: OpenedPage) => {
    await p.page.getByRole("button", { name: "Import ▾" }).click();
    await p.page.getByRole("menuitem", { name: "From a Paperwick file…" }).click();
  };

  it("with the host: opens the file dialog, reads the chosen file and previews it", async () => {
    const p = await hostBoard({ dialog_open: "/home/me/Desktop/one.paperwick", read_file_bytes: ONE });
    await pick(p);
    await expect.poll(() => heading(p)).toBe("Import 1 note?");
    expect(p.callsTo("dialog_open")[0]!.args).toEqual({ filters: [{ name: "Paperwick notes", extensions: ["paperwick"] }] });
    expect(p.callsTo("read_file_bytes")[0]!.args).toEqual({ path: "/home/me/Desktop/one.paperwick" });
    expect(await p.page.locator(".import-from").textContent()).toBe("From one.paperwick");
    await p.close();
  });

  it("with the host: a cancelled dialog does nothing; a failed read says the file could not be read", async () => {
    const p = await hostBoard({ dialog_open: null });
    await pick(p);
    await p.waitForCall("dialog_open");
    await p.page.waitForTimeout(300);
    expect(p.callsTo("read_file_bytes")).toHaveLength(0);
    expect(await dialog(p).count()).toBe(0);

    p.answer("dialog_open", "/home/me/locked.paperwick");
    p.answer("read_file_bytes", hostError("Could not read /home/me/locked.paperwick: Permission denied (os error 13)"));
    await pick(p);
    const alert = p.page.getByRole("alertdialog");
    await alert.waitFor();
    // No file name line: only the message.
    expect(await alert.locator("p").allTextContents()).toEqual(["This file could not be read."]);
    await alert.getByRole("button", { name: "OK" }).click();
    await alert.waitFor({ state: "detached" });
    await p.close();
  });

  it("without the host: picks a file in the browser and imports it into browser storage", async () => {
    const p = await h.open({ storage: { "paperwick.notes": JSON.stringify(STORED) } });
    await p.page.waitForSelector(".card");
    const [chooser] = await Promise.all([p.page.waitForEvent("filechooser"), pick(p)]);
    expect(chooser.isMultiple()).toBe(false);
    await chooser.setFiles({ name: "shared.paperwick", mimeType: "application/zip", buffer: Buffer.from(ONE) });
    await expect.poll(() => heading(p)).toBe("Import 1 note?");
    await dialog(p).getByRole("button", { name: "Import" }).click();
    await expect.poll(() => toast(p)).toBe("Imported 1 note.");
    const stored = JSON.parse((await p.page.evaluate(() => localStorage.getItem("paperwick.notes"))) ?? "[]") as RawNote[];
    expect(stored.map((n) => n.html)).toEqual(["Stored one", "Stored two", "Stored three", "Just one"]);
    expect(stored[0]!.id).toBe("s1");
    expect(stored[3]!.id).not.toBe("s1");
    await expect.poll(() => p.page.locator(".card").count()).toBe(4);

    // Something that is not an exchange file is refused, and nothing is stored.
    const [again] = await Promise.all([p.page.waitForEvent("filechooser"), pick(p)]);
    await again.setFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("just text") });
    const alert = p.page.getByRole("alertdialog");
    await alert.waitFor();
    expect(await alert.locator("p").allTextContents()).toEqual([
      "notes.txt",
      "This is not a Paperwick file (it could not be opened as one).",
    ]);
    await p.close();
  });
});

// The note window's export button, with and without the host.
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

const EXPORT = "Export this note as a Paperwick file…";

function notesIn(bytes: Uint8Array) {
  const files = unzipSync(bytes);
  const dec = new TextDecoder();
  return {
    manifest: JSON.parse(dec.decode(files["manifest.json"])) as Record<string, unknown>,
    notes: (JSON.parse(dec.decode(files["notes.json"])) as { notes: RawNote[] }).notes,
  };
}

async function noteWindow(stored: RawNote, answers: HostAnswers = {}): Promise<OpenedPage> {
  let current = stored;
  const p = await h.open({
    query: `?note=${stored.id}`,
    viewport: { width: 320, height: 340 },
    host: {
      list_notes: () => [current],
      save_note: (args) => {
        current = args.note as RawNote;
        return null;
      },
      window_outer_position: { x: 0, y: 0 },
      window_inner_size: { width: 320, height: 340 },
      window_scale_factor: 1,
      ...answers,
    },
  });
  await p.page.getByRole("button", { name: EXPORT }).waitFor();
  return p;
}

describe("note window export", () => {
  it.each([
    ["a/b: c*d?", "a b c d.paperwick"],
    ["???", "Paperwick notes.paperwick"],
  ])("saves the note, then offers %j as %j and writes that one note", async (title, offered) => {
    const p = await noteWindow(note("n1", { html: title, color: "rose" }), { dialog_save: "/tmp/out/one" });
    await p.page.getByRole("button", { name: EXPORT }).click();
    const write = await p.waitForCall("write_file_bytes");
    const order = p.calls.map((c) => c.name).filter((n) => ["save_note", "dialog_save", "write_file_bytes"].includes(n));
    expect(order.slice(-3)).toEqual(["save_note", "dialog_save", "write_file_bytes"]);
    expect(p.callsTo("dialog_save")[0]!.args).toMatchObject({ defaultPath: offered });
    expect(write.headers["x-path"]).toBe(encodeURIComponent("/tmp/out/one.paperwick"));
    const file = notesIn(write.bytes!);
    expect(file.manifest).toMatchObject({ kind: "note", noteCount: 1 });
    expect(file.notes.map((n) => [n.id, n.html, n.color])).toEqual([["n1", title, "rose"]]);
    // No toast, no alert.
    await p.page.waitForTimeout(300);
    expect(p.callsTo("dialog_message")).toHaveLength(0);
    expect(await p.page.locator(".toast").count()).toBe(0);
    await p.close();
  });

  it("reports a failed save or write in an alert box, and a cancelled dialog not at all", async () => {
    const p = await noteWindow(note("n2", { html: "Shopping" }), { dialog_save: null });
    const button = p.page.getByRole("button", { name: EXPORT });
    await button.click();
    await p.waitForCall("dialog_save");
    await p.page.waitForTimeout(300);
    expect(p.callsTo("write_file_bytes")).toHaveLength(0);
    expect(p.callsTo("dialog_message")).toHaveLength(0);

    p.answer("dialog_save", "/nope/x.paperwick");
    p.answer("write_file_bytes", hostError("Could not write /nope/x.paperwick: No such file or directory (os error 2)"));
    await button.click();
    const alert = await p.waitForCall("dialog_message");
    expect(alert.args.message).toBe("Could not save the file.");

    p.answer("save_note", hostError("poisoned lock: another task failed inside"));
    const saves = p.callsTo("dialog_save").length;
    await button.click();
    await p.waitForCall("dialog_message", (c) => c !== alert);
    // The export stopped at the failed save.
    expect(p.callsTo("dialog_save")).toHaveLength(saves);
    await p.close();
  });

  it("without the host, downloads the note under its title", async () => {
    const stored = note("n3", { html: "Trip: Lisbon / Porto" });
    const p = await h.open({ query: "?note=n3", storage: { "paperwick.notes": JSON.stringify([stored]) } });
    await p.page.getByRole("button", { name: EXPORT }).waitFor();
    const [download] = await Promise.all([p.page.waitForEvent("download"), p.page.getByRole("button", { name: EXPORT }).click()]);
    expect(download.suggestedFilename()).toBe("Trip Lisbon Porto.paperwick");
    const file = notesIn(new Uint8Array(await readFile((await download.path())!)));
    expect(file.notes.map((n) => n.id)).toEqual(["n3"]);
    await p.close();
  });
});

// What each window loads: the board asks for the account and update code only
// once its cards are painted, and for sync's only when signed in (the account
// panel's tests cover a signed-in board); a note window never asks for any of it.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { distDir, laterChunks, LATER_CHUNK, startHarness, type Harness } from "./harness";
import { dozen } from "./board-fixtures";
import { storedNote } from "../fixtures/notes";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const sleep = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
const kinds = (chunks: { file: string }[]) => [...new Set(chunks.map((c) => c.file.split("-")[0]))].sort();

describe("code loaded later", () => {
  it("the built page has the account, sync and update code in chunks of their own", () => {
    expect(
      kinds(
        readdirSync(join(distDir(), "assets"))
          .map((file) => ({ file }))
          .filter((c) => LATER_CHUNK.test(c.file)),
      ),
    ).toEqual(["account", "sync", "update"]);
  });

  it("a note window, its ink and its menus included, asks for none of it", async () => {
    const note = storedNote("n1", { html: "Some text", strokes: [{ color: "#1d2433", size: 4, points: [[10, 10, 0.5]] }] });
    const p = await h.open({
      query: "?note=n1",
      viewport: { width: 320, height: 340 },
      host: { list_notes: [note], window_outer_position: { x: 0, y: 0 }, window_inner_size: { width: 320, height: 340 } },
    });
    await p.page.getByRole("textbox", { name: "Note text" }).waitFor();
    await p.page.click('button[title="Pen (draw or write by hand)"]');
    await p.page.locator("canvas").first().waitFor();
    await sleep(500);
    expect(await laterChunks(p.page)).toEqual([]);
    expect(p.errors).toEqual([]);
    await p.close();
  });

  it("the board asks for the account and update code after its cards are painted, and for sync's not while signed out", async () => {
    const p = await h.open({ host: { list_notes: dozen(), get_layout: {}, hv_account_get_secret: null } });
    await p.page.waitForSelector(".card");
    await expect.poll(async () => kinds(await laterChunks(p.page))).toEqual(["account", "update"]);
    const painted = await p.page.evaluate(() => performance.getEntriesByName("paperwick:board-painted")[0]?.startTime ?? null);
    expect(painted).not.toBeNull();
    for (const chunk of await laterChunks(p.page)) expect(chunk.at).toBeGreaterThan(painted!);

    // Signed out: the account has asked the keyring, and sync's code stays away.
    await p.waitForCall("hv_account_get_secret");
    await p.waitForCall("updater_check");
    await sleep(500);
    expect(kinds(await laterChunks(p.page))).toEqual(["account", "update"]);
    await p.page.getByRole("button", { name: "Account", exact: true }).click();
    await p.page.getByRole("button", { name: "Sign in with a passkey…" }).waitFor();
    expect(kinds(await laterChunks(p.page))).toEqual(["account", "update"]);
    expect(p.errors).toEqual([]);
    await p.close();
  });
});

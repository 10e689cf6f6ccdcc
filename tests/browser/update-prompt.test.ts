// The update dialog on the board, with a fake host behind it: what the check
// finds, the download's status sequence, "Later", and failures.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { hostError, startHarness, type Harness, type HostAnswers, type OpenedPage } from "./harness";
import { note } from "./board-fixtures";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const OFFER = { rid: 7, version: "0.2.0", body: "Faster search.\nFewer crashes.", date: "2026-12-01T10:00:00Z", currentVersion: "0.1.4" };
const SCREEN = { name: "m", x: 0, y: 0, width: 1920, height: 1080, scaleFactor: 1 };

async function board(answers: HostAnswers): Promise<OpenedPage> {
  const p = await h.open({
    host: { list_notes: [note("a")], get_layout: {}, monitors_available: [SCREEN], monitor_primary: SCREEN, ...answers },
  });
  await p.page.waitForSelector(".board-footer");
  return p;
}

const dialog = (p: OpenedPage) => p.page.getByRole("dialog", { name: "Update available" });
const installButton = (p: OpenedPage) => dialog(p).getByRole("button", { name: /Install/ });
const laterButton = (p: OpenedPage) => dialog(p).getByRole("button", { name: "Later" });

describe("update dialog", () => {
  it("never shows without the host", async () => {
    const p = await h.open();
    await p.page.waitForSelector(".board-footer");
    await p.page.waitForTimeout(300);
    expect(await p.page.locator(".update-prompt").count()).toBe(0);
    await p.close();
  });

  it.each([
    { what: "nothing newer", check: null as unknown },
    { what: "a failed check", check: hostError("The update server could not be reached") },
  ])("shows nothing after $what, and checks once", async ({ check }) => {
    const p = await board({ updater_check: check as HostAnswers[string] });
    await p.waitForCall("updater_check");
    await p.page.waitForTimeout(300);
    expect(await p.page.locator(".update-prompt").count()).toBe(0);
    expect(p.callsTo("updater_check")).toHaveLength(1);
    // Silent: nothing of the page's own on the console (the browser notes the failed request).
    expect(p.errors.filter((e) => !e.startsWith("Failed to load resource"))).toEqual([]);
    await p.close();
  });

  it.each([
    { what: "with its notes", body: OFFER.body, notes: [OFFER.body] },
    { what: "without notes when the body is empty", body: "", notes: [] },
    { what: "without notes when there is no body", body: null, notes: [] },
  ])("offers the update $what", async ({ body, notes }) => {
    const p = await board({ updater_check: { ...OFFER, body } });
    await dialog(p).waitFor();
    expect(await dialog(p).locator("h2").textContent()).toBe("Update available");
    expect(await dialog(p).getByText("Paperwick 0.2.0 is ready to install.").count()).toBe(1);
    expect(await dialog(p).locator(".update-notes").allInnerTexts()).toEqual(notes.map((n) => n));
    expect(await installButton(p).textContent()).toBe("Install update");
    expect(await laterButton(p).count()).toBe(1);
    // A click on the backdrop leaves it.
    await p.page.mouse.click(5, 5);
    expect(await dialog(p).count()).toBe(1);
    await p.close();
  });

  it("shows the download's status, then restarts", async () => {
    const p = await board({ updater_check: OFFER });
    await dialog(p).waitFor();
    const seen: Array<{ status: string | null; install: string | null; disabled: boolean; later: number }> = [];
    const look = async () =>
      seen.push({
        status: await dialog(p)
          .locator(".update-status")
          .textContent({ timeout: 2000 })
          .catch(() => null),
        install: await installButton(p).textContent(),
        disabled: await installButton(p).isDisabled(),
        later: await laterButton(p).count(),
      });
    const progress = async (event: string, data: unknown) => {
      await p.deliver("updater-progress", { rid: OFFER.rid, event, data });
      await p.page.waitForTimeout(50);
      await look();
    };
    p.answer("updater_download_and_install", async () => {
      await progress("Started", { contentLength: 100 });
      await progress("Progress", { chunkLength: 60 });
      // Another offer's events are not this one's.
      await p.deliver("updater-progress", { rid: 99, event: "Finished", data: null });
      await progress("Progress", { chunkLength: 40 });
      await progress("Finished", null);
      return null;
    });
    await installButton(p).click();
    await p.waitForCall("process_restart");
    await expect.poll(() => dialog(p).locator(".update-status").textContent()).toBe("Restarting…");
    const installing = { install: "Installing…", disabled: true, later: 0 };
    expect(seen).toEqual([
      { status: "Downloading…", ...installing },
      { status: "Downloading…", ...installing },
      { status: "Downloading…", ...installing },
      { status: "Installing…", ...installing },
    ]);
    expect(p.callsTo("updater_download_and_install")[0]?.args).toEqual({ rid: OFFER.rid });
    await p.close();
  });

  it.each<{ what: string; answers: HostAnswers; shown: string }>([
    {
      what: "a refused package",
      answers: {
        updater_download_and_install: hostError(
          "The update is signed with another key (key ID 01) than the one this copy of Paperwick trusts (key ID 02).",
        ),
      },
      shown: "The update is signed with another key (key ID 01) than the one this copy of Paperwick trusts (key ID 02).",
    },
    {
      what: "a package manager's copy",
      answers: { updater_download_and_install: hostError("This copy of Paperwick is updated by your system's package manager.") },
      shown: "This copy of Paperwick is updated by your system's package manager.",
    },
    {
      what: "a failed restart",
      answers: { updater_download_and_install: null, process_restart: hostError("Paperwick could not be started again") },
      shown: "Paperwick could not be started again",
    },
  ])("after $what shows the service's text, in red, with both buttons back", async ({ answers, shown }) => {
    const p = await board({ updater_check: OFFER, ...answers });
    await dialog(p).waitFor();
    await installButton(p).click();
    const error = dialog(p).locator(".update-error");
    await error.waitFor();
    expect(await error.textContent()).toBe(shown);
    expect(await error.evaluate((el) => getComputedStyle(el).color)).toBe("rgb(180, 35, 24)");
    expect(await dialog(p).locator(".update-status").count()).toBe(0);
    expect(await installButton(p).textContent()).toBe("Install update");
    expect(await installButton(p).isEnabled()).toBe(true);
    expect(await laterButton(p).count()).toBe(1);
    expect(p.errors.some((e) => e.startsWith("Update install failed:") && e.includes(shown))).toBe(true);

    // Trying again clears the error while it runs.
    p.answer("updater_download_and_install", async () => {
      await p.page.waitForTimeout(200);
      throw new Error("again");
    });
    await installButton(p).click();
    await expect.poll(() => error.count()).toBe(0);
    await expect.poll(() => error.textContent({ timeout: 2000 }).catch(() => null)).toBe("again");
    await p.close();
  });

  it("Later hides it for the rest of the page's life and lets the offer go", async () => {
    const p = await board({ updater_check: OFFER });
    await dialog(p).waitFor();
    await laterButton(p).click();
    expect(await dialog(p).count()).toBe(0);
    expect((await p.waitForCall("updater_close")).args).toEqual({ rid: OFFER.rid });
    await p.deliver("notes-changed", "");
    await p.page.waitForTimeout(300);
    expect(await dialog(p).count()).toBe(0);
    expect(p.callsTo("updater_check")).toHaveLength(1);
    // The next start of the board checks again.
    await p.page.reload();
    await dialog(p).waitFor();
    expect(p.callsTo("updater_check")).toHaveLength(2);
    await p.close();
  });

  it("tells a copy from the package manager once per version that the package manager installs it", async () => {
    const offer = { ...OFFER, packageManager: true };
    const p = await board({ updater_check: offer });
    await dialog(p).waitFor();
    expect(await dialog(p).getByText("Paperwick 0.2.0 is available. Your system's package manager installs it.").count()).toBe(1);
    expect(await dialog(p).getByRole("button").allInnerTexts()).toEqual(["OK"]);
    await dialog(p).getByRole("button", { name: "OK" }).click();
    expect(await dialog(p).count()).toBe(0);
    expect(p.callsTo("updater_download_and_install")).toHaveLength(0);
    expect((await p.waitForCall("updater_close")).args).toEqual({ rid: OFFER.rid });
    // The next start says nothing of the same version, and tells of a newer one.
    await p.page.reload();
    await expect.poll(() => p.callsTo("updater_check").length, { timeout: 10000 }).toBe(2);
    await p.page.waitForTimeout(300);
    expect(await dialog(p).count()).toBe(0);
    p.answer("updater_check", async () => ({ ...offer, version: "0.3.0" }));
    await p.page.reload();
    await dialog(p).getByText("Paperwick 0.3.0 is available.", { exact: false }).waitFor();
    await p.close();
  });

  it("note windows never check", async () => {
    const p = await h.open({ query: "?note=a", host: { list_notes: [note("a")], updater_check: OFFER } });
    await p.page.waitForTimeout(800);
    expect(p.callsTo("updater_check")).toHaveLength(0);
    await p.close();
  });
});

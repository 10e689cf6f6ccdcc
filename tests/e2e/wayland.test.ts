// Quick capture beyond the X11 key grab: the real program on a Wayland
// compositor (weston, headless, with XWayland) whose session bus offers a
// stand-in for the desktop portal's global shortcuts; and, where no global
// shortcut can be had, GNOME's own keyboard shortcuts, written through a
// throw-away GSettings key file.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, test } from "vitest";
import { type App, holdShortcutElsewhere, launchApp, sleep, tempDir, waitFor } from "./harness";
import { startSessionBus } from "./session-bus";
import { ended, startPortal, startWeston } from "./wayland-session";

let app: App | undefined;
const cleanups: Array<() => void | Promise<void>> = [];
afterEach(async () => {
  await app?.stop();
  app = undefined;
  while (cleanups.length) await cleanups.pop()!();
});

/** Points the test's own window lookups (xdotool) at `display` until the test ends. */
function lookOn(display: string): void {
  const before = process.env.DISPLAY;
  process.env.DISPLAY = display;
  cleanups.push(() => {
    process.env.DISPLAY = before;
  });
}

const aboutText = async (a: App) => {
  await a.execute("[...document.querySelectorAll('button')].find((b) => b.textContent === 'About').click()");
  return waitFor(
    () => a.execute<string | null>("return document.querySelector('.about-capture')?.textContent ?? null"),
    10000,
    "the quick-capture line",
  );
};

describe("on Wayland, through the desktop portal's global shortcuts", () => {
  test("the shortcut is bound in a session; Activated, with no key pressed, opens and stores a new note", async () => {
    const bus = await startSessionBus();
    cleanups.push(() => bus.stop());
    const weston = await startWeston(cleanups);
    const portal = await startPortal(bus.env, [], cleanups);
    lookOn(weston.env.DISPLAY!);
    app = await launchApp({ env: { ...bus.env, ...weston.env } });
    const a = app;
    await waitFor(() => portal.lines().some((l) => l.startsWith("bind ")), 20000, "the shortcut bound");
    const lines = portal.lines();
    // The program says who it is first, then makes its session, looks, and binds.
    expect(lines.slice(1).map((l) => l.split(" ")[0])).toEqual(["register", "create", "list", "bind"]);
    expect(lines[1]).toBe("register com.paperwick.app");
    expect(lines[4]).toBe("bind new-note 'New note' CTRL+SHIFT+n");
    expect(await aboutText(a)).toBe("Ctrl+Shift+N makes a note from any application.");

    portal.send("activate new-note paperwick-test-token");
    const notes = await waitFor(() => a.readNotes()?.notes, 15000, "the new note in notes.json");
    expect(notes).toHaveLength(1);
    expect(notes[0]).toMatchObject({ html: "", color: "sun", pinned: false });
    await a.waitForWindow((w) => w.name === "Paperwick note", 15000);
    // Another program's shortcut id does nothing.
    portal.send("activate something-else");
    await sleep(800);
    expect(a.readNotes()!.notes).toHaveLength(1);
  });

  test("declined on the desktop: the About dialog says so and offers GNOME's shortcuts", async () => {
    const bus = await startSessionBus();
    cleanups.push(() => bus.stop());
    const weston = await startWeston(cleanups);
    const portal = await startPortal(bus.env, ["--refuse", "--no-registry"], cleanups);
    lookOn(weston.env.DISPLAY!);
    const home = tempDir();
    cleanups.push(() => rmSync(home, { recursive: true, force: true }));
    app = await launchApp({ env: { ...bus.env, ...weston.env, XDG_CURRENT_DESKTOP: "GNOME", GSETTINGS_BACKEND: "keyfile" } });
    await waitFor(() => portal.lines().some((l) => l.startsWith("bind ")), 20000, "the shortcut offered");
    await waitFor(
      () => app!.stderr.includes("quick capture shortcut not registered: the shortcut was declined on the desktop"),
      10000,
      "the refusal on stderr",
    );
    expect(await aboutText(app)).toContain("On this desktop Ctrl+Shift+N works only while a Paperwick window is active.");
    expect(await app.execute("return document.querySelector('.about-capture button')?.textContent")).toBe(
      "Add Ctrl+Shift+N to GNOME's keyboard shortcuts",
    );
  });
});

describe("GNOME's keyboard shortcuts, where the shortcut cannot be had otherwise", () => {
  const MEDIA = "org.gnome.settings-daemon.plugins.media-keys";
  const OURS = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/paperwick-new-note/";
  const THEIRS = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

  test("the button asks, adds one entry that runs --new-note, and takes only that entry away again", async () => {
    // Another program holds Ctrl+Shift+N, so the grab is refused.
    const release = await holdShortcutElsewhere();
    cleanups.push(release);
    const wm = spawn("openbox", ["--sm-disable"], { stdio: "ignore" });
    cleanups.push(() => ended(wm));
    await sleep(800);
    const config = join(tempDir(), "config");
    cleanups.push(() => rmSync(join(config, ".."), { recursive: true, force: true }));
    // The user's own custom shortcut, which must stay as it is.
    const keyfile = join(config, "glib-2.0/settings/keyfile");
    mkdirSync(join(keyfile, ".."), { recursive: true });
    const theirs = `[org/gnome/settings-daemon/plugins/media-keys]\ncustom-keybindings=['${THEIRS}']\n\n[org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0]\nname='Terminal'\ncommand='x-terminal-emulator'\nbinding='<Super>t'\n`;
    writeFileSync(keyfile, theirs);
    const env = { XDG_CONFIG_HOME: config, XDG_CURRENT_DESKTOP: "ubuntu:GNOME", GSETTINGS_BACKEND: "keyfile" };
    const gsettings = (...args: string[]) =>
      spawnSync("gsettings", args, { env: { ...process.env, ...env }, encoding: "utf8" }).stdout.trim();
    app = await launchApp({ env });
    const a = app;
    expect(await aboutText(a)).toContain("On this desktop Ctrl+Shift+N works only while a Paperwick window is active.");

    const press = (label: string) =>
      a.execute(`[...document.querySelectorAll('.about-capture button')].find((b) => b.textContent === ${JSON.stringify(label)}).click()`);
    const answer = async (key: string) => {
      const box = await a.waitForWindow((w) => w.name === "Paperwick" && w.width < 900, 10000);
      spawnSync("xdotool", ["windowactivate", "--sync", box.id]);
      spawnSync("xdotool", ["key", key]);
      await waitFor(() => !a.windows().some((w) => w.id === box.id), 10000, "the question to close");
    };
    // Asked first: no changes the list.
    await press("Add Ctrl+Shift+N to GNOME's keyboard shortcuts");
    await answer("Escape");
    await sleep(500);
    expect(gsettings("get", MEDIA, "custom-keybindings")).toBe(`['${THEIRS}']`);

    // Cancel is the question's default: OK is taken by its mnemonic.
    await press("Add Ctrl+Shift+N to GNOME's keyboard shortcuts");
    await answer("alt+o");
    await waitFor(() => gsettings("get", MEDIA, "custom-keybindings") === `['${THEIRS}', '${OURS}']`, 10000, "our entry in the list");
    const entry = (key: string) => gsettings("get", `${MEDIA}.custom-keybinding:${OURS}`, key);
    expect(entry("binding")).toBe("'<Control><Shift>n'");
    expect(entry("command")).toMatch(/^'\/.*\/paperwick --new-note'$/);
    await waitFor(
      async () =>
        (await a.execute<string>("return document.querySelector('.about-capture').textContent")).includes(
          "through GNOME's keyboard shortcuts",
        ),
      5000,
      "the line",
    );

    await press("Remove it from GNOME's keyboard shortcuts");
    await waitFor(() => gsettings("get", MEDIA, "custom-keybindings") === `['${THEIRS}']`, 10000, "our entry gone");
    expect(entry("command")).toBe("''");
    expect(gsettings("get", `${MEDIA}.custom-keybinding:${THEIRS}`, "command")).toBe("'x-terminal-emulator'");
    expect(await a.execute("return document.querySelector('.about-capture button')?.textContent")).toBe(
      "Add Ctrl+Shift+N to GNOME's keyboard shortcuts",
    );
  });
});

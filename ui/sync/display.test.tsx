import { act } from "preact/test-utils";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LIMITED_NOTICE, SyncChip, SyncPanel, whereNotesLive } from "./display";
import type { SyncInfo } from "./engine";
import { useSyncStatus } from "./shared";

type Root = ReturnType<typeof createRoot>;

let root: Root;
let host: HTMLDivElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const info = (over: Partial<SyncInfo>): SyncInfo => ({ status: "synced", enabled: true, pending: 0, tooLarge: 0, ...over });

describe("the board footer's storage text", () => {
  const here = "saved only on this computer";
  const synced = "saved on this computer · encrypted sync on";
  it.each([
    ["signed-out", here],
    ["needs-setup", here],
    ["off", here],
    ["syncing", synced],
    ["synced", synced],
    ["offline", synced],
    ["error", synced],
  ] as const)("%s: %s", (status, text) => {
    expect(whereNotesLive(info({ status }))).toBe(text);
  });
});

describe("sync chip", () => {
  const cases: [string, Partial<SyncInfo>, string | null, string][] = [
    ["signed out: nothing", { status: "signed-out" }, null, ""],
    ["needs setup", { status: "needs-setup" }, "Finish sync setup", "sync-needs-setup"],
    [
      "error with 3 waiting",
      { status: "error", pending: 3, message: "The sync server had a problem." },
      "Sync problem · 3 waiting",
      "sync-error",
    ],
    ["offline with 1 waiting", { status: "offline", pending: 1 }, "Offline · 1 waiting", "sync-offline"],
    ["off with 2 waiting", { status: "off", pending: 2 }, "Sync off · 2 waiting", "sync-off"],
    ["syncing hides the count", { status: "syncing", pending: 4 }, "Syncing…", "sync-syncing"],
    ["synced hides the count", { status: "synced", pending: 4 }, "Synced", "sync-synced"],
  ];
  it.each(cases)("%s", (_name, over, text, cls) => {
    const click = vi.fn();
    act(() => root.render(<SyncChip info={info(over)} onClick={click} />));
    const chip = host.querySelector<HTMLButtonElement>("button");
    if (text === null) {
      expect(chip).toBeNull();
      return;
    }
    expect(chip!.textContent).toBe(text);
    expect(chip!.className).toBe(`sync-chip ${cls}`);
    expect(chip!.getAttribute("aria-label")).toBe(`Notes sync: ${text.split(" · ")[0]}`);
    expect(chip!.title).toBe(over.message ?? "Notes sync (end-to-end encrypted)");
    expect(chip!.querySelector(".sync-dot")?.getAttribute("aria-hidden")).toBe("true");
    chip!.click();
    expect(click).toHaveBeenCalledOnce();
  });
});

describe("sync panel", () => {
  const lines = () => [...host.querySelectorAll(".sync-panel p")].map((p) => p.textContent);
  const cases: [string, Partial<SyncInfo>, string[]][] = [
    ["signed out", { status: "signed-out" }, ["Notes sync: Not signed in."]],
    ["off", { status: "off", enabled: false }, ["Notes sync: Sync off. Your notes stay on this computer only."]],
    [
      "offline: its own sentence, not the engine's message",
      { status: "offline", pending: 1, message: "Offline. Changes are saved here and will sync when you're back online." },
      ["Notes sync: Offline. Your notes are saved here and will sync when you're back online.", "1 change waiting to sync."],
    ],
    [
      "error with counts",
      { status: "error", message: "Too many requests. Trying again soon.", pending: 2, tooLarge: 1 },
      [
        "Notes sync: Sync problem.",
        "Too many requests. Trying again soon.",
        "1 note is too large to sync and stay on this computer only.",
        "2 changes waiting to sync.",
      ],
    ],
    [
      "synced in limited mode, no pending line",
      { status: "synced", mode: "limited", pending: 3, tooLarge: 2 },
      ["Notes sync: Synced.", LIMITED_NOTICE, "2 notes are too large to sync and stay on this computer only."],
    ],
  ];
  it.each(cases)("%s", (_name, over, want) => {
    act(() => root.render(<SyncPanel engine={null} info={info(over)} />));
    expect(lines()).toEqual(want);
  });

  it("names the last sync time and flips the switch", () => {
    const engine = { setEnabled: vi.fn() };
    act(() => root.render(<SyncPanel engine={engine} info={info({ lastSync: Date.UTC(2026, 0, 2, 3, 4) })} />));
    expect(lines()[0]).toMatch(/^Notes sync: Synced\. Last synced .*2026.*\.$/);
    const box = host.querySelector<HTMLInputElement>(".sync-toggle input")!;
    expect(box.checked).toBe(true);
    expect(host.querySelector(".sync-toggle")?.textContent).toBe("Sync my notes on this computer");
    act(() => box.click());
    expect(engine.setEnabled).toHaveBeenCalledWith(false);
  });
});

describe("board wiring", () => {
  it("starts the engine, follows its info, feeds it changes and the network, and undoes it all in order", () => {
    const calls: string[] = [];
    let listener: ((i: SyncInfo) => void) | null = null;
    const engine = {
      getInfo: () => info({ status: "signed-out" }),
      start: () => calls.push("start"),
      stop: () => calls.push("stop"),
      subscribe: (fn: (i: SyncInfo) => void) => {
        listener = fn;
        fn(info({ status: "signed-out" }));
        return () => {
          calls.push("unsubscribe");
          listener = null;
        };
      },
      notifyChange: () => calls.push("change"),
      online: () => calls.push("online"),
    };
    function Harness() {
      const i = useSyncStatus(engine as never);
      return <SyncChip info={i} onClick={() => {}} />;
    }
    act(() => root.render(<Harness />));
    expect(host.textContent).toBe("");
    act(() => listener!(info({ status: "syncing" })));
    expect(host.textContent).toBe("Syncing…");
    window.dispatchEvent(new Event("paperwick-changed"));
    window.dispatchEvent(new Event("online"));
    act(() => root.render(<></>));
    window.dispatchEvent(new Event("online"));
    expect(calls).toEqual(["start", "change", "online", "unsubscribe", "stop"]);
  });
});

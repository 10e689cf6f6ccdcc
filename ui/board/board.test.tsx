import { act } from "preact/test-utils";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { keyTarget } from "./CardGrid";
import { isMac, shortcutLabel } from "./platform";
import { Toast, useToast, TOAST_MS } from "../widgets/Toast";

type Root = ReturnType<typeof createRoot>;

describe("shortcut label", () => {
  it.each([
    ["MacIntel", "", true],
    ["iPad", "", true],
    ["Win32", "", false],
    ["Linux x86_64", "Mozilla/5.0 (Macintosh)", false],
    ["", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)", true],
    ["", "Mozilla/5.0 (X11; Linux x86_64)", false],
  ])("platform %j, user agent %j: Mac %s", (platform, userAgent, mac) => {
    expect(isMac({ platform, userAgent })).toBe(mac);
    expect(shortcutLabel(mac)).toBe(mac ? "⌘⇧N" : "Ctrl+Shift+N");
  });
});

describe("card grid keys", () => {
  // Seven cards in rows of three: 0 1 2 / 3 4 5 / 6.
  it.each([
    ["ArrowRight", 2, 3],
    ["ArrowRight", 6, 6],
    ["ArrowLeft", 3, 2],
    ["ArrowLeft", 0, 0],
    ["ArrowDown", 1, 4],
    ["ArrowDown", 5, 6],
    ["ArrowDown", 6, 6],
    ["ArrowUp", 4, 1],
    ["ArrowUp", 2, 2],
    ["Home", 5, 0],
    ["End", 1, 6],
    ["Enter", 1, null],
    ["a", 1, null],
  ])("%s from card %i goes to %s", (key, from, to) => {
    expect(keyTarget(key, from, 7, 3)).toBe(to);
  });
});

describe("toast", () => {
  let root: Root;
  let host: HTMLDivElement;
  let show: (m: string) => void = () => {};
  function Harness() {
    const [message, set] = useToast();
    show = set;
    return <Toast message={message} />;
  }
  const text = () => host.querySelector(".toast")?.textContent ?? null;

  beforeEach(() => {
    vi.useFakeTimers();
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(<Harness />));
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.useRealTimers();
  });

  it("is a status message that disappears 3500 ms after it appears", () => {
    act(() => show("Exported 3 notes."));
    expect(text()).toBe("Exported 3 notes.");
    expect(host.querySelector('[role="status"]')).not.toBeNull();
    act(() => void vi.advanceTimersByTime(TOAST_MS - 1));
    expect(text()).toBe("Exported 3 notes.");
    act(() => void vi.advanceTimersByTime(1));
    expect(text()).toBeNull();
  });

  it("replaces the message and restarts the time, also for the same text", () => {
    act(() => show("One"));
    act(() => void vi.advanceTimersByTime(3000));
    act(() => show("Two"));
    expect(text()).toBe("Two");
    act(() => void vi.advanceTimersByTime(3000));
    expect(text()).toBe("Two");
    act(() => show("Two"));
    act(() => void vi.advanceTimersByTime(3000));
    expect(text()).toBe("Two");
    act(() => void vi.advanceTimersByTime(500));
    expect(text()).toBeNull();
  });
});

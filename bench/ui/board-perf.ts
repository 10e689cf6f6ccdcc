// Board performance in headless Chromium, with a fake host answering
// list_notes with generated notes:
//   - first render: navigation start to the first frame painted with cards;
//   - a keystroke in the search field: key down to the next frame painted
//     with the filtered grid (right after load, and once warm).
// Run: npx vite build --outDir /tmp/pw-dist --emptyOutDir
//      PAPERWICK_DIST=/tmp/pw-dist npx vite-node bench/ui/board-perf.ts
import { startHarness } from "../../tests/browser/harness";
import { many } from "../../tests/browser/board-fixtures";

const MEASURE = `
  // Time from a key press to the frame that shows its result.
  window.__armKey = () => { window.__keyTime = new Promise((done) => {
    const onKey = (e) => {
      document.removeEventListener("keydown", onKey, true);
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => done(performance.now() - t0);
        ch.port2.postMessage(0);
      });
    };
    document.addEventListener("keydown", onKey, true);
  }); };
  // The board's own work per keystroke: the input event's handlers, which
  // filter the notes and render the grid.
  window.__inputWork = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (e.name === "input") window.__inputWork.push(e.processingEnd - e.processingStart);
  }).observe({ type: "event", durationThreshold: 0 });
  // Time from navigation start to the first frame with a card in it.
  window.__firstCards = new Promise((done) => {
    const seen = () => {
      if (!document.querySelector(".card")) return false;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => done(performance.now());
        ch.port2.postMessage(0);
      });
      return true;
    };
    const mo = new MutationObserver(() => { if (seen()) mo.disconnect(); });
    addEventListener("DOMContentLoaded", () => { if (!seen()) mo.observe(document.body, { childList: true, subtree: true }); });
  });
`;

const fmt = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))]!.toFixed(1);
  return `median ${at(0.5)} ms, p90 ${at(0.9)} ms, max ${at(1)} ms (${xs.length} keys)`;
};

const h = await startHarness();
try {
  for (const n of [1000, 5000]) {
    const notes = many(n);
    const firsts: number[] = [];
    const afterList: number[] = [];
    let cold = 0;
    const warm: number[] = [];
    const work: number[] = [];
    for (let run = 0; run < 3; run++) {
      const p = await h.open({ host: { list_notes: notes, get_layout: {} }, initScripts: [MEASURE] });
      const first = await p.page.evaluate(() => (window as unknown as { __firstCards: Promise<number> }).__firstCards);
      const answered = await p.page.evaluate(
        () => performance.getEntriesByType("resource").find((e) => e.name.includes("/ipc/list_notes"))?.responseEnd ?? 0,
      );
      firsts.push(first);
      afterList.push(first - answered);
      const cards = await p.page.locator(".card").count();
      await p.page.locator("#search").focus();
      const key = async (k: string) => {
        await p.page.evaluate(() => (window as unknown as { __armKey: () => void }).__armKey());
        await p.page.keyboard.press(k);
        return p.page.evaluate(() => (window as unknown as { __keyTime: Promise<number> }).__keyTime);
      };
      if (run === 0) {
        cold = await key("r");
        await p.page.keyboard.press("Backspace");
        console.log(`${n} notes: ${cards} cards in the page after load (of ${n})`);
      }
      await p.page.waitForTimeout(1500);
      for (const k of ["r", "i", "v", "e", "r"]) warm.push(await key(k));
      const river = await p.page.locator(".card").count();
      for (const k of [
        "Space",
        "z",
        "Backspace",
        "Backspace",
        "Backspace",
        "Backspace",
        "Backspace",
        "Backspace",
        "Backspace",
        "#",
        "t",
        "1",
      ]) {
        warm.push(await key(k));
      }
      const tagged = await p.page.locator(".card").count();
      await p.page.waitForTimeout(300);
      work.push(...(await p.page.evaluate(() => (window as unknown as { __inputWork: number[] }).__inputWork)));
      if (run === 0) console.log(`${n} notes: cards in the page after typing "river": ${river}, after "#t1": ${tagged}`);
      await p.close();
    }
    console.log(`${n} notes: first render (navigation start to cards painted): ${firsts.map((x) => x.toFixed(0)).join(", ")} ms`);
    console.log(`${n} notes: of which list_notes answered to cards painted: ${afterList.map((x) => x.toFixed(0)).join(", ")} ms`);
    console.log(`${n} notes: first keystroke right after load: ${cold.toFixed(1)} ms`);
    console.log(`${n} notes: keystroke to filtered grid painted: ${fmt(warm)}`);
    console.log(`${n} notes: of which the input handlers (filter and render): ${fmt(work).replace("keys", "inputs")}`);
    if (process.env.VERBOSE) console.log(warm.map((x) => x.toFixed(0)).join(" "));
  }
} finally {
  await h.close();
}

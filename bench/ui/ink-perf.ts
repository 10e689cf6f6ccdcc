// Ink layer cost in headless Chromium: a note holding 200 strokes of 200
// points each, in pen mode, with one stroke in progress. For each pointer move
// it prints the time from dispatching the event to the end of its handler
// (which repaints the whole layer), and the same with the canvas forced to
// finish rasterising (a one-pixel read-back) so that deferred drawing is
// counted too. Also printed: finishing the stroke (pointer up to the note
// updated, saved and painted), which happens once per stroke.
// Run: npx vite build --outDir /tmp/h5-dist --emptyOutDir
//      PAPERWICK_DIST=/tmp/h5-dist npx vite-node bench/ui/ink-perf.ts
import { startHarness } from "../../tests/browser/harness";

type Pt = [number, number, number];

function strokes(pen: boolean) {
  const out: Array<{ color: string; size: number; points: Pt[] }> = [];
  for (let s = 0; s < 200; s++) {
    const points: Pt[] = [];
    const x0 = 10 + (s % 10) * 28;
    const y0 = 10 + Math.floor(s / 10) * 30;
    for (let i = 0; i < 200; i++) {
      const t = i / 199;
      const pressure = pen ? Math.round((0.3 + 0.6 * Math.abs(Math.sin(i / 9 + s))) * 100) / 100 : 0.5;
      points.push([Math.round((x0 + t * 26 + Math.sin(i / 5) * 3) * 10) / 10, Math.round((y0 + Math.cos(i / 7) * 12) * 10) / 10, pressure]);
    }
    out.push({ color: ["#1d2433", "#d93a2b", "#1f6fd1", "#1b8a4b"][s % 4]!, size: [2, 4, 8][s % 3]!, points });
  }
  return out;
}

const MOVES = 300;
const fmt = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (f: number) => s[Math.min(s.length - 1, Math.floor(s.length * f))]!.toFixed(2);
  return `median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${s[s.length - 1]!.toFixed(2)} ms`;
};

const h = await startHarness();
try {
  for (const pen of [false, true]) {
    const note = {
      id: "n1",
      html: "",
      checklist: [],
      tags: [],
      color: "sun",
      pinned: false,
      collapsed: false,
      createdAt: 1,
      updatedAt: 1,
      strokes: strokes(pen),
    };
    const p = await h.open({ query: "?note=n1", viewport: { width: 320, height: 340 }, host: { list_notes: [note] } });
    await p.page.locator("canvas.ink-layer").waitFor();
    await p.page.getByRole("button", { name: "Pen (draw or write by hand)", exact: true }).click();
    const result = await p.page.evaluate(async (moves) => {
      const c = document.querySelector<HTMLCanvasElement>("canvas.ink-layer")!;
      const ctx = c.getContext("2d")!;
      const r = c.getBoundingClientRect();
      const ev = (type: string, i: number) =>
        new PointerEvent(type, {
          bubbles: true,
          cancelable: true,
          pointerId: 3,
          pointerType: "pen",
          isPrimary: true,
          buttons: 1,
          pressure: 0.3 + (i % 50) / 100,
          clientX: r.left + 20 + (i % 250),
          clientY: r.top + 40 + Math.sin(i / 10) * 20,
        });
      c.dispatchEvent(ev("pointerdown", 0));
      const plain: number[] = [];
      const flushed: number[] = [];
      for (let i = 1; i <= moves; i++) {
        const e = ev("pointermove", i);
        const t0 = performance.now();
        c.dispatchEvent(e);
        const t1 = performance.now();
        ctx.getImageData(0, 0, 1, 1);
        const t2 = performance.now();
        if (i > 10) {
          plain.push(t1 - t0);
          flushed.push(t2 - t0);
        }
        if (i % 20 === 0) await new Promise((ok) => requestAnimationFrame(() => ok(null)));
      }
      // Finishing the stroke hands the new list to the note, which applies
      // and saves it; the layer paints the new stroke.
      const u0 = performance.now();
      c.dispatchEvent(ev("pointerup", moves));
      await new Promise((ok) => setTimeout(ok, 0));
      ctx.getImageData(0, 0, 1, 1);
      const finish = performance.now() - u0;
      return { plain, flushed, finish, size: [c.width, c.height] };
    }, MOVES);
    console.log(
      `${pen ? "pen pressure varying" : "even pressure"}, canvas ${result.size.join("x")}:\n` +
        `  handler:                 ${fmt(result.plain)}\n` +
        `  handler + rasterising:   ${fmt(result.flushed)}\n` +
        `  finishing the stroke (once per stroke): ${result.finish.toFixed(1)} ms`,
    );
    await p.close();
  }
} finally {
  await h.close();
}

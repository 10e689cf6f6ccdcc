import { startHarness } from "../../tests/browser/harness";
import { dozen } from "../../tests/browser/board-fixtures";
const h = await startHarness();
const out = process.argv[2] ?? "/tmp/h4";
for (const [name, notes, search] of [
  ["empty", [], ""],
  ["dozen", dozen(), ""],
  ["nomatch", dozen(), "zebra"],
] as const) {
  const p = await h.open({ storage: { "paperwick.notes": JSON.stringify(notes) } });
  await p.page.waitForSelector(".board-footer");
  if (search) await p.page.fill("#search", search);
  await p.page.waitForTimeout(300);
  await p.page.screenshot({ path: `${out}/board-${name}.png` });
  if (name === "dozen") {
    await p.page.locator(".grid-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await p.page.waitForTimeout(200);
    await p.page.screenshot({ path: `${out}/board-dozen-bottom.png` });
    await p.page.locator(".grid-scroll").evaluate((el) => (el.scrollTop = 0));
    await p.page.getByRole("button", { name: "About" }).click();
    await p.page.waitForTimeout(200);
    await p.page.screenshot({ path: `${out}/board-about.png` });
  }
  console.log(name, p.errors);
  await p.close();
}
await h.close();

// Screenshots of the exchange menus and dialogs on the board, with a fake host.
// Run: npx vite build --outDir /tmp/h6-dist --emptyOutDir
//      PAPERWICK_DIST=/tmp/h6-dist npx vite-node bench/ui/exchange-shots.ts /tmp/h6-shots
import { mkdirSync } from "node:fs";
import { buildExchangeFile } from "../../ui/exchange/codec";
import type { Note } from "../../ui/model";
import { startHarness } from "../../tests/browser/harness";
import { dozen } from "../../tests/browser/board-fixtures";

const out = process.argv[2] ?? "/tmp/h6-shots";
mkdirSync(out, { recursive: true });
const notes = dozen();
const titles = [
  "Quarterly planning: budget, hiring and the offsite agenda for the whole product group",
  "Groceries",
  "Call the dentist",
  "Ideas for the garden",
  "Book club — next picks",
  "Packing list",
  "Recipes to try",
  "Gift ideas",
  "Reading list",
  "Car service",
  "Passwords to rotate",
  "Weekend",
];
const incoming = titles.map((t, i) => ({ ...(notes[i % notes.length] as unknown as Note), id: i < 3 ? notes[i]!.id : `new${i}`, html: t }));
const file = buildExchangeFile(incoming);

const h = await startHarness();
const p = await h.open({
  host: {
    list_notes: notes,
    get_layout: {},
    monitors_available: [],
    take_pending_open: [],
    dialog_open: "/home/me/Downloads/Shared notes.paperwick",
    read_file_bytes: (args: Record<string, unknown>) => (String(args.path).includes("Shared") ? file : new Uint8Array([1, 2])),
  },
});
await p.page.waitForSelector(".card");
const shot = async (name: string) => {
  await p.page.waitForTimeout(250);
  await p.page.screenshot({ path: `${out}/${name}.png` });
};

await p.page.getByRole("button", { name: "#work" }).click();
await p.page.getByRole("button", { name: "Export ▾" }).click();
await shot("export-menu");
await p.page.getByRole("button", { name: "Export ▾" }).click();
await p.page.getByRole("button", { name: "Import ▾" }).click();
await shot("import-menu");
await p.page.getByRole("menuitem", { name: "From a Paperwick file…" }).click();
await p.page.locator(".import-preview").waitFor();
await shot("import-preview");
await p.page.getByRole("button", { name: "Cancel" }).click();

p.answer("take_pending_open", ["/home/me/Desktop/holiday photos.zip.paperwick"]);
await p.deliver("app-open-path", []);
await p.page.getByRole("alertdialog").waitFor();
await shot("import-error");
await p.page.getByRole("button", { name: "OK" }).click();

await p.page.getByRole("button", { name: "Import ▾" }).click();
await p.page.getByRole("menuitem", { name: "From Windows Sticky Notes…" }).click();
await shot("import-coming-soon");
console.log("errors:", p.errors);
await p.close();
await h.close();

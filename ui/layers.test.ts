// The UI's folders stand in layers, and a module imports only from its own
// folder or from a lower layer. ui/model is plain logic: no React, no host,
// nothing outside ui/model at all.

import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const UI = dirname(fileURLToPath(import.meta.url));
const PACKAGE_JSON = resolve(UI, "../package.json");

/** Each folder's layer; a folder may import from folders of a lower number. */
const LAYERS: Record<string, number> = {
  model: 0,
  shell: 1,
  storage: 2,
  widgets: 2,
  ink: 3,
  exchange: 3,
  account: 3,
  sync: 4,
  update: 4,
  note: 5,
  board: 5,
  ".": 6, // main.tsx
};

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return sources(path);
    return /\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith(".d.ts")
      ? [path]
      : [];
  });
}

/** Every module a source file names in an import or export ... from. */
function importsOf(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s*["']([^"']+)["']/gms)) found.push(m[1]!);
  for (const m of text.matchAll(/^\s*import\s*["']([^"']+)["']/gm)) found.push(m[1]!);
  for (const m of text.matchAll(/\bimport\(\s*["']([^"']+)["']\s*\)/g)) found.push(m[1]!);
  return found;
}

/** The top folder under ui/ a file, or an imported folder, lies in ("." for ui/ itself). */
function folderOf(path: string): string {
  const rel = relative(UI, path);
  if (rel.includes("/")) return rel.split("/")[0]!;
  return existsSync(path) && statSync(path).isDirectory() ? rel : ".";
}

const files = sources(UI).map((path) => ({
  path,
  name: relative(UI, path),
  folder: folderOf(path),
  imports: importsOf(readFileSync(path, "utf8")),
}));

describe("UI layers", () => {
  it("knows the layer of every folder", () => {
    const unknown = [...new Set(files.map((f) => f.folder))].filter((folder) => !(folder in LAYERS));
    expect(unknown).toEqual([]);
  });

  it("keeps ui/model free of React, the host and every other folder", () => {
    const wrong = files
      .filter((f) => f.folder === "model")
      .flatMap((f) => f.imports.filter((spec) => !spec.startsWith("./")).map((spec) => `${f.name} imports ${spec}`));
    expect(wrong).toEqual([]);
  });

  it("imports nothing from a higher or an equal neighbouring layer", () => {
    const wrong: string[] = [];
    for (const f of files) {
      for (const spec of f.imports) {
        if (!spec.startsWith(".")) continue;
        const resolved = resolve(dirname(f.path), spec);
        // The version is read from package.json, where it is kept.
        if (resolved === PACKAGE_JSON) continue;
        const target = folderOf(resolved);
        if (target === f.folder) continue;
        if ((LAYERS[target] ?? Infinity) >= (LAYERS[f.folder] ?? -Infinity)) {
          wrong.push(`${f.name} (${f.folder}) imports ${spec} (${target})`);
        }
      }
    }
    expect(wrong).toEqual([]);
  });

  it("reads imports the way the checks expect", () => {
    expect(
      importsOf(
        'import { a } from "./a";\nimport type {\n  B,\n} from "../b";\nexport { c } from "./c";\nimport "./d.css";\nconst e = import("./e");',
      ),
    ).toEqual(["./a", "../b", "./c", "./d.css", "./e"]);
  });
});

// A benchmark's page script: `entry` and everything it imports, bundled by
// Vite into one script that, run in a page, sets the global `name` to the
// entry's exports.
import { fileURLToPath } from "node:url";
import { build } from "vite";

export async function bundleForPage(entry: URL, name: string): Promise<string> {
  const out = await build({
    configFile: false,
    logLevel: "warn",
    build: { write: false, minify: true, lib: { entry: fileURLToPath(entry), name, formats: ["iife"], fileName: () => `${name}.js` } },
  });
  const chunk = (Array.isArray(out) ? out[0]! : out) as { output: Array<{ type: string; code?: string }> };
  return chunk.output.find((o) => o.type === "chunk")!.code!;
}

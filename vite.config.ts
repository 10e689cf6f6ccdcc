import { defineConfig, type Alias } from "vite";
import { fileURLToPath } from "node:url";

/**
 * The UI is written as React function components and runs on Preact through
 * preact/compat: every window evaluates about 20 KB of library script instead
 * of React and React-DOM's 220 KB, and each note window holds that much less.
 * tsconfig.json maps the types the same way.
 */
export const reactOnPreact: Alias[] = [
  { find: /^react$/, replacement: "preact/compat" },
  { find: /^react-dom$/, replacement: "preact/compat" },
  { find: /^react-dom\/client$/, replacement: "preact/compat/client" },
  { find: /^react\/jsx-runtime$/, replacement: "preact/compat/jsx-runtime" },
  { find: /^react\/jsx-dev-runtime$/, replacement: "preact/compat/jsx-dev-runtime" },
];

// The page lives in assets/; the bundle goes to dist/, which the host build
// compiles into the program and the browser tests serve as they are.
export default defineConfig({
  root: fileURLToPath(new URL("./assets", import.meta.url)),
  base: "./",
  resolve: { alias: reactOnPreact },
  define: {
    // The maker's website, shown in the About dialog; a build-time setting.
    __PAPERWICK_WEBSITE__: JSON.stringify(process.env.PAPERWICK_WEBSITE ?? "https://paperwick.example"),
    // A build of another version than package.json's (tools/release --version).
    ...(process.env.PAPERWICK_VERSION ? { __PAPERWICK_VERSION__: JSON.stringify(process.env.PAPERWICK_VERSION) } : {}),
  },
  build: {
    outDir: fileURLToPath(new URL("./dist", import.meta.url)),
    emptyOutDir: true,
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // A chunk with account, sync or update code, which only the board
        // loads and only once it has painted, is named for it.
        chunkFileNames: (chunk) => {
          const part = chunk.moduleIds.map((id) => /\/ui\/(account|sync|update)\//.exec(id)?.[1]).find(Boolean);
          return part ? (chunk.name === part ? `assets/${part}-[hash].js` : `assets/${part}-[name]-[hash].js`) : "assets/[name]-[hash].js";
        },
      },
    },
  },
});

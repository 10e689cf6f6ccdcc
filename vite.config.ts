import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { fileURLToPath } from "node:url";

// The page lives in assets/; the bundle goes to dist/, which the host build
// compiles into the program and the browser tests serve as they are.
export default defineConfig({
  root: fileURLToPath(new URL("./assets", import.meta.url)),
  base: "./",
  plugins: [react()],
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
  },
});

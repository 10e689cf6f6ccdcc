// Lint for the UI and its tests: the TypeScript rules, the rules of hooks,
// and the layers of ui/ (a folder imports only from its own folder or from a
// lower layer; ui/model from nothing outside itself).
import { readdirSync } from "node:fs";
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

/** Each folder of ui/ and its layer; a folder may import from folders of a lower number. */
const LAYERS = {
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
};

// A new folder gets its place among the layers before anything is checked.
const unplaced = readdirSync(new URL("./ui", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory() && !(entry.name in LAYERS))
  .map((entry) => `ui/${entry.name}`);
if (unplaced.length > 0) throw new Error(`${unplaced.join(", ")}: no layer given in eslint.config.js`);

/** For each folder, the imports it may not make: the folders of its own layer or above, but itself. */
const layerRules = Object.entries(LAYERS).map(([folder, layer]) => {
  const above = Object.entries(LAYERS)
    .filter(([other, otherLayer]) => other !== folder && otherLayer >= layer)
    .map(([other]) => other);
  const patterns = above.map((other) => ({
    group: [`../${other}`, `../${other}/*`, `../../${other}`, `../../${other}/*`],
    message: `ui/${folder} stands below ui/${other} and does not import from it.`,
  }));
  // The plain logic of the model imports nothing from outside its folder.
  if (folder === "model")
    patterns.push({ group: ["../*", "react", "react-dom", "react/*"], message: "ui/model is plain logic: nothing outside it." });
  // The account, sync and update code is the board's, loaded once it has
  // painted: the board import()s it, a note window never loads it.
  const later = ["account", "sync", "update"].flatMap((other) => [`../${other}`, `../${other}/*`]);
  if (folder === "board")
    patterns.push({
      group: later,
      allowTypeImports: true,
      message: "The board loads this once it has painted: import() it (ui/board/later.tsx).",
    });
  const rules = { "no-restricted-imports": ["error", { patterns }] };
  if (folder === "note") {
    patterns.push({ group: later, allowTypeImports: true, message: "A note window never loads the account, sync or update code." });
    rules["no-restricted-syntax"] = [
      "error",
      {
        selector: "ImportExpression[source.value=/^\\.\\.\\/(account|sync|update)(\\/|$)/]",
        message: "A note window never loads the account, sync or update code.",
      },
    ];
  }
  return { files: [`ui/${folder}/**/*.{ts,tsx}`], ignores: ["**/*.test.{ts,tsx}"], rules };
});

export default tseslint.config(
  { ignores: ["dist/**", "build/**", "build-*/**", "node_modules/**", "server/**", ".cache/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // `{ seq: _seq, ...rest }` leaves a field out on purpose.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true, argsIgnorePattern: "^_" }],
    },
  },
  {
    // Test scaffolding reads JSON of any shape (WebDriver answers, data files, fake services).
    files: ["tests/**/*.ts", "**/test-support.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
  ...layerRules,
);

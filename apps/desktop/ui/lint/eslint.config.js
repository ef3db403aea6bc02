// ESLint for the web UI: the recommended JavaScript and TypeScript rules and the rules of React hooks.
// It lives in its own folder with its own TypeScript, because the UI's compiler has no library interface
// for the linter's parser; it runs from the UI folder with `-c lint/eslint.config.js`.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The main page's folders in layers, top to bottom. A folder imports values only from the layers below its own
// (types may point anywhere: they are gone at build). Features are side by side and do not import each other;
// what two of them share moves down.
const layers = [
  { name: "the app", folders: ["app"] },
  {
    name: "a feature",
    folders: [
      "account",
      "calendar",
      "catalogue",
      "chats",
      "desktop",
      "exports",
      "folders",
      "imports",
      "recording-view",
      "support",
      "workspace",
    ],
  },
  { name: "the shared widgets and the recording", folders: ["ui", "recording"] },
  { name: "the shared services", folders: ["services", "notes", "live", "upload"] },
  { name: "the shared stores", folders: ["errors", "auth", "sealed", "store"] },
  { name: "the base", folders: ["api", "i18n"] },
];
const anyOf = (folders) => `^(\\.\\./)+(${folders.join("|")})/`;
const layerRules = layers.flatMap((layer, index) => {
  const above = layers.slice(0, index).flatMap((upper) => upper.folders);
  return layer.folders.map((folder) => {
    const sideways = layer.folders.filter((other) => other !== folder);
    const patterns = [];
    if (above.length > 0)
      patterns.push({
        regex: anyOf(above),
        allowTypeImports: true,
        message: `${folder}/ is ${layer.name}: it imports values only from the layers below its own.`,
      });
    if (sideways.length > 0)
      patterns.push({
        regex: anyOf(sideways),
        allowTypeImports: true,
        message: `${folder}/ is ${layer.name}: it does not import its neighbours in that layer; move what they share down.`,
      });
    return {
      files: [`src/main/${folder}/**/*.{ts,tsx}`],
      rules: patterns.length > 0 ? { "@typescript-eslint/no-restricted-imports": ["error", { patterns }] } : {},
    };
  });
});

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "lint/**", "test-results/**"] },
  {
    files: ["**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: { "react-hooks": reactHooks },
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      // A leading underscore marks a value taken only to be left out (a rest pattern, a callback's unused argument).
      // File names and report texts are cleaned of control characters on purpose.
      "no-control-regex": "off",
      // Custom elements are typed by adding to React's JSX namespace.
      "@typescript-eslint/no-namespace": ["error", { allowDeclarations: true }],
      "@typescript-eslint/no-unused-vars": [
        "error",
        {
          argsIgnorePattern: "^_",
          varsIgnorePattern: "^_",
          destructuredArrayIgnorePattern: "^_",
          caughtErrors: "none",
        },
      ],
    },
  },
  {
    // Playwright's fixtures take an empty first pattern and call `use`, which is not React's.
    files: ["e2e/**/*.ts"],
    rules: { "no-empty-pattern": "off", "react-hooks/rules-of-hooks": "off" },
  },
  ...layerRules,
  {
    // Components take the page's services from `ServicesContext` (`useServices`) and other modules are handed
    // what they need; only the app and the wiring modules that are made once with the page import them.
    files: ["src/main/**/*.{ts,tsx}"],
    ignores: ["src/main/app/**", "src/main/services/**", "src/main/recording/live-adapter.ts"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              regex: "^(\\.\\./)+services/host$",
              message: "Take the page's services from ServicesContext (useServices), or have them handed in.",
            },
          ],
        },
      ],
    },
  },
);

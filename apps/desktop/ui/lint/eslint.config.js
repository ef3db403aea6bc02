// ESLint for the web UI: the recommended JavaScript and TypeScript rules and the rules of React hooks.
// It lives in its own folder with its own TypeScript, because the UI's compiler has no library interface
// for the linter's parser; it runs from the UI folder with `-c lint/eslint.config.js`.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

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
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", destructuredArrayIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    // Playwright's fixtures take an empty first pattern and call `use`, which is not React's.
    files: ["e2e/**/*.ts"],
    rules: { "no-empty-pattern": "off", "react-hooks/rules-of-hooks": "off" },
  },
);

import { defineConfig } from "@playwright/test";
import base from "../playwright.config";

// Measurements in Debian's Chromium, run by hand: npx playwright test -c bench. Not part of the tests.
export default defineConfig({
  ...base,
  testDir: ".",
  testMatch: "**/*.bench.ts",
  outputDir: "../test-results/bench",
  workers: 1,
  timeout: 300_000,
});

// How long the page takes to seal an imported file of 100 MB whole in memory, with the browser's Web
// Crypto, as an import does before its PUT. Prints the figure; asserts nothing about time.
import { test, expect } from "@playwright/test";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";

const root = join(import.meta.dirname, "..");
const ORIGIN = "http://127.0.0.1:9";
const MB = 1_000_000;

test("sealing 100 MB in Chromium", async ({ page }) => {
  const outDir = join(root, "test-results", "bench-sealed-module");
  await build({
    configFile: false,
    logLevel: "error",
    build: {
      outDir,
      emptyOutDir: true,
      minify: false,
      lib: { entry: join(root, "src/main/sealed/sealed.ts"), formats: ["es"], fileName: () => "sealed.js" },
    },
  });
  const moduleText = readFileSync(join(outDir, "sealed.js"), "utf8");
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/sealed.js") return route.fulfill({ contentType: "text/javascript", body: moduleText });
    return route.fulfill({ contentType: "text/html", body: "<!doctype html><title>bench</title>" });
  });
  await page.goto(`${ORIGIN}/`);
  const result = await page.evaluate(async (size) => {
    const m = await import(`${location.origin}/sealed.js`);
    const plain = new Uint8Array(size);
    for (let i = 0; i < size; i += 65_536) crypto.getRandomValues(plain.subarray(i, Math.min(size, i + 65_536)));
    const key = crypto.getRandomValues(new Uint8Array(32));
    const identity = {
      recordingId: "0193b3c2-8f00-7000-8000-000000000001",
      deviceId: "0193b3c2-8f00-7000-8000-000000000002",
      run: 0,
      seq: 0,
    };
    const runs: number[] = [];
    let length = 0;
    for (let run = 0; run < 3; run++) {
      const start = performance.now();
      const sealed = await m.seal(plain, key, identity);
      runs.push(performance.now() - start);
      length = sealed.length;
    }
    return { runs, length };
  }, 100 * MB);
  expect(result.length).toBe(56 + 100 * MB + 16 * Math.ceil((100 * MB) / 65_536));
  const best = Math.min(...result.runs);
  console.log(
    `sealing 100 MB in Chromium: ${result.runs.map((ms) => ms.toFixed(0)).join(", ")} ms (best ${best.toFixed(0)} ms, ${((100 * MB) / MB / (best / 1000)).toFixed(0)} MB/s)`,
  );
});

// The page's sealed objects in the browser: the same shared vectors as in Node, with the browser's own
// Web Crypto behind AES-256-GCM.
import { test, expect } from "@playwright/test";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { build } from "vite";

const root = join(import.meta.dirname, "..");
const vectors = JSON.parse(readFileSync(join(root, "../../../components/seal/tests/data/vectors.json"), "utf8"));
const ORIGIN = "http://127.0.0.1:9";

let moduleText = "";

test.beforeAll(async ({}, testInfo) => {
  const outDir = join(root, "test-results", `sealed-module-${testInfo.workerIndex}`);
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
  moduleText = readFileSync(join(outDir, "sealed.js"), "utf8");
});

test("the shared vectors open and are reproduced byte for byte in Chromium", async ({ page }) => {
  await page.route(`${ORIGIN}/**`, (route) => {
    const path = new URL(route.request().url()).pathname;
    if (path === "/sealed.js") return route.fulfill({ contentType: "text/javascript", body: moduleText });
    return route.fulfill({ contentType: "text/html", body: "<!doctype html><title>sealed</title>" });
  });
  await page.goto(`${ORIGIN}/`);
  const result = await page.evaluate(async (v) => {
    const m = await import(`${location.origin}/sealed.js`);
    const hex = (text: string) => new Uint8Array(text.match(/../g)?.map((b) => parseInt(b, 16)) ?? []);
    const toHex = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    const given = (bytes: Uint8Array) => () => bytes;
    const key = hex(v.recordingKey);
    const identity = { recordingId: v.recordingId, deviceId: v.deviceId, run: v.run, seq: v.seq };
    const pieces = [];
    for (const piece of v.pieces) {
      const opened = await m.open(hex(piece.sealed), key, identity);
      const sealed = await m.seal(hex(piece.plaintext), key, identity, given(hex(piece.noncePrefix)));
      pieces.push({ opened: toHex(opened.plaintext), sealed: toHex(sealed) });
    }
    const sealedKey = await m.sealDataKey(key, v.recordingId, hex(v.masterPublicKey), given(hex(v.ephemeralRandom)));
    const pattern = Uint8Array.from({ length: v.patternPiece.plaintextLength }, (_, i) => (i * 31 + 7) & 0xff);
    const big = await m.seal(pattern, key, identity, given(hex(v.patternPiece.noncePrefix)));
    const digest = toHex(new Uint8Array(await crypto.subtle.digest("SHA-256", big)));
    const cut = await m.open(big.subarray(0, 56 + 65_552), key);
    return { pieces, sealedKey: m.toBase64(sealedKey), digest, cutLength: cut.plaintext.length };
  }, vectors);
  expect(result.pieces).toEqual(
    vectors.pieces.map((p: { plaintext: string; sealed: string }) => ({ opened: p.plaintext, sealed: p.sealed })),
  );
  expect(result.sealedKey).toBe(vectors.sealedKey);
  expect(result.digest).toBe(vectors.patternPiece.sealedSha256);
  expect(result.cutLength).toBe(65_536);
});

import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The component framework with its DOM renderer, the shell bridge, the theme switch and the icon base.
const runtimeModules =
  /node_modules[\\/](react|react-dom|scheduler)[\\/]|@phosphor-icons[\\/]react[\\/]dist[\\/]lib[\\/]|src[\\/]shell[\\/]|src[\\/]theme\.ts/;

const here = (path: string) => resolve(import.meta.dirname, path);

// Three pages, one entry module each, and named shared modules; the native build embeds dist/ as its
// asset table, so this shape is checked by tests/build-shape.test.ts.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        main: here("index.html"),
        prompt: here("prompt.html"),
        island: here("island.html"),
        // Loaded on demand by the main page's recording player.
        "playback-sample": here("src/playback-sample.ts"),
      },
      preserveEntrySignatures: "exports-only",
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: {
          groups: [
            {
              name: "runtime",
              test: runtimeModules,
              priority: 3,
            },
            {
              name: "recorder",
              test: /src[\\/]recorder[\\/]|node_modules[\\/]tailwind-merge[\\/]|@phosphor-icons[\\/]react[\\/]dist[\\/](csr|defs)[\\/](Pause|Play|Stop)\./,
              priority: 2,
            },
            {
              name: "brand",
              test: /src[\\/]brand\.ts|@phosphor-icons[\\/]react[\\/]dist[\\/](csr|defs)[\\/](CheckCircle|Warning|X|MicrophoneSlash|SpeakerSlash)\./,
              priority: 2,
            },
          ],
        },
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    environment: "node",
    // Suites that import the page's modules afresh in a hook transform them there; on a machine busy with
    // other builds that alone can take more than the default 10 s. These are deadlines, not timings.
    hookTimeout: 60_000,
    testTimeout: 30_000,
  },
});

// The shape of the production build that the native asset table is generated from: three pages, one
// entry module each, the named shared modules, three style sheets and the font subsets, all but the
// pages under /assets/ with a content hash, and no inline script anywhere.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const dist = join(import.meta.dirname, "..", "dist");
const read = (path: string) => readFileSync(join(dist, path), "utf8");

if (!existsSync(join(dist, "index.html"))) {
  throw new Error(`no build in ${dist}: run "npm run build" before the tests`);
}

const assets = readdirSync(join(dist, "assets"));
const HASHED = /^(?<name>[\w.-]+)-[\w-]{8}\.(?<ext>js|css|woff2)$/;
const nameOf = (file: string) => HASHED.exec(file)?.groups?.name;
const assetNamed = (name: string, ext: string) => {
  const found = assets.filter((file) => nameOf(file) === name && file.endsWith(`.${ext}`));
  expect(found, `${name}.${ext}`).toHaveLength(1);
  return `/assets/${found[0]}` as string;
};

const runtime: string = assetNamed("runtime", "js");
const brand: string = assetNamed("brand", "js");
const recorder: string = assetNamed("recorder", "js");
// The bundler's helpers for the framework's CommonJS modules, imported by the modules that need them.
const helpers = assets.filter((file) => nameOf(file) === "rolldown-runtime").map((file) => `/assets/${file}`);

const pages = {
  "index.html": { entry: "main", preloads: [runtime, brand, recorder], notPreloaded: [], fonts: 23, bodyClass: null },
  "prompt.html": {
    entry: "prompt",
    preloads: [runtime, brand],
    notPreloaded: [recorder],
    fonts: 11,
    bodyClass: "prompt",
  },
  "island.html": { entry: "island", preloads: [runtime, recorder], notPreloaded: [brand], fonts: 11, bodyClass: null },
} as const;

const attribute = (tag: string, name: string) => new RegExp(`\\s${name}(?:="([^"]*)")?(?=[\\s>/])`).exec(tag);

describe("the build", () => {
  it("holds the three pages and the assets folder, nothing else", () => {
    expect(readdirSync(dist).sort()).toEqual(["assets", "index.html", "island.html", "prompt.html"]);
  });

  it("names every asset with a content hash", () => {
    for (const file of assets) expect(file).toMatch(HASHED);
  });

  it("has one script per entry and shared module, the on-demand sample player, speech client, typesetter and robot", () => {
    const scripts = assets
      .filter((file) => file.endsWith(".js"))
      .map(nameOf)
      .sort();
    const expected = [
      "agent-robot-avatar",
      "brand",
      "island",
      "main",
      "playback-sample",
      "prompt",
      "recorder",
      "runtime",
      "speech-client",
      "typesetter",
    ];
    expect(scripts.filter((name) => name !== "rolldown-runtime")).toEqual(expected);
    expect(read(assetNamed("playback-sample", "js"))).toContain("samplePlayback");
    expect(read(assetNamed("typesetter", "js"))).toContain("typesetMath");
    const robot = read(assetNamed("agent-robot-avatar", "js"));
    expect(robot).toContain("agent-robot-avatar");
    expect(robot).toContain("AgentRobotAvatar");
  });

  it("has one style sheet per page and the five font families' subsets", () => {
    expect(
      assets
        .filter((file) => file.endsWith(".css"))
        .map(nameOf)
        .sort(),
    ).toEqual(["island", "main", "prompt"]);
    const fonts = assets
      .filter((file) => file.endsWith(".woff2"))
      .map(nameOf)
      .sort();
    const subsets = {
      geist: ["cyrillic-ext", "cyrillic", "vietnamese", "latin-ext", "latin"],
      "geist-mono": ["cyrillic-ext", "cyrillic", "symbols2", "vietnamese", "latin-ext", "latin"],
      newsreader: ["vietnamese", "latin-ext", "latin"],
      estedad: ["arabic", "vietnamese", "latin-ext", "latin"],
      "noto-sans-arabic": ["arabic", "math", "symbols", "latin-ext", "latin"],
    };
    const expected = Object.entries(subsets).flatMap(([family, names]) =>
      names.map((subset) => `${family}-${subset}-wght-normal`),
    );
    expect(fonts).toEqual(expected.sort());
  });

  describe.each(Object.entries(pages))("%s", (page, shape) => {
    const html = read(page);
    const tags = (name: string) => html.match(new RegExp(`<${name}\\b[^>]*>`, "g")) ?? [];

    it("is an English UTF-8 document titled Quon with an empty root", () => {
      expect(html).toMatch(/^<!doctype html>/i);
      expect(html).toMatch(/<html lang="en">/);
      expect(html).toMatch(/<meta charset="UTF-8"/);
      expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
      expect(html).toMatch(/<title>Quon<\/title>/);
      const body = /<body([^>]*)>([\s\S]*)<\/body>/.exec(html)!;
      expect(body[2].trim()).toBe('<div id="root"></div>');
      expect(attribute(`<body${body[1]}>`, "class")?.[1] ?? null).toBe(shape.bodyClass);
    });

    it("loads one entry module, no inline script", () => {
      const scripts = tags("script");
      expect(scripts).toHaveLength(1);
      const script = scripts[0] ?? "";
      expect(attribute(script, "type")?.[1]).toBe("module");
      expect(attribute(script, "crossorigin")).not.toBeNull();
      expect(attribute(script, "src")?.[1]).toBe(assetNamed(shape.entry, "js"));
      expect(html.match(/<script\b[^>]*>([\s\S]*?)<\/script>/g)!.every((tag) => /><\/script>$/.test(tag))).toBe(true);
    });

    it("preloads the shared modules its entry imports and links its style sheet", () => {
      const links = tags("link");
      const preloads = links.filter((tag) => attribute(tag, "rel")?.[1] === "modulepreload");
      const sheets = links.filter((tag) => attribute(tag, "rel")?.[1] === "stylesheet");
      for (const tag of links) expect(attribute(tag, "crossorigin")).not.toBeNull();
      const preloaded = preloads.map((tag) => attribute(tag, "href")?.[1]);
      expect(preloaded.filter((href) => !helpers.includes(href!)).sort()).toEqual([...shape.preloads].sort());
      for (const absent of shape.notPreloaded) expect(preloaded).not.toContain(absent);
      expect(sheets.map((tag) => attribute(tag, "href")?.[1])).toEqual([assetNamed(shape.entry, "css")]);

      const entry = read(assetNamed(shape.entry, "js").slice(1));
      for (const href of shape.preloads) expect(entry).toContain(`"./${href!.slice("/assets/".length)}"`);
      // The on-demand chunks are never preloaded.
      for (const lazy of ["agent-robot-avatar", "speech-client", "typesetter", "playback-sample"])
        expect(preloaded).not.toContain(assetNamed(lazy, "js"));
    });

    it("declares its font families from files that exist", () => {
      const css = read(assetNamed(shape.entry, "css").slice(1));
      const faces = css.match(/@font-face\s*\{[^}]*\}/g) ?? [];
      expect(faces).toHaveLength(shape.fonts);
      for (const face of faces) {
        const url = /url\(["']?\/assets\/([^)"']+)["']?\)/.exec(face)![1];
        expect(assets).toContain(url);
        expect(face).toMatch(/format\(["']?woff2-variations["']?\)/);
        expect(face).toMatch(/font-display:\s*swap/);
      }
    });

    it("has an inline style element only on the main page", () => {
      const styles = html.match(/<style\b[^>]*>([\s\S]*?)<\/style>/g) ?? [];
      if (page === "index.html") {
        expect(styles).toEqual([
          "<style>html{background:#f2f2ec}@media (prefers-color-scheme:dark){html{background:#1c1c1b}}</style>",
        ]);
      } else {
        expect(styles).toEqual([]);
      }
    });
  });
});

import { describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { parseBlocks } from "../../src/main/notes/blocks";
import { parseInline, type Inline } from "../../src/main/notes/inline";
import { mendUnfinished } from "../../src/main/notes/unfinished";
import { directionOf, rightToLeftFace } from "../../src/main/notes/direction";
import { MathCache, MathTypesetter } from "../../src/main/notes/math";
import { NotesText } from "../../src/main/notes/NotesText";
import { typesetMath } from "../../src/typesetter";

const ID = "0190a0b1-2c3d-7e4f-8a9b-0c1d2e3f4a5b";
const text = (value: string): Inline => ({ kind: "text", text: value });

describe("inline text", () => {
  it.each<[string, string, Inline[]]>([
    ["bold", "a **b** c", [text("a "), { kind: "strong", children: [text("b")] }, text(" c")]],
    [
      "emphasis with underscores",
      "_it_ and snake_case_name",
      [{ kind: "emphasis", children: [text("it")] }, text(" and snake_case_name")],
    ],
    ["strong emphasis", "***both***", [{ kind: "strong", children: [{ kind: "emphasis", children: [text("both")] }] }]],
    ["strike-through", "~~gone~~ ~one~", [{ kind: "strike", children: [text("gone")] }, text(" ~one~")]],
    ["unclosed emphasis is text", "a *b c", [text("a *b c")]],
    ["a closing run after white space does not close", "**a **", [text("**a **")]],
    ["two prices are no mathematics", "It costs $5 or $10 today", [text("It costs $5 or $10 today")]],
    [
      "inline then displayed mathematics",
      "$x^2$ then $$\\int f$$",
      [
        { kind: "math", tex: "x^2", display: false, source: "$x^2$" },
        text(" then "),
        { kind: "math", tex: "\\int f", display: true, source: "$$\\int f$$" },
      ],
    ],
    [
      "bracket mathematics",
      "\\(a\\) \\[b\\]",
      [
        { kind: "math", tex: "a", display: false, source: "\\(a\\)" },
        text(" "),
        { kind: "math", tex: "b", display: true, source: "\\[b\\]" },
      ],
    ],
    ["blank bracket mathematics is text", "\\( \\)", [text("( )")]],
    ["escaped punctuation", "\\*not\\* \\$5", [text("*not* $5")]],
    ["code span with padding", "`` a`b ``", [{ kind: "code", text: "a`b" }]],
    ["unmatched backticks are text", "a `b", [text("a `b")]],
    [
      "citation of 1000-5000 ms",
      `see [[cite:${ID}:1000-5000]]`,
      [text("see "), { kind: "citation", recordingId: ID, fromMs: 1000, toMs: 5000 }],
    ],
    [
      "an https link",
      "[site](https://quon.example/a)",
      [{ kind: "link", href: "https://quon.example/a", children: [text("site")] }],
    ],
    [
      "an empty link text shows the address",
      "[](mailto:a@b.example)",
      [{ kind: "link", href: "mailto:a@b.example", children: [text("mailto:a@b.example")] }],
    ],
    ["an ftp link gives only its text", "[files](ftp://host/x)", [text("files")]],
    ["a javascript link gives only its text", "[click](javascript:alert(1))", [text("click")]],
    [
      "nested brackets in link text",
      "[a [b]](https://x.example)",
      [{ kind: "link", href: "https://x.example", children: [text("a [b]")] }],
    ],
    [
      "an image is not an image",
      "![alt](https://x.example/i.png)",
      [text("!"), { kind: "link", href: "https://x.example/i.png", children: [text("alt")] }],
    ],
    ["line breaks", "a<br>b<BR />c", [text("a"), { kind: "break" }, text("b"), { kind: "break" }, text("c")]],
    [
      "angle mail link",
      "<mailto:me@x.example>",
      [{ kind: "link", href: "mailto:me@x.example", children: [text("me@x.example")] }],
    ],
    [
      "autolinks without trailing punctuation",
      "See https://x.example/a?b=1). And (https://y.example/p).",
      [
        text("See "),
        { kind: "link", href: "https://x.example/a?b=1", children: [text("https://x.example/a?b=1")] },
        text("). And ("),
        { kind: "link", href: "https://y.example/p", children: [text("https://y.example/p")] },
        text(")."),
      ],
    ],
    ["no autolink inside a word", "xhttps://x.example", [text("xhttps://x.example")]],
  ])("%s", (_, source, nodes) => {
    expect(parseInline(source)).toEqual(nodes);
  });

  it.each<[string, string, Inline[]]>([
    ["bold while streaming", "a **bol", [text("a "), { kind: "strong", children: [text("bol")] }]],
    ["an unclosed code span shows as code", "run `npm ci", [text("run "), { kind: "code", text: "npm ci" }]],
    ["an unclosed bracket formula is held back", "so \\(x + ", [text("so ")]],
    ["an unclosed display formula is held back", "so $$x + ", [text("so ")]],
    ["a dollar that may still open is held back", "costs $5", [text("costs ")]],
    ["an unclosed link shows its text", "[the site", [text("the site")]],
    ["an unclosed link address shows its text", "[the site](https://x.exa", [text("the site")]],
  ])("%s", (_, source, nodes) => {
    expect(parseInline(source, true)).toEqual(nodes);
  });

  it("a dollar far from the end is text while streaming", () => {
    const source = `price $5 ${"word ".repeat(20)}`;
    expect(parseInline(source, true)).toEqual([text(source)]);
  });
});

describe("blocks", () => {
  it("reads a heading, a break, a paragraph joined with spaces and a fence", () => {
    expect(parseBlocks("## Title ##\n\n---\none\ntwo\n```ts extra\nconst a = 1;\n```")).toEqual([
      { kind: "heading", level: 2, text: "Title", from: 0, to: 1 },
      { kind: "break", from: 2, to: 3 },
      { kind: "paragraph", text: "one two", from: 3, to: 5 },
      { kind: "code", lang: "ts", text: "const a = 1;", open: false, from: 5, to: 8 },
    ]);
  });

  it("does not close a four-backtick fence with three", () => {
    expect(parseBlocks("````\na\n```\nb\n````\nafter")).toEqual([
      { kind: "code", lang: "", text: "a\n```\nb", open: false, from: 0, to: 5 },
      { kind: "paragraph", text: "after", from: 5, to: 6 },
    ]);
    expect(parseBlocks("````\na\n```")).toEqual([
      { kind: "code", lang: "", text: "a\n```", open: true, from: 0, to: 3 },
    ]);
  });

  it.each([
    ["one line", "$$x$$", [{ kind: "math", tex: "x", open: false, from: 0, to: 1 }]],
    ["text after the marker is a paragraph", "$$x$$ more", [{ kind: "paragraph", text: "$$x$$ more", from: 0, to: 1 }]],
    [
      "several lines, what follows the closing marker a paragraph",
      "\\[\na+b\n\\] and so",
      [
        { kind: "math", tex: "a+b", open: false, from: 0, to: 3 },
        { kind: "paragraph", text: "and so", from: 2, to: 3 },
      ],
    ],
    [
      "open to a blank line",
      "$$\na\n\nb",
      [
        { kind: "math", tex: "a", open: true, from: 0, to: 2 },
        { kind: "paragraph", text: "b", from: 3, to: 4 },
      ],
    ],
  ])("math block: %s", (_, source, blocks) => {
    expect(parseBlocks(source)).toEqual(blocks);
  });

  it("reads a two-column table with left and right alignment and pads a short row", () => {
    expect(parseBlocks("| Name | Cost |\n|:--|--:|\n| tea |")).toEqual([
      { kind: "table", align: ["left", "right"], head: ["Name", "Cost"], rows: [["tea", ""]], from: 0, to: 3 },
    ]);
  });

  it("keeps escaped bars and bars in code spans inside cells", () => {
    const [table] = parseBlocks("a | b\n:-: | ---\n`x|y` | c \\| d | cut");
    expect(table).toMatchObject({ align: ["center", null], head: ["a", "b"], rows: [["`x|y`", "c \\| d"]] });
  });

  it("reads task items, nested lists and a numbered list's start", () => {
    expect(parseBlocks("- [ ] open\n- [x] done\n  - inner\n\n3. three\n4. four")).toEqual([
      {
        kind: "list",
        ordered: false,
        start: 1,
        items: [
          { text: "open", checked: false, blocks: [] },
          {
            text: "done",
            checked: true,
            blocks: [
              {
                kind: "list",
                ordered: false,
                start: 1,
                items: [{ text: "inner", checked: null, blocks: [] }],
                from: 2,
                to: 3,
              },
            ],
          },
        ],
        from: 0,
        to: 3,
      },
      {
        kind: "list",
        ordered: true,
        start: 3,
        items: [
          { text: "three", checked: null, blocks: [] },
          { text: "four", checked: null, blocks: [] },
        ],
        from: 4,
        to: 6,
      },
    ]);
  });

  it("keeps a blank line inside an item when the next line is indented enough", () => {
    const [list] = parseBlocks("- one\n\n  more\n- two");
    expect(list).toMatchObject({
      kind: "list",
      items: [{ text: "one", blocks: [{ kind: "paragraph", text: "more" }] }, { text: "two" }],
    });
  });

  it("reads nested quotes with lists inside", () => {
    expect(parseBlocks("> a\n> > b\n> - c")).toEqual([
      {
        kind: "quote",
        blocks: [
          { kind: "paragraph", text: "a", from: 0, to: 1 },
          { kind: "quote", blocks: [{ kind: "paragraph", text: "b", from: 1, to: 2 }], from: 1, to: 2 },
          { kind: "list", ordered: false, start: 1, items: [{ text: "c", checked: null, blocks: [] }], from: 2, to: 3 },
        ],
        from: 0,
        to: 3,
      },
    ]);
  });

  it("counts a tab in indentation as four spaces", () => {
    const [list] = parseBlocks("- a\n\t- b");
    expect(list).toMatchObject({ items: [{ text: "a", blocks: [{ kind: "list", items: [{ text: "b" }] }] }] });
  });
});

describe("unfinished text", () => {
  it.each([
    ["a last line of only a list marker", "a\n-", "a"],
    ["a last line of only a heading marker", "a\n##", "a"],
    ["a last line of only a display marker", "a\n$$", "a"],
    ["a trailing unfinished citation", `see [[cite:${ID}:10`, "see"],
    ["a code block starting on the last line", "a\n\n```py", "a"],
    ["a code block with lines stays", "a\n```py\nx = 1", "a\n```py\nx = 1"],
    ["an open math block", "a\n\n$$\nx +", "a"],
    ["a table's last row", "| a | b |\n|---|---|\n| 1 | 2 |\n| 3", "| a | b |\n|---|---|\n| 1 | 2 |"],
    ["a table still forming", "text\n| a | b", "text"],
    ["a final lone star", "a **b*", "a **b**"],
    ["a final unpaired double star", "a **b** c **", "a **b** c"],
    ["an open strong gets its close", "**bol", "**bol**"],
    ["strong marks in code spans do not count", "`**` and **x", "`**` and **x**"],
    ["strong marks counted in the last block only", "**a**\n\n**b", "**a**\n\n**b**"],
    ["an open strong in a list's last item gets its close", "- **a** and **b\n- **c", "- **a** and **b\n- **c**"],
    ["an open strong in an earlier item leaves the last item alone", "- **a\n- b", "- **a\n- b"],
    [
      "a last item's continuation line counts with it",
      "1. x\n2. **long\n   still bold",
      "1. x\n2. **long\n   still bold**",
    ],
    ["the last item of a list in a quote", "> - **a\n> - **b", "> - **a\n> - **b**"],
  ])("%s", (_, source, mended) => {
    expect(mendUnfinished(source)).toBe(mended);
  });

  it("reads only the text at the end as unfinished", () => {
    const html = renderToStaticMarkup(createElement(NotesText, { text: "- costs $5\n- and `code", streaming: true }));
    expect(html).toContain("costs $5");
    expect(html).toContain("<code");
  });

  it("shows an opened bold as bold while streaming, and as typed once complete", () => {
    const streaming = renderToStaticMarkup(createElement(NotesText, { text: "Say **hel", streaming: true }));
    expect(streaming).toContain("<strong>hel</strong>");
    const done = renderToStaticMarkup(createElement(NotesText, { text: "Say **hel" }));
    expect(done).toContain("Say **hel");
    expect(done).not.toContain("<strong>");
  });
});

describe("direction", () => {
  it.each([
    ["English words", "the plan for today", "ltr"],
    ["Persian words", "برنامه امروز ما", "rtl"],
    ["more Persian than English", "جلسه با team امروز", "rtl"],
    ["as many of each", "سلام hello", null],
    ["numbers only", "12 34", null],
    ["Hebrew", "שלום עולם and", "rtl"],
  ])("%s", (_, source, dir) => {
    expect(directionOf(source)).toBe(dir);
  });

  it("picks the Persian face for Persian and the Arabic face for Arabic", () => {
    expect(rightToLeftFace("گزارش جلسه")).toBe("var(--quon-font-persian)");
    expect(rightToLeftFace("تقرير الاجتماع")).toBe("var(--quon-font-arabic)");
  });

  it("lays a Persian table out right to left and mathematics left to right", () => {
    const html = renderToStaticMarkup(createElement(NotesText, { text: "| نام | هزینه |\n|--|--:|\n| چای | $x$ |" }));
    expect(html).toMatch(/<table dir="rtl"/);
    expect(html).toMatch(/<code dir="ltr" data-math-source[^>]*>\$x\$<\/code>/);
  });
});

describe("typesetting", () => {
  it("drops the oldest entry past its size", () => {
    const cache = new MathCache(3);
    for (const tex of ["a", "b", "c"]) cache.set(tex, false, `<math>${tex}</math>`);
    cache.set("a", true, "<math>A</math>");
    expect(cache.get("a", false)).toBeUndefined();
    expect(cache.get("b", false)).toBe("<math>b</math>");
    expect(cache.get("a", true)).toBe("<math>A</math>");
    expect(cache.count).toBe(3);
  });

  it("holds 400 formulas by default", () => {
    const cache = new MathCache();
    for (let i = 0; i <= 400; i++) cache.set(`x_${i}`, false, "m");
    expect(cache.get("x_0", false)).toBeUndefined();
    expect(cache.get("x_1", false)).toBe("m");
  });

  it("loads the typesetter once, shows the source until then and keeps failures as source", async () => {
    const load = vi.fn(async () => typesetMath);
    const typesetter = new MathTypesetter(load);
    expect(typesetter.mathml("x^2", false)).toBeNull();
    expect(typesetter.mathml("y", true)).toBeNull();
    await typesetter.start();
    expect(load).toHaveBeenCalledTimes(1);
    expect(typesetter.mathml("x^2", false)).toMatch(/^<math[^>]*><msup>/);
    expect(typesetter.mathml("y", true)).toMatch(/display="block"/);
    expect(typesetter.mathml("\\frac{1", false)).toBeNull();
  });

  it("does not trust commands that load content and stops runaway macros", () => {
    for (const tex of ["\\href{javascript:alert(1)}{x}", "\\includegraphics{https://x.example/a.png}"]) {
      let mathml = "";
      try {
        mathml = typesetMath(tex, false);
      } catch {
        // Refused outright is as good.
      }
      expect(mathml).not.toMatch(/javascript:|x\.example/);
    }
    expect(() => typesetMath("\\def\\a{\\a\\a}\\a", false)).toThrow();
  });
});

describe("unsafe text", () => {
  it.each([
    "<img src=x onerror=alert(1)>",
    "<script>alert(1)</script>",
    "[click](javascript:alert(1))",
    "<javascript:alert(1)>",
    "| <img src=x onerror=alert(1)> | b |\n|---|---|\n| <script>x</script> | [a](javascript:x) |",
  ])("%s shows as text", (source) => {
    const html = renderToStaticMarkup(createElement(NotesText, { text: source, streaming: false }));
    expect(html).not.toMatch(/<img|<script|href="javascript/i);
  });
});

// Text that is still streaming in (an answer being written, live notes growing) is mended before it is
// read, so that half-written syntax never shows as raw marks for a moment.
import { LIST, parseBlocks, type Block } from "./blocks";

const MARKER_ONLY = /^\s*(?:[-*+]|\d{1,9}[.)]|#{1,6}|>|\||`{1,3}|~{1,3}|\$\$?|\\|\\\[)\s*$/;

/** The innermost last block: inside the last quote or the last list item. */
function lastLeaf(blocks: Block[]): Block | null {
  let block = blocks[blocks.length - 1] ?? null;
  for (;;) {
    if (block?.kind === "quote" && block.blocks.length > 0) block = block.blocks[block.blocks.length - 1];
    else if (block?.kind === "list") {
      const item = block.items[block.items.length - 1];
      if (!item || item.blocks.length === 0) return block;
      block = item.blocks[item.blocks.length - 1];
    } else return block;
  }
}

const QUOTE_MARKS = /^(?: {0,3}>[ \t]?)*/;

/**
 * The first line of a block's last part: for a list whose last item holds no blocks of its own, the line
 * of that item's marker (its other lines are its continuation); for any other block, its first line.
 */
function lastPartFrom(lines: string[], block: Block): number {
  if (block.kind !== "list") return block.from;
  for (let line = block.to - 1; line > block.from; line--) {
    if (LIST.test(lines[line].replace(QUOTE_MARKS, ""))) return line;
  }
  return block.from;
}

const withoutCodeSpans = (text: string) => text.replace(/(`+)[\s\S]*?\1/g, "");
const strongCount = (text: string) => (withoutCodeSpans(text).match(/\*\*/g) ?? []).length;

/** Mends a text whose end has not arrived yet. */
export function mendUnfinished(source: string): string {
  let text = source.trim();

  let lines = text.split("\n");
  if (lines.length > 0 && MARKER_ONLY.test(lines[lines.length - 1])) {
    lines.pop();
    text = lines.join("\n").trim();
  }

  const cite = text.lastIndexOf("[[");
  if (cite >= 0 && !text.slice(cite).includes("]]")) text = text.slice(0, cite).trim();

  lines = text.split("\n");
  const leaf = lastLeaf(parseBlocks(text));
  const end = lines.length;
  if (leaf && leaf.to >= end) {
    if (leaf.kind === "code" && leaf.from === end - 1) text = lines.slice(0, leaf.from).join("\n").trim();
    else if (leaf.kind === "math" && leaf.open) text = lines.slice(0, leaf.from).join("\n").trim();
    else if (leaf.kind === "table" && leaf.rows.length > 0)
      text = lines
        .slice(0, end - 1)
        .join("\n")
        .trim();
    else if (leaf.kind === "table") text = lines.slice(0, leaf.from).join("\n").trim();
    else if (leaf.kind === "paragraph" || leaf.kind === "list") {
      let cut = end;
      while (cut > leaf.from && /^[\s>]*\|/.test(lines[cut - 1])) cut--;
      if (cut < end) text = lines.slice(0, cut).join("\n").trim();
    }
  }

  // Strong marks balanced within the last block (of a list, its last item).
  lines = text.split("\n");
  const last = lastLeaf(parseBlocks(text));
  if (last && last.kind !== "code" && last.kind !== "math") {
    const from = lastPartFrom(lines, last);
    const head = lines.slice(0, from).join("\n");
    let tail = lines.slice(from).join("\n");
    if (/(^|[^*])\*$/.test(tail)) tail = tail.slice(0, -1).trimEnd();
    else if (tail.endsWith("**") && strongCount(tail) % 2 === 1) tail = tail.slice(0, -2).trimEnd();
    if (strongCount(tail) % 2 === 1) tail = `${tail.trimEnd()}**`;
    text = from > 0 ? `${head}\n${tail}` : tail;
  }
  return text;
}

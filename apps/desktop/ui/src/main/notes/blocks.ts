// The block grammar of the service's notes text: the text is split into lines and read into a tree of
// blocks, each keeping the range of source lines it came from (line numbers of the whole text, so that a
// quote's or a list item's blocks point at the same lines as the text that holds them).

export type Align = "left" | "right" | "center" | null;

export interface Lines {
  /** First source line. */
  from: number;
  /** One past the last source line. */
  to: number;
}

export interface ListItem {
  text: string;
  checked: boolean | null;
  blocks: Block[];
}

export type Block = Lines &
  (
    | { kind: "paragraph"; text: string }
    | { kind: "heading"; level: number; text: string }
    | { kind: "break" }
    | { kind: "quote"; blocks: Block[] }
    | { kind: "code"; lang: string; text: string; open: boolean }
    | { kind: "math"; tex: string; open: boolean }
    | { kind: "table"; align: Align[]; head: string[]; rows: string[][] }
    | { kind: "list"; ordered: boolean; start: number; items: ListItem[] }
  );

/** Leading white space with each tab counted as four spaces. */
function expandIndent(line: string): string {
  const lead = /^[ \t]*/.exec(line)![0];
  return lead.includes("\t") ? lead.replace(/\t/g, "    ") + line.slice(lead.length) : line;
}

const indentOf = (line: string) => /^ */.exec(line)![0].length;
const isBlank = (line: string) => line.trim() === "";

const FENCE = /^( *)(`{3,}|~{3,})([^`]*)$/;
const HEADING = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;
const BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}>[ \t]?(.*)$/;
export const LIST = /^( *)([-*+]|\d{1,9}[.)])[ \t]+(.*)$/;
const TASK = /^\[([ xX])\][ \t]+/;
const DELIMITER_CELL = /^:?-+:?$/;

/** The positions of the "|" of a line that split cells: not escaped, not in a code span or inline mathematics. */
function cellBars(line: string): number[] {
  const bars: number[] = [];
  let i = 0;
  while (i < line.length) {
    const c = line[i];
    if (c === "\\") {
      i += 2;
      continue;
    }
    if (c === "`") {
      const run = /^`+/.exec(line.slice(i))![0];
      const close = findRun(line, i + run.length, "`", run.length);
      if (close >= 0) {
        i = close + run.length;
        continue;
      }
      i += run.length;
      continue;
    }
    if (c === "$" && line[i + 1] !== "$" && line[i + 1] !== undefined && !/\s/.test(line[i + 1])) {
      const close = line.indexOf("$", i + 1);
      if (close > 0 && !/\s/.test(line[close - 1])) {
        i = close + 1;
        continue;
      }
    }
    if (c === "|") bars.push(i);
    i++;
  }
  return bars;
}

/** The start of the next run of exactly `length` of `char` from `from`, or -1. */
export function findRun(text: string, from: number, char: string, length: number): number {
  let i = from;
  while (i < text.length) {
    if (text[i] !== char) {
      i++;
      continue;
    }
    let end = i;
    while (text[end] === char) end++;
    if (end - i === length) return i;
    i = end;
  }
  return -1;
}

const holdsBar = (line: string) => cellBars(line).length > 0;

/** A table line's cells: split at the unescaped bars, one leading and one trailing bar dropped. */
export function splitCells(line: string): string[] {
  const text = line.trim();
  const bars = cellBars(text);
  const cells: string[] = [];
  let start = 0;
  for (const bar of bars) {
    cells.push(text.slice(start, bar));
    start = bar + 1;
  }
  cells.push(text.slice(start));
  if (bars[0] === 0) cells.shift();
  if (bars.length > 0 && bars[bars.length - 1] === text.length - 1 && cells.length > 0) cells.pop();
  return cells.map((cell) => cell.trim());
}

function alignmentRow(line: string, width: number): Align[] | null {
  if (!holdsBar(line) && width > 1) return null;
  const cells = splitCells(line);
  if (cells.length !== width || !cells.every((cell) => DELIMITER_CELL.test(cell))) return null;
  return cells.map((cell) => {
    const left = cell.startsWith(":");
    const right = cell.endsWith(":");
    return left && right ? "center" : right ? "right" : left ? "left" : null;
  });
}

function tableStart(lines: string[], i: number): Align[] | null {
  if (i + 1 >= lines.length || !holdsBar(lines[i])) return null;
  return alignmentRow(lines[i + 1], splitCells(lines[i]).length);
}

/** The math block at line i: its tex, the line after it, whether it is open and what follows its closing marker. */
function mathBlock(lines: string[], i: number): { tex: string; next: number; open: boolean; after: string } | null {
  const trimmed = lines[i].trim();
  const opener = trimmed.startsWith("$$") ? "$$" : trimmed.startsWith("\\[") ? "\\[" : null;
  if (!opener) return null;
  const closer = opener === "$$" ? "$$" : "\\]";
  const rest = trimmed.slice(2);
  const sameLine = rest.indexOf(closer);
  if (sameLine >= 0) {
    if (rest.slice(sameLine + 2).trim() !== "") return null;
    return { tex: rest.slice(0, sameLine), next: i + 1, open: false, after: "" };
  }
  const tex = [rest];
  for (let j = i + 1; j < lines.length; j++) {
    if (isBlank(lines[j])) return { tex: tex.join("\n"), next: j, open: true, after: "" };
    const at = lines[j].indexOf(closer);
    if (at >= 0) {
      tex.push(lines[j].slice(0, at));
      return { tex: tex.join("\n"), next: j + 1, open: false, after: lines[j].slice(at + 2).trim() };
    }
    tex.push(lines[j]);
  }
  return { tex: tex.join("\n"), next: lines.length, open: true, after: "" };
}

/** Whether line i begins a block other than a paragraph (and so ends a paragraph). */
function startsBlock(lines: string[], i: number): boolean {
  const line = lines[i];
  return (
    FENCE.test(line) ||
    mathBlock(lines, i) !== null ||
    HEADING.test(line) ||
    BREAK.test(line) ||
    QUOTE.test(line) ||
    LIST.test(line) ||
    tableStart(lines, i) !== null
  );
}

/** Reads the text into blocks. */
export function parseBlocks(text: string): Block[] {
  return readBlocks(text.split("\n").map(expandIndent), 0);
}

function readBlocks(lines: string[], offset: number): Block[] {
  const blocks: Block[] = [];
  let i = 0;
  const at = (from: number, to: number): Lines => ({ from: from + offset, to: to + offset });
  while (i < lines.length) {
    const line = lines[i];
    if (isBlank(line)) {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const [, indent, marker, info] = fence;
      const closing = new RegExp(`^ *${marker[0] === "`" ? "`" : "~"}{${marker.length},}[ \\t]*$`);
      const body: string[] = [];
      let j = i + 1;
      while (j < lines.length && !closing.test(lines[j])) {
        const own = Math.min(indent.length, indentOf(lines[j]));
        body.push(lines[j].slice(own));
        j++;
      }
      const open = j >= lines.length;
      blocks.push({
        kind: "code",
        lang: info.trim().split(/\s+/)[0] ?? "",
        text: body.join("\n"),
        open,
        ...at(i, open ? j : j + 1),
      });
      i = open ? j : j + 1;
      continue;
    }
    const math = mathBlock(lines, i);
    if (math) {
      blocks.push({ kind: "math", tex: math.tex.trim(), open: math.open, ...at(i, math.next) });
      if (math.after !== "") blocks.push({ kind: "paragraph", text: math.after, ...at(math.next - 1, math.next) });
      i = math.next;
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1].length, text: heading[2].trim(), ...at(i, i + 1) });
      i++;
      continue;
    }
    if (BREAK.test(line)) {
      blocks.push({ kind: "break", ...at(i, i + 1) });
      i++;
      continue;
    }
    if (QUOTE.test(line)) {
      const inner: string[] = [];
      let j = i;
      while (j < lines.length) {
        const quoted = QUOTE.exec(lines[j]);
        if (!quoted) break;
        inner.push(expandIndent(quoted[1]));
        j++;
      }
      blocks.push({ kind: "quote", blocks: readBlocks(inner, offset + i), ...at(i, j) });
      i = j;
      continue;
    }
    const align = tableStart(lines, i);
    if (align) {
      const head = splitCells(line);
      const rows: string[][] = [];
      let j = i + 2;
      while (j < lines.length && !isBlank(lines[j]) && holdsBar(lines[j])) {
        const cells = splitCells(lines[j]).slice(0, head.length);
        while (cells.length < head.length) cells.push("");
        rows.push(cells);
        j++;
      }
      blocks.push({ kind: "table", align, head, rows, ...at(i, j) });
      i = j;
      continue;
    }
    if (LIST.test(line)) {
      i = readList(lines, i, offset, blocks);
      continue;
    }
    const joined: string[] = [line.trim()];
    let j = i + 1;
    while (j < lines.length && !isBlank(lines[j]) && !startsBlock(lines, j)) {
      joined.push(lines[j].trim());
      j++;
    }
    blocks.push({ kind: "paragraph", text: joined.join(" "), ...at(i, j) });
    i = j;
  }
  return blocks;
}

/** Reads the list starting at line i into `blocks`; answers the line after it. */
function readList(lines: string[], i: number, offset: number, blocks: Block[]): number {
  const first = LIST.exec(lines[i])!;
  const ordered = /\d/.test(first[2]);
  const items: ListItem[] = [];
  const from = i;
  let indent = first[1].length;
  while (i < lines.length) {
    const marker = LIST.exec(lines[i]);
    if (!marker || /\d/.test(marker[2]) !== ordered || Math.abs(marker[1].length - indent) >= 2) break;
    indent = marker[1].length;
    const inside = indent + 2;
    const content = [marker[3]];
    const start = i;
    let j = i + 1;
    while (j < lines.length) {
      if (isBlank(lines[j])) {
        let next = j;
        while (next < lines.length && isBlank(lines[next])) next++;
        if (next < lines.length && indentOf(lines[next]) >= inside) {
          for (; j < next; j++) content.push("");
          continue;
        }
        break;
      }
      if (indentOf(lines[j]) < inside) break;
      content.push(lines[j].slice(inside));
      j++;
    }
    let checked: boolean | null = null;
    const task = TASK.exec(content[0]);
    if (task) {
      checked = task[1] !== " ";
      content[0] = content[0].slice(task[0].length);
    }
    const inner = readBlocks(content, offset + start);
    let text = "";
    if (inner[0]?.kind === "paragraph" && inner[0].from === offset + start)
      text = (inner.shift() as { text: string }).text;
    items.push({ text, checked, blocks: inner });
    i = j;
    // A blank line between items of one list.
    let next = i;
    while (next < lines.length && isBlank(lines[next])) next++;
    if (next > i && next < lines.length) {
      const again = LIST.exec(lines[next]);
      if (!again || /\d/.test(again[2]) !== ordered || Math.abs(again[1].length - indent) >= 2) break;
      i = next;
    }
  }
  blocks.push({
    kind: "list",
    ordered,
    start: ordered ? Number.parseInt(first[2], 10) : 1,
    items,
    from: from + offset,
    to: i + offset,
  });
  return i;
}

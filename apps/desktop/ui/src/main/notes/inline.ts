// The inline grammar of the notes text, read left to right into nodes. While a text streams in, the
// reading also stops before syntax whose end has not arrived, so that it never flashes as raw marks.
import { findRun } from "./blocks";

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "strong"; children: Inline[] }
  | { kind: "emphasis"; children: Inline[] }
  | { kind: "strike"; children: Inline[] }
  | { kind: "code"; text: string }
  | { kind: "math"; tex: string; display: boolean; source: string }
  | { kind: "link"; href: string; children: Inline[] }
  | { kind: "citation"; recordingId: string; fromMs: number; toMs: number }
  | { kind: "break" };

const PUNCTUATION = /[!-/:-@[-`{-~]/;
const CITATION = /^\[\[cite:([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}):(\d+)-(\d+)\]\]/i;
const LINE_BREAK = /^<br ?\/?>/i;
const ANGLE_LINK = /^<((?:https?:\/\/|mailto:)[^\s<>]+)>/i;
const BARE_LINK = /^https?:\/\/[^\s<]+/i;
const LINK_TRAILING = /[.,;:!?'")\]}*_~]+$/;
const SAFE_ADDRESS = /^(https?:\/\/|mailto:)/i;
const MATH_REACH = 400;
const STREAM_DOLLAR_REACH = 80;

/** Whether an address may become a live link: http, https and mailto only. */
export const isSafeAddress = (address: string): boolean => SAFE_ADDRESS.test(address);

const isSpace = (c: string | undefined) => c !== undefined && /\s/.test(c);
const isWordChar = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}]/u.test(c);

/** The end of the code span opened at `at` and the length of its fence, or null when it is not closed. */
function codeSpanEnd(text: string, at: number): { close: number; length: number } | null {
  let length = 0;
  while (text[at + length] === "`") length++;
  const close = findRun(text, at + length, "`", length);
  return close < 0 ? null : { close, length };
}

/** The closing "$" of inline mathematics opened at `at`, or -1. */
function dollarClose(text: string, at: number): number {
  const next = text[at + 1];
  if (next === undefined || isSpace(next) || next === "$") return -1;
  const limit = Math.min(text.length, at + 1 + MATH_REACH);
  for (let j = at + 1; j < limit; j++) {
    if (text[j] === "\\") {
      j++;
      continue;
    }
    if (text[j] === "$" && !isSpace(text[j - 1]) && !/[0-9]/.test(text[j + 1] ?? "")) return j;
  }
  return -1;
}

/** The bracket closing the one at `at`, with nesting and escapes. */
function matchingBracket(text: string, at: number, open: string, close: string): number {
  let depth = 0;
  for (let j = at; j < text.length; j++) {
    const c = text[j];
    if (c === "\\") {
      j++;
      continue;
    }
    if (c === open) depth++;
    else if (c === close && --depth === 0) return j;
  }
  return -1;
}

/** The run of emphasis marks at `at` that may open, with its length, or null. */
function emphasisRun(text: string, at: number): { char: string; length: number } | null {
  const char = text[at];
  if (char !== "*" && char !== "_" && char !== "~") return null;
  let length = 0;
  while (text[at + length] === char) length++;
  if (char === "~" ? length !== 2 : length > 3) return null;
  if (text[at + length] === undefined || isSpace(text[at + length])) return null;
  if (char === "_" && isWordChar(text[at - 1])) return null;
  return { char, length };
}

/** The closing run for an emphasis opened at `at`, skipping escapes, code spans and inline mathematics. */
function emphasisClose(text: string, at: number, char: string, length: number): number {
  let j = at + length;
  while (j < text.length) {
    const c = text[j];
    if (c === "\\") {
      j += 2;
      continue;
    }
    if (c === "`") {
      const span = codeSpanEnd(text, j);
      if (span) {
        j = span.close + span.length;
        continue;
      }
    }
    if (c === "$" && text[j + 1] !== "$") {
      const close = dollarClose(text, j);
      if (close > 0) {
        j = close + 1;
        continue;
      }
    }
    if (c === char) {
      let end = j;
      while (text[end] === char) end++;
      if (end - j === length && j > at + length && !isSpace(text[j - 1]) && !(char === "_" && isWordChar(text[end])))
        return j;
      j = end;
      continue;
    }
    j++;
  }
  return -1;
}

/** Reads inline text into nodes; `streaming` marks text whose end has not arrived yet. */
export function parseInline(text: string, streaming = false): Inline[] {
  const nodes: Inline[] = [];
  let buffer = "";
  const flush = () => {
    if (buffer !== "") nodes.push({ kind: "text", text: buffer });
    buffer = "";
  };
  const push = (node: Inline) => {
    flush();
    nodes.push(node);
  };
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    const rest = text.slice(i);

    if (c === "\\") {
      const next = text[i + 1];
      if (next === "(" || next === "[") {
        const closer = next === "(" ? "\\)" : "\\]";
        const close = text.indexOf(closer, i + 2);
        if (close >= 0 && text.slice(i + 2, close).trim() !== "") {
          const tex = text.slice(i + 2, close);
          push({ kind: "math", tex, display: next === "[", source: text.slice(i, close + 2) });
          i = close + 2;
          continue;
        }
        if (close < 0 && streaming) break;
      }
      if (next !== undefined && next.charCodeAt(0) < 128 && PUNCTUATION.test(next)) {
        buffer += next;
        i += 2;
        continue;
      }
      buffer += c;
      i++;
      continue;
    }

    if (c === "`") {
      const span = codeSpanEnd(text, i);
      let length = 0;
      while (text[i + length] === "`") length++;
      if (span) {
        let code = text.slice(i + length, span.close);
        if (code.length > 2 && code.startsWith(" ") && code.endsWith(" ")) code = code.slice(1, -1);
        push({ kind: "code", text: code });
        i = span.close + span.length;
        continue;
      }
      if (streaming) {
        push({ kind: "code", text: text.slice(i + length) });
        break;
      }
      buffer += text.slice(i, i + length);
      i += length;
      continue;
    }

    if (c === "$") {
      if (text[i + 1] === "$") {
        const close = text.indexOf("$$", i + 2);
        if (close >= 0 && text.slice(i + 2, close).trim() !== "") {
          push({ kind: "math", tex: text.slice(i + 2, close), display: true, source: text.slice(i, close + 2) });
          i = close + 2;
          continue;
        }
        if (close < 0 && streaming) break;
        buffer += "$";
        i++;
        continue;
      }
      const close = dollarClose(text, i);
      if (close > 0) {
        push({ kind: "math", tex: text.slice(i + 1, close), display: false, source: text.slice(i, close + 1) });
        i = close + 1;
        continue;
      }
      const mayOpen = text[i + 1] === undefined || !isSpace(text[i + 1]);
      if (streaming && mayOpen && text.length - i <= STREAM_DOLLAR_REACH) break;
      buffer += c;
      i++;
      continue;
    }

    if (c === "[") {
      const citation = CITATION.exec(rest);
      if (citation) {
        push({
          kind: "citation",
          recordingId: citation[1].toLowerCase(),
          fromMs: Number(citation[2]),
          toMs: Number(citation[3]),
        });
        i += citation[0].length;
        continue;
      }
      const close = matchingBracket(text, i, "[", "]");
      if (close >= 0 && text[close + 1] === "(") {
        const end = matchingBracket(text, close + 1, "(", ")");
        if (end >= 0) {
          const label = text.slice(i + 1, close);
          const address =
            text
              .slice(close + 2, end)
              .trim()
              .split(/\s+/)[0] ?? "";
          const children = label === "" ? [{ kind: "text" as const, text: address }] : parseInline(label);
          if (isSafeAddress(address)) push({ kind: "link", href: address, children });
          else {
            flush();
            nodes.push(...children);
          }
          i = end + 1;
          continue;
        }
        if (streaming) {
          flush();
          nodes.push(...parseInline(text.slice(i + 1, close)));
          break;
        }
      }
      if (close < 0 && streaming) {
        flush();
        nodes.push(...parseInline(text.slice(i + 1), true));
        break;
      }
      buffer += c;
      i++;
      continue;
    }

    if (c === "<") {
      const lineBreak = LINE_BREAK.exec(rest);
      if (lineBreak) {
        push({ kind: "break" });
        i += lineBreak[0].length;
        continue;
      }
      const angle = ANGLE_LINK.exec(rest);
      if (angle) {
        push({ kind: "link", href: angle[1], children: [{ kind: "text", text: angle[1].replace(/^mailto:/i, "") }] });
        i += angle[0].length;
        continue;
      }
    }

    if ((c === "h" || c === "H") && (i === 0 || isSpace(text[i - 1]) || text[i - 1] === "(")) {
      const bare = BARE_LINK.exec(rest);
      if (bare) {
        const address = bare[0].replace(LINK_TRAILING, "");
        if (/^https?:\/\/./i.test(address)) {
          push({ kind: "link", href: address, children: [{ kind: "text", text: address }] });
          i += address.length;
          continue;
        }
      }
    }

    const run = emphasisRun(text, i);
    if (run) {
      const close = emphasisClose(text, i, run.char, run.length);
      if (close >= 0 || streaming) {
        const inner = close >= 0 ? text.slice(i + run.length, close) : text.slice(i + run.length);
        const children = parseInline(inner, close < 0);
        push(emphasisNode(run.char, run.length, children));
        if (close < 0) {
          break;
        }
        i = close + run.length;
        continue;
      }
      buffer += text.slice(i, i + run.length);
      i += run.length;
      continue;
    }
    if (c === "*" || c === "_" || c === "~") {
      let end = i;
      while (text[end] === c) end++;
      buffer += text.slice(i, end);
      i = end;
      continue;
    }

    buffer += c;
    i++;
  }
  flush();
  return nodes;
}

function emphasisNode(char: string, length: number, children: Inline[]): Inline {
  if (char === "~") return { kind: "strike", children };
  if (length === 1) return { kind: "emphasis", children };
  if (length === 2) return { kind: "strong", children };
  return { kind: "strong", children: [{ kind: "emphasis", children }] };
}

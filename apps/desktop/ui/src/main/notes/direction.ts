// The writing direction of a piece of text, by the scripts of its words.

const RIGHT_TO_LEFT_WORD = /^[\p{Script=Hebrew}\p{Script=Arabic}]/u;
const WORD = /[\p{L}\p{M}\p{N}]+/gu;
const HAS_LETTER = /\p{L}/u;

/** "rtl" when more words are in Hebrew or Arabic script, "ltr" when fewer, null (as around it) when as many. */
export function directionOf(text: string): "rtl" | "ltr" | null {
  let rtl = 0;
  let other = 0;
  for (const word of text.match(WORD) ?? []) {
    if (!HAS_LETTER.test(word)) continue;
    const letter = /\p{L}/u.exec(word)![0];
    if (RIGHT_TO_LEFT_WORD.test(letter)) rtl++;
    else other++;
  }
  return rtl > other ? "rtl" : rtl < other ? "ltr" : null;
}

// Letters Persian writes that Arabic does not: پ چ ژ گ ک ی.
const PERSIAN_LETTERS = /[\u067E\u0686\u0698\u06AF\u06A9\u06CC]/;

/** The main page's face for a right-to-left text: the Persian one for Persian, else the Arabic one. */
export const rightToLeftFace = (text: string): string =>
  PERSIAN_LETTERS.test(text) ? "var(--quon-font-persian)" : "var(--quon-font-arabic)";

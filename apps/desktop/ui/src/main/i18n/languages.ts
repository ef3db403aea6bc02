// The page languages and how a language code is resolved to one of them.

export const PAGE_LANGUAGES = [
  "en",
  "fa",
  "ar",
  "tr",
  "de",
  "fr",
  "es",
  "pt",
  "ru",
  "hi",
  "zh-CN",
  "zh-HK",
  "af",
] as const;
export type PageLanguage = (typeof PAGE_LANGUAGES)[number];

/** Each page language in its own words. */
export const LANGUAGE_NAMES: Record<PageLanguage, string> = {
  en: "English",
  fa: "فارسی",
  ar: "العربية",
  tr: "Türkçe",
  de: "Deutsch",
  fr: "Français",
  es: "Español",
  pt: "Português",
  ru: "Русский",
  hi: "हिन्दी",
  "zh-CN": "简体中文",
  "zh-HK": "繁體中文",
  af: "Afrikaans",
};

const RIGHT_TO_LEFT: ReadonlySet<string> = new Set(["fa", "ar"]);

const TRADITIONAL_CHINESE = /-(hk|mo|tw|hant)(-|$)/;

/** Resolves any language code to a page language; unknown codes give "en". */
export function resolveLanguage(code: string | null | undefined): PageLanguage {
  if (!code) return "en";
  const wanted = code.trim().replace(/_/g, "-").toLowerCase();
  const exact = PAGE_LANGUAGES.find((language) => language.toLowerCase() === wanted);
  if (exact) return exact;
  const base = wanted.split("-")[0];
  if (base === "zh") return TRADITIONAL_CHINESE.test(wanted) ? "zh-HK" : "zh-CN";
  return PAGE_LANGUAGES.find((language) => language === base) ?? "en";
}

export const isRightToLeft = (language: string): boolean => RIGHT_TO_LEFT.has(language);

const RLM = "\u200f";

/**
 * Picks a message from a catalogue: the page language's text, else the English one. A translated text
 * in a right-to-left language is wrapped in right-to-left marks.
 */
export function pickMessage(
  catalogue: Partial<Record<PageLanguage, Record<string, string>>>,
  language: PageLanguage,
  key: string,
): string {
  const translated = language === "en" ? undefined : catalogue[language]?.[key];
  if (translated !== undefined) return isRightToLeft(language) ? `${RLM}${translated}${RLM}` : translated;
  return catalogue.en?.[key] ?? key;
}

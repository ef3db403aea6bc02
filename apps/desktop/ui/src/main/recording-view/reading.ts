// Reading a recording in another language: which language each recording was last read in, and the
// recording as shown through a translation.
import { local, type GuardedStorage } from "../store/storage";
import type { Recording, Translation } from "../api/schemas";
import { logIgnored } from "../../shell/ignored";

export const READING_IN_KEY = "quon:reading-in";
export const READING_IN_LIMIT = 200;

export const TRANSLATION_TEXTS = {
  rate: "That's as many translations as you can ask for today. Try again tomorrow.",
  limit: "This recording is in as many languages as it can be.",
  invalid: "It can be translated once its notes are written.",
} as const;

function readAll(storage: GuardedStorage): Record<string, string> {
  try {
    const value: unknown = JSON.parse(storage.get(READING_IN_KEY) ?? "{}");
    if (typeof value !== "object" || value === null || Array.isArray(value)) return {};
    return Object.fromEntries(
      Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === "string"),
    );
  } catch (reason) {
    logIgnored("reading languages", reason);
    return {};
  }
}

/** The language a recording was last read in, or null for its own. */
export const readingIn = (recordingId: string, storage: GuardedStorage = local): string | null =>
  readAll(storage)[recordingId] ?? null;

/** Remembers (or, with null, forgets) the language of a recording; the oldest entries go past 200. */
export function setReadingIn(recordingId: string, language: string | null, storage: GuardedStorage = local): void {
  const all = readAll(storage);
  delete all[recordingId];
  if (language !== null) all[recordingId] = language;
  const entries = Object.entries(all);
  storage.set(
    READING_IN_KEY,
    JSON.stringify(Object.fromEntries(entries.slice(Math.max(0, entries.length - READING_IN_LIMIT)))),
  );
}

const blank = (text: string | null | undefined) => text === null || text === undefined || text.trim() === "";

/** The recording as read in a translation: each non-blank translated text, the recording's own elsewhere. */
export function translatedView(recording: Recording, translation: Translation | null): Recording {
  if (!translation) return recording;
  return {
    ...recording,
    title: blank(translation.title) ? recording.title : translation.title,
    summaryMarkdown: blank(translation.summaryMarkdown) ? recording.summaryMarkdown : translation.summaryMarkdown,
    notesMarkdown: blank(translation.notesMarkdown) ? recording.notesMarkdown : translation.notesMarkdown,
    actionItems: recording.actionItems.map((item, i) => {
      const translated = translation.actionItems[i];
      return translated && !blank(translated.text) ? { ...item, text: translated.text } : item;
    }),
    transcript: translation.transcript.length > 0 ? translation.transcript : recording.transcript,
  };
}

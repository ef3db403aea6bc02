// What the live transcription and dictation send the speech-to-text service first: the model, the
// settings built from the user's preferences and the audio format.
import type { Prefs } from "../api/schemas";

export const MODEL = "stt-rt-v5";
export const TERMS_BUDGET = 6_000;
export const MAX_TOPICS = 3;

export interface SpeechSettings {
  language_hints?: string[];
  enable_speaker_diarization: boolean;
  context: { general: Array<{ key: string; value: string }>; terms?: string[] };
}

export interface AudioFormat {
  audio_format: string;
  sample_rate: number;
  num_channels: number;
}

/** The spoken languages as base codes: lower case, the part before "-", without "auto", empties and repeats. */
export function languageHints(spoken: readonly string[]): string[] {
  const hints: string[] = [];
  for (const language of spoken) {
    const base = language.split("-")[0].trim().toLowerCase();
    if (base === "" || base === "auto" || hints.includes(base)) continue;
    hints.push(base);
  }
  return hints;
}

/** The dictionary entries in order while their lengths plus two stay within 6,000 characters. */
export function dictionaryTerms(dictionary: readonly string[]): string[] {
  const terms: string[] = [];
  let total = 0;
  for (const entry of dictionary) {
    total += entry.length + 2;
    if (total > TERMS_BUDGET) break;
    terms.push(entry);
  }
  return terms;
}

export function speechSettings(
  prefs: Pick<Prefs, "spokenLanguages" | "dictionary"> | null,
  topics: readonly string[] = [],
): SpeechSettings {
  const hints = languageHints(prefs?.spokenLanguages ?? []);
  const terms = dictionaryTerms(prefs?.dictionary ?? []);
  const general = [
    { key: "domain", value: "Meeting or call" },
    ...topics
      .filter((topic) => topic.trim() !== "")
      .slice(0, MAX_TOPICS)
      .map((topic) => ({ key: "topic", value: topic })),
  ];
  return {
    ...(hints.length > 0 ? { language_hints: hints } : {}),
    enable_speaker_diarization: true,
    context: { general, ...(terms.length > 0 ? { terms } : {}) },
  };
}

/** The connection's first message, its keys in the order the service reads them. */
export function connectionConfig(settings: object, format: AudioFormat): Record<string, unknown> {
  return {
    model: MODEL,
    ...settings,
    enable_endpoint_detection: false,
    audio_format: format.audio_format,
    sample_rate: format.sample_rate,
    num_channels: format.num_channels,
  };
}

// Reading a recording in another language: ask for a translation, follow it while it is made, read
// the recording through it and leave it again.
import { useCallback, useEffect, useRef, useState } from "react";
import { Button } from "../../recorder";
import { useServices } from "../services/context";
import { isRefusal, refusalText, UNREACHABLE_BODY } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import type { Recording, Translation, TranslationStatus } from "../api/schemas";
import { readingIn, setReadingIn, translatedView, TRANSLATION_TEXTS } from "./reading";
import { logIgnored } from "../../shell/ignored";

export const TRANSLATION_POLL_MS = 2_000;
const OFFERED = ["en", "fa", "ar", "tr", "de", "fr", "es", "pt", "ru", "hi", "zh-CN", "ja", "ko", "it", "nl"];

export const languageName = (code: string): string => {
  try {
    return new Intl.DisplayNames(["en"], { type: "language" }).of(code) ?? code;
  } catch (reason) {
    logIgnored("language name", reason);
    return code;
  }
};

const refusalOf = (answer: { error: string; message?: string }) =>
  answer.error === "rate"
    ? TRANSLATION_TEXTS.rate
    : answer.error === "limit"
      ? TRANSLATION_TEXTS.limit
      : answer.error === "invalid" && !answer.message?.includes("language")
        ? TRANSLATION_TEXTS.invalid
        : refusalText(answer, pageLanguage());

export interface TranslationState {
  language: string | null;
  status: TranslationStatus | null;
  translation: Translation | null;
  failure: string | null;
  choose: (language: string) => void;
  leave: () => void;
  remove: () => void;
  view: (recording: Recording) => Recording;
}

export function useTranslation(recordingId: string): TranslationState {
  const { client } = useServices();
  const [language, setLanguage] = useState<string | null>(() => readingIn(recordingId));
  const [status, setStatus] = useState<TranslationStatus | null>(null);
  const [translation, setTranslation] = useState<Translation | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const run = useRef(0);

  useEffect(() => {
    const mine = ++run.current;
    setStatus(null);
    setTranslation(null);
    setFailure(null);
    if (language === null) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let asked = false;
    const step = async () => {
      try {
        const list = await client.translations.list({ recordingId });
        if (run.current !== mine) return;
        if (isRefusal(list)) return setFailure(refusalOf(list));
        let current: TranslationStatus | undefined = list.find((t) => t.language === language);
        if ((!current || current.status === "failed") && !asked) {
          asked = true;
          const answer = await client.translations.request({ recordingId, language });
          if (run.current !== mine) return;
          if (isRefusal(answer)) return setFailure(refusalOf(answer));
          current = answer;
        }
        setStatus(current ?? null);
        if (current?.readable) {
          const got = await client.translations.get({ recordingId, language });
          if (run.current !== mine) return;
          if (isRefusal(got)) return setFailure(refusalOf(got));
          setTranslation(got);
          if (current.status === "ready") return;
        }
        if (!current || current.status === "failed")
          return setFailure(`Couldn't translate into ${languageName(language)}.`);
        timer = setTimeout(() => void step(), TRANSLATION_POLL_MS);
      } catch {
        if (run.current === mine) setFailure(UNREACHABLE_BODY);
      }
    };
    void step();
    return () => clearTimeout(timer);
  }, [recordingId, language, client]);

  const choose = useCallback(
    (next: string) => {
      setReadingIn(recordingId, next);
      setLanguage(next);
    },
    [recordingId],
  );
  const leave = useCallback(() => {
    setReadingIn(recordingId, null);
    setLanguage(null);
  }, [recordingId]);
  const remove = useCallback(() => {
    if (language === null) return;
    void client.translations
      .remove({ recordingId, language })
      .then((answer) => (isRefusal(answer) ? setFailure(refusalOf(answer)) : leave()))
      .catch(() => setFailure(UNREACHABLE_BODY));
  }, [recordingId, language, leave, client]);
  const view = useCallback((recording: Recording) => translatedView(recording, translation), [translation]);
  return { language, status, translation, failure, choose, leave, remove, view };
}

export function Translations({ recordingId, state }: { recordingId: string; state: TranslationState }) {
  const [picking, setPicking] = useState("");
  return (
    <div data-translations={recordingId} className="flex flex-wrap items-center gap-2 text-meta">
      {state.language === null ? (
        <label className="flex items-center gap-2 text-soft">
          Read in
          <select
            value={picking}
            onChange={(e) => {
              setPicking("");
              if (e.target.value !== "") state.choose(e.target.value);
            }}
            className="rounded-control bg-field px-2 py-1 text-fg"
          >
            <option value="">another language…</option>
            {OFFERED.map((code) => (
              <option key={code} value={code}>
                {languageName(code)}
              </option>
            ))}
          </select>
        </label>
      ) : (
        <>
          <span data-reading-in={state.language} className="text-fg">
            {state.translation
              ? `Reading in ${languageName(state.language)}`
              : `Translating into ${languageName(state.language)}…`}
            {!state.translation && state.status && ` ${Math.round(state.status.progress * 100)}%`}
            {state.translation?.stale && " (the notes changed since)"}
          </span>
          <Button size="xs" variant="ghost" onClick={state.leave}>
            Show the original
          </Button>
          {state.translation && (
            <Button size="xs" variant="ghost" onClick={state.remove}>
              Remove this translation
            </Button>
          )}
        </>
      )}
      {state.failure && (
        <span role="alert" className="text-record">
          {state.failure}
        </span>
      )}
    </div>
  );
}

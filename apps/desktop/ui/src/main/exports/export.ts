// Exporting a recording's notes as a file the service makes: the remembered choices, the parts a recording
// has, the wait for a translation, the job polling, the progress shown, and saving the file. Every wait
// takes its clock and timer from the caller, so tests drive them; closing the dialog aborts the signal.
import { isRefusal, type Refusal } from "../api/refusal";
import type { Recording } from "../api/schemas";
import { logIgnored } from "../../shell/ignored";
import { realTiming, type Timing } from "../api/timing";

export { realTiming, type Timing };

export type Format = "pdf" | "markdown" | "powerpoint" | "csv";
export type Part = "summary" | "todos" | "notes" | "transcript" | "yourNotes";
export type Layout = "report" | "editorial" | "band";

export const FORMATS: Format[] = ["pdf", "markdown", "powerpoint", "csv"];
export const PART_ORDER: Part[] = ["summary", "todos", "notes", "transcript", "yourNotes"];
export const LAYOUTS: Layout[] = ["report", "editorial", "band"];
export const DEFAULT_PARTS: Record<Format, Part[]> = {
  pdf: ["summary", "todos", "notes"],
  markdown: ["summary", "todos", "notes"],
  powerpoint: ["summary", "todos", "notes"],
  csv: ["todos", "transcript"],
};

export const EXPORT_KEY = "quon:export";

export interface Choices {
  format: Format;
  layout: Layout;
  /** The parts last chosen for each format; a format without an entry takes its defaults. */
  parts: Partial<Record<Format, Part[]>>;
  unbranded: boolean;
}

export const DEFAULT_CHOICES: Choices = { format: "pdf", layout: "report", parts: {}, unbranded: false };

const isFormat = (v: unknown): v is Format => FORMATS.includes(v as Format);
const isLayout = (v: unknown): v is Layout => LAYOUTS.includes(v as Layout);
const isPart = (v: unknown): v is Part => PART_ORDER.includes(v as Part);

/** The stored choices; every unknown value falls back to its default. */
export function readChoices(text: string | null): Choices {
  let value: Record<string, unknown> = {};
  try {
    const parsed = text === null ? {} : JSON.parse(text);
    if (typeof parsed === "object" && parsed !== null && !Array.isArray(parsed)) value = parsed;
  } catch (reason) {
    // A damaged entry reads as none.
    logIgnored("export choices", reason);
  }
  const parts: Partial<Record<Format, Part[]>> = {};
  if (typeof value.parts === "object" && value.parts !== null) {
    for (const [format, list] of Object.entries(value.parts as Record<string, unknown>)) {
      if (isFormat(format) && Array.isArray(list))
        parts[format] = PART_ORDER.filter((part) => list.filter(isPart).includes(part));
    }
  }
  return {
    format: isFormat(value.format) ? value.format : DEFAULT_CHOICES.format,
    layout: isLayout(value.layout) ? value.layout : DEFAULT_CHOICES.layout,
    parts,
    unbranded: value.unbranded === true,
  };
}

const blank = (text: string | null | undefined) => !text || text.trim() === "";

/** The parts this recording has, in their order. */
export function partsOf(
  recording: Pick<
    Recording,
    "summaryMarkdown" | "actionItems" | "notesMarkdown" | "transcript" | "liveTranscript" | "yourNotes"
  >,
): Part[] {
  const has: Record<Part, boolean> = {
    summary: !blank(recording.summaryMarkdown),
    todos: recording.actionItems.length > 0,
    notes: !blank(recording.notesMarkdown),
    transcript: recording.transcript.length > 0 || recording.liveTranscript.length > 0,
    yourNotes: !blank(recording.yourNotes),
  };
  return PART_ORDER.filter((part) => has[part]);
}

/** The parts ticked when the dialog opens on a format: the remembered or default ones the recording has. */
export function initialParts(format: Format, choices: Choices, offered: Part[]): Part[] {
  const wanted = choices.parts[format] ?? DEFAULT_PARTS[format];
  return PART_ORDER.filter((part) => wanted.includes(part) && offered.includes(part));
}

export const EXPORT_TEXTS = {
  offline: "You're offline. Exports need a connection.",
  failed: "Couldn't make the file",
  tryAgain: "Try again in a moment.",
  slow: "It's taking longer than usual. Try again in a moment.",
  nothing: "Tick something that's written already.",
  unreachable: "Couldn't reach Quon. Check your connection and try again.",
  rate: "That's as many translations as you can ask for today. Try again tomorrow.",
  limit: "This recording is in as many languages as it can be.",
  invalid: "It can be translated once its notes are written.",
  translating: "Translating it first…",
  pdf: "Making the PDF…",
  powerpoint: "Making the slides…",
  file: "Making the file…",
  saving: "Saving it…",
  saved: (name: string) => `Saved ${name}`,
  /** The download failed and the file's address opened instead: the file is not saved here. */
  opened: (name: string) => `Opened ${name} in your browser`,
  openedBody: "It couldn't be saved here. Save it from the browser.",
} as const;

/** Languages a recording can be translated into for an export, with the names the dialog shows. */
export const EXPORT_LANGUAGES: ReadonlyArray<readonly [string, string]> = [
  ["en", "English"],
  ["de", "German"],
  ["fr", "French"],
  ["es", "Spanish"],
  ["pt", "Portuguese"],
  ["tr", "Turkish"],
  ["fa", "Persian"],
  ["ar", "Arabic"],
  ["ru", "Russian"],
  ["hi", "Hindi"],
  ["zh-CN", "Chinese"],
];

/** A language's name as the dialog offered it; a code it doesn't offer is named by the browser. */
export function exportLanguageName(code: string): string {
  const offered = EXPORT_LANGUAGES.find(([c]) => c === code);
  if (offered) return offered[1];
  try {
    return new Intl.DisplayNames(["en"], { type: "language" }).of(code) ?? code;
  } catch (reason) {
    logIgnored("language name", reason);
    return code;
  }
}

export const gaveUpText = (language: string) => `Couldn't translate into ${exportLanguageName(language)}.`;

export type Step = "translating" | "making" | "saving";

/** The progress of a step after `t` ms in it; the shown value never goes down (see `Progress`). */
export function progressAt(step: Step, t: number, translated: boolean): number {
  switch (step) {
    case "translating":
      return 0.03 + 0.32 * (1 - Math.exp(-t / 40_000));
    case "making": {
      const from = translated ? 0.38 : 0.05;
      return from + (0.9 - from) * (1 - Math.exp(-t / 5_000));
    }
    case "saving":
      return 0.92 + 0.07 * (1 - Math.exp(-t / 1_500));
  }
}

export class Progress {
  value = 0;
  next(candidate: number): number {
    this.value = Math.max(this.value, candidate);
    return this.value;
  }
}

/** The export stopped: the dialog was closed. */
export class Cancelled extends Error {}

const check = (signal: AbortSignal) => {
  if (signal.aborted) throw new Cancelled();
};

export interface TranslationStatus {
  language: string;
  status: "queued" | "working" | "ready" | "failed";
  readable: boolean;
}

export interface TranslationDeps {
  list: () => Promise<TranslationStatus[] | Refusal>;
  request: () => Promise<TranslationStatus | Refusal>;
}

export type Waited = { ready: true } | { refused: Refusal } | { gaveUp: true };

/**
 * Waits for the recording to be readable in `language`: every 2 s for at most 10 minutes; asks for the
 * translation once when it is missing or neither queued nor working.
 */
export async function waitForTranslation(
  language: string,
  deps: TranslationDeps,
  timing: Timing,
  signal: AbortSignal,
): Promise<Waited> {
  const start = timing.now();
  let asked = false;
  for (;;) {
    check(signal);
    const list = await deps.list();
    check(signal);
    if (isRefusal(list)) return { refused: list };
    const found = list.find((t) => t.language === language);
    if (found?.readable) return { ready: true };
    if (!found || (found.status !== "queued" && found.status !== "working")) {
      if (asked) return { gaveUp: true };
      asked = true;
      const answer = await deps.request();
      check(signal);
      if (isRefusal(answer)) return { refused: answer };
      if (answer.readable) return { ready: true };
      if (answer.status === "failed") return { gaveUp: true };
    }
    if (timing.now() - start >= 600_000) return { gaveUp: true };
    await timing.sleep(2_000, signal);
  }
}

/** The text under "Couldn't make the file" for a translation that isn't there. */
export function translationFailureText(waited: Exclude<Waited, { ready: true }>, language: string): string {
  if ("gaveUp" in waited) return gaveUpText(language);
  switch (waited.refused.error) {
    case "rate":
      return EXPORT_TEXTS.rate;
    case "limit":
      return EXPORT_TEXTS.limit;
    case "invalid":
      return EXPORT_TEXTS.invalid;
    default:
      return gaveUpText(language);
  }
}

export interface JobStatus {
  status: "queued" | "running" | "done" | "failed";
  url: string | null;
  filename?: string;
}

export type JobEnd =
  { done: { url: string; filename: string | null } } | { failed: true } | { slow: true } | { refused: Refusal };

/** Polls a job every 1.2 s for at most 2 minutes. */
export async function pollJob(
  status: () => Promise<JobStatus | Refusal>,
  timing: Timing,
  signal: AbortSignal,
): Promise<JobEnd> {
  const start = timing.now();
  for (;;) {
    check(signal);
    const answer = await status();
    check(signal);
    if (isRefusal(answer)) return { refused: answer };
    if (answer.status === "failed") return { failed: true };
    if (answer.status === "done" && answer.url) return { done: { url: answer.url, filename: answer.filename ?? null } };
    if (timing.now() - start >= 120_000) return { slow: true };
    await timing.sleep(1_200, signal);
  }
}

export interface ExportRequest {
  id: string;
  format: Format;
  parts: Part[];
  layout: Layout;
  unbranded: boolean;
  /** A translation language, or null for the recording's own. */
  language: string | null;
}

export interface ExportDeps {
  exportText: (input: {
    id: string;
    format: "markdown" | "csv";
    parts: Part[];
    language?: string;
  }) => Promise<{ text: string; filename: string } | Refusal>;
  exportPdf: (input: {
    id: string;
    parts: Part[];
    layout: Layout;
    language?: string;
    unbranded?: true;
  }) => Promise<{ jobId: string } | Refusal>;
  exportSlides: (input: {
    id: string;
    parts: Part[];
    language?: string;
    unbranded?: true;
  }) => Promise<{ jobId: string } | Refusal>;
  exportStatus: (input: { jobId: string }) => Promise<JobStatus | Refusal>;
  translations: TranslationDeps;
  /** Fetches the file the service made; its bytes count as "files" traffic. */
  download: (url: string) => Promise<Blob>;
  /** Saves into Downloads, or downloads through the browser. */
  save: (name: string, blob: Blob) => Promise<unknown>;
  openExternal: (url: string) => void;
  onStep: (step: Step, text: string) => void;
  refusalText: (refusal: Refusal) => string;
}

export type ExportEnd = { saved: string; opened?: true } | { failed: string; body: string };

const failed = (body: string): ExportEnd => ({ failed: EXPORT_TEXTS.failed, body });

function refusedText(refusal: Refusal, deps: ExportDeps): string {
  return refusal.error === "invalid" && refusal.message === "nothing to export"
    ? EXPORT_TEXTS.nothing
    : deps.refusalText(refusal);
}

/** Runs one export to the end, or until the signal aborts (then it throws `Cancelled` and saves nothing). */
export async function runExport(
  request: ExportRequest,
  deps: ExportDeps,
  timing: Timing,
  signal: AbortSignal,
): Promise<ExportEnd> {
  try {
    const language = request.language ?? undefined;
    if (language) {
      deps.onStep("translating", EXPORT_TEXTS.translating);
      const waited = await waitForTranslation(language, deps.translations, timing, signal);
      if (!("ready" in waited)) return failed(translationFailureText(waited, language));
    }
    const text =
      request.format === "pdf"
        ? EXPORT_TEXTS.pdf
        : request.format === "powerpoint"
          ? EXPORT_TEXTS.powerpoint
          : EXPORT_TEXTS.file;
    deps.onStep("making", text);
    if (request.format === "markdown" || request.format === "csv") {
      const answer = await deps.exportText({
        id: request.id,
        format: request.format,
        parts: request.parts,
        ...(language ? { language } : {}),
      });
      check(signal);
      if (isRefusal(answer)) return failed(refusedText(answer, deps));
      const type = request.format === "markdown" ? "text/markdown;charset=utf-8" : "text/csv;charset=utf-8";
      deps.onStep("saving", EXPORT_TEXTS.saving);
      try {
        await deps.save(answer.filename, new Blob([answer.text], { type }));
      } catch (reason) {
        console.warn("[export] the file wasn't saved", reason);
        return failed(EXPORT_TEXTS.unreachable);
      }
      check(signal);
      return { saved: answer.filename };
    }
    const extra = { ...(language ? { language } : {}), ...(request.unbranded ? { unbranded: true as const } : {}) };
    const job =
      request.format === "pdf"
        ? await deps.exportPdf({ id: request.id, parts: request.parts, layout: request.layout, ...extra })
        : await deps.exportSlides({ id: request.id, parts: request.parts, ...extra });
    check(signal);
    if (isRefusal(job)) return failed(refusedText(job, deps));
    const end = await pollJob(() => deps.exportStatus({ jobId: job.jobId }), timing, signal);
    if ("refused" in end) return failed(refusedText(end.refused, deps));
    if ("failed" in end) return failed(EXPORT_TEXTS.tryAgain);
    if ("slow" in end) return failed(EXPORT_TEXTS.slow);
    const name = end.done.filename ?? (request.format === "pdf" ? "recording.pdf" : "recording.pptx");
    deps.onStep("saving", EXPORT_TEXTS.saving);
    let blob: Blob;
    try {
      blob = await deps.download(end.done.url);
    } catch (reason) {
      console.warn("[export] the file wasn't fetched; its address opens instead", reason);
      check(signal);
      deps.openExternal(end.done.url);
      return { saved: name, opened: true };
    }
    check(signal);
    try {
      await deps.save(name, blob);
    } catch (reason) {
      console.warn("[export] the file wasn't saved; its address opens instead", reason);
      check(signal);
      deps.openExternal(end.done.url);
      return { saved: name, opened: true };
    }
    return { saved: name };
  } catch (reason) {
    if (reason instanceof Cancelled) throw reason;
    console.warn("[export] failed", reason);
    return failed(EXPORT_TEXTS.unreachable);
  }
}

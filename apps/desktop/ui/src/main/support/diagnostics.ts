// A support request: the form's checks, the diagnostics text the user may attach, and the request id that
// is made before the first send and kept across retries, so a retry never files a second request.
import { isRefusal, refusalText, UNREACHABLE_TITLE, type Refusal } from "../api/refusal";
import { OFFLINE_REFUSAL } from "../api/client";
import { SUPPORT_LIMITS, supportCategories } from "../api/account-schemas";
import type { PageLanguage } from "../i18n/languages";

export interface DiagnosticsFacts {
  version: string;
  userAgent: string;
  language: string;
  timeZone: string;
  width: number;
  height: number;
  pixelRatio: number;
  errors: ReadonlyArray<{ atMs: number; message: string }>;
}

export const DIAGNOSTIC_ERRORS = 10;
const MESSAGE_LIMIT = 200;

/** A page error's message on one line: white space folded, trimmed, at most 200 characters. */
export const foldMessage = (message: string): string => message.replace(/\s+/g, " ").trim().slice(0, MESSAGE_LIMIT);

export function diagnosticsText(facts: DiagnosticsFacts): string {
  const errors = facts.errors.slice(-DIAGNOSTIC_ERRORS);
  return [
    "App: Quon for desktop",
    `Version: ${facts.version}`,
    `System: ${facts.userAgent}`,
    `Language: ${facts.language}`,
    `Time zone: ${facts.timeZone}`,
    `Window: ${facts.width}×${facts.height} at ${facts.pixelRatio}x`,
    ...(errors.length === 0
      ? ["Recent errors: none"]
      : ["Recent errors:", ...errors.map((e) => `- ${new Date(e.atMs).toISOString()} ${foldMessage(e.message)}`)]),
  ].join("\n");
}

export type SupportCategory = (typeof supportCategories)[number];

export interface SupportForm {
  subject: string;
  category: SupportCategory;
  body: string;
  /** The diagnostics text, when the user ticked the box. */
  diagnostics: string | null;
}

export const SUPPORT_TEXTS = {
  subject: `Write a subject of ${SUPPORT_LIMITS.subject[0]} to ${SUPPORT_LIMITS.subject[1]} characters`,
  body: "Write what happened",
  bodyLong: `Keep the message under ${SUPPORT_LIMITS.body[1].toLocaleString("en")} characters`,
  offline: OFFLINE_REFUSAL.message!,
  failed: "Your request wasn't sent. Try again",
} as const;

/** The form's own check, before anything is sent: the text of the first problem, or null. */
export function checkSupportForm(form: Pick<SupportForm, "subject" | "body">): string | null {
  const subject = form.subject.trim().length;
  if (subject < SUPPORT_LIMITS.subject[0] || subject > SUPPORT_LIMITS.subject[1]) return SUPPORT_TEXTS.subject;
  const body = form.body.trim().length;
  if (body < SUPPORT_LIMITS.body[0]) return SUPPORT_TEXTS.body;
  if (body > SUPPORT_LIMITS.body[1]) return SUPPORT_TEXTS.bodyLong;
  return null;
}

export type CreateSupport = (input: {
  id: string;
  subject: string;
  category: SupportCategory;
  body: string;
  organizationId: null;
  diagnostics?: string;
}) => Promise<{ id: string; number: number } | Refusal>;

/** One request being written: its id is made on the first send and kept for every retry. */
export class SupportDraft {
  private id: string | null = null;

  constructor(
    private readonly makeId: (() => string) | null,
    private readonly create: CreateSupport,
  ) {}

  get requestId(): string | null {
    return this.id;
  }

  async send(form: SupportForm, language: PageLanguage): Promise<{ number: number } | { error: string }> {
    const problem = checkSupportForm(form);
    if (problem) return { error: problem };
    if (!this.makeId) return { error: SUPPORT_TEXTS.offline };
    this.id ??= this.makeId();
    const input = {
      id: this.id,
      subject: form.subject.trim(),
      category: form.category,
      body: form.body.trim(),
      organizationId: null,
      ...(form.diagnostics ? { diagnostics: form.diagnostics.slice(0, SUPPORT_LIMITS.diagnostics) } : {}),
    };
    try {
      const answer = await this.create(input);
      if (isRefusal(answer))
        return { error: answer.error === "unavailable" ? SUPPORT_TEXTS.failed : refusalText(answer, language) };
      return { number: answer.number };
    } catch {
      return { error: UNREACHABLE_TITLE };
    }
  }
}

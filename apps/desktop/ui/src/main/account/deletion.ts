// Deleting the account: the facts of what would go, an e-mailed six-digit code, then the sign-out. The
// steps are plain functions over the service so that each refusal has its text in one place.
import { isRefusal, refusalText, UNREACHABLE_TITLE, type Refusal } from "../api/refusal";
import type { PageLanguage } from "../i18n/languages";
import type { DeletionFacts } from "../api/account-schemas";
import { ignoring, logIgnored } from "../../shell/ignored";

export const DELETION_TEXTS = {
  recording: "Finish the recording first",
  unavailable: "Not available yet",
  title: "Delete your account?",
  lost: "Everything you recorded is deleted for good, on every device. This can't be undone.",
  sendCode: "Send code",
  newCode: "Send a new code",
  codeWrong: "That code isn't right. Try again",
  codeExpired: "That code has expired. Send a new one",
  staffOwner: "This account can't be deleted from the app. Write to us",
  rate: "Too many codes. Wait a few minutes, then try again",
  sendFailed: "Couldn't send the code. Try again",
  deleteFailed: "Couldn't delete the account. Try again",
  signOutFailed: "Couldn't sign out. Try again",
  unreachable: UNREACHABLE_TITLE,
} as const;

export const CODE_LENGTH = 6;

/** Workspace names joined as a list in the page language. */
export function listNames(names: string[], language: PageLanguage): string {
  try {
    return new Intl.ListFormat(language, { style: "long", type: "conjunction" }).format(names);
  } catch (reason) {
    logIgnored("list format", reason);
    return names.join(", ");
  }
}

export function blockedText(facts: DeletionFacts, language: PageLanguage): string {
  const names = listNames(
    facts.blockedBy.map((w) => w.name),
    language,
  );
  return facts.blockedBy.length === 1
    ? `You're the only owner of ${names}, and others are in it. Make someone else its owner, or delete it, first.`
    : `You're the only owner of ${names}, and others are in them. Make someone else their owner, or delete them, first.`;
}

/** The confirmation's lines: what is lost, which workspaces go too, where the code goes. */
export function confirmationLines(facts: DeletionFacts, language: PageLanguage): string[] {
  const lines: string[] = [DELETION_TEXTS.lost];
  if (facts.deletedWith.length > 0) {
    const names = listNames(
      facts.deletedWith.map((w) => w.name),
      language,
    );
    lines.push(
      facts.deletedWith.length === 1
        ? `${names}, which only you are in, is deleted too.`
        : `${names}, which only you are in, are deleted too.`,
    );
  }
  lines.push(`To confirm, we'll email a code to ${facts.email}.`);
  return lines;
}

export const codePrompt = (email: string) => `Type the six-digit code we sent to ${email}.`;

/** Only whole six-digit codes are sent. */
export const isWholeCode = (code: string): boolean => new RegExp(`^\\d{${CODE_LENGTH}}$`).test(code);

/** What the code field keeps of typed text: digits, at most six. */
export const codeFieldValue = (typed: string): string => typed.replace(/\D/g, "").slice(0, CODE_LENGTH);

export interface DeletionService {
  deletion: () => Promise<DeletionFacts | Refusal>;
  sendDeletionCode: () => Promise<{ ok: true; expiresAt: Date } | Refusal>;
  deleteAccount: (input: { code: string }) => Promise<{ ok: true } | Refusal>;
}

export interface DeletionDeps {
  /** Null when the page has no service. */
  me: DeletionService | null;
  recording: () => boolean;
  language: PageLanguage;
  /**
   * Ends the session and clears the stored token whatever the service answers, the account being gone.
   * Answers whether the service heard the sign-out.
   */
  signOut: () => Promise<boolean>;
}

export type Step =
  | { step: "refused"; text: string }
  | { step: "blocked"; text: string }
  | { step: "confirm"; facts: DeletionFacts }
  | { step: "code"; facts: DeletionFacts }
  /** The account is gone and the page signed out; `note` says when the service missed the sign-out. */
  | { step: "done"; note: string | null };

/** Steps 1 and 2: refused while recording or offline, blocked by a shared workspace, else the confirmation. */
export async function beginDeletion(deps: DeletionDeps): Promise<Step> {
  if (deps.recording()) return { step: "refused", text: DELETION_TEXTS.recording };
  if (!deps.me) return { step: "refused", text: DELETION_TEXTS.unavailable };
  let facts: DeletionFacts | Refusal;
  try {
    facts = await deps.me.deletion();
  } catch {
    return { step: "refused", text: DELETION_TEXTS.unreachable };
  }
  if (isRefusal(facts))
    return {
      step: "refused",
      text: facts.error === "unavailable" ? DELETION_TEXTS.unavailable : refusalText(facts, deps.language),
    };
  if (facts.blockedBy.length > 0) return { step: "blocked", text: blockedText(facts, deps.language) };
  return { step: "confirm", facts };
}

function refusedText(refusal: Refusal, stepFailure: string, language: PageLanguage): string {
  if (refusal.message === "code_wrong") return DELETION_TEXTS.codeWrong;
  if (refusal.message === "code_expired") return DELETION_TEXTS.codeExpired;
  if (refusal.message === "staff_owner") return DELETION_TEXTS.staffOwner;
  if (refusal.error === "rate") return DELETION_TEXTS.rate;
  if (refusal.error === "unavailable") return stepFailure;
  return refusalText(refusal, language);
}

/** Step 4: the code is e-mailed. Answers the code step, or the text of the failure. */
export async function sendCode(facts: DeletionFacts, deps: DeletionDeps): Promise<Step | { error: string }> {
  if (!deps.me) return { error: DELETION_TEXTS.unavailable };
  try {
    const answer = await deps.me.sendDeletionCode();
    if (isRefusal(answer)) return { error: refusedText(answer, DELETION_TEXTS.sendFailed, deps.language) };
    return { step: "code", facts };
  } catch {
    return { error: DELETION_TEXTS.unreachable };
  }
}

/**
 * Step 5: deletes the account with a whole code. A refusal empties the code field (`clear`); an account
 * that became the only owner of a shared workspace meanwhile shows the blocked text again.
 */
export async function submitCode(
  code: string,
  deps: DeletionDeps,
): Promise<Step | { error: string; clear: boolean } | null> {
  if (!isWholeCode(code)) return null;
  if (deps.recording()) return { error: DELETION_TEXTS.recording, clear: false };
  if (!deps.me) return { error: DELETION_TEXTS.unavailable, clear: false };
  let answer: { ok: true } | Refusal;
  try {
    answer = await deps.me.deleteAccount({ code });
  } catch {
    return { error: DELETION_TEXTS.unreachable, clear: false };
  }
  if (isRefusal(answer)) {
    if (answer.message === "organization_owner") {
      const facts = await deps.me.deletion().catch(ignoring("deletion facts", null));
      if (facts && !isRefusal(facts) && facts.blockedBy.length > 0)
        return { step: "blocked", text: blockedText(facts, deps.language) };
      return { error: DELETION_TEXTS.deleteFailed, clear: true };
    }
    return { error: refusedText(answer, DELETION_TEXTS.deleteFailed, deps.language), clear: true };
  }
  // The flow ends on the welcome screen either way; a missed sign-out is said, not retried here.
  const signedOut = await deps.signOut().catch((reason: unknown) => {
    console.warn("[account] sign-out after deletion failed", reason);
    return false;
  });
  return { step: "done", note: signedOut ? null : DELETION_TEXTS.signOutFailed };
}

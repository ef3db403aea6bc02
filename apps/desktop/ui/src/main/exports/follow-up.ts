// The follow-up e-mail: the mail link, the fingerprint of what a draft was written from, sending it to the
// user's own address and asking after its delivery.
import { isRefusal, type Refusal } from "../api/refusal";
import type { Recording } from "../api/schemas";
import type { Timing } from "./export";

export const FOLLOW_UP_TEXTS = {
  gone: "This recording isn't here any more.",
  nothingToDraft: "There's nothing in the notes to draft from yet.",
  afterNotes: "After the notes are written",
  draftFailed: "Couldn't write the draft",
  rewriting: "The notes are being written again.",
  changed: "The notes changed since this draft.",
  copied: "Copied",
  copyFailed: "Couldn't copy it. Select the text and copy it.",
  longDraft: "The draft is long for a mail link, so it's copied: paste it into the email.",
  required: "Write a subject and the email first.",
  rate: "You've sent a few already. Try again later.",
  sendFailed: "Couldn't send it",
  sendFailedBody: "Try again, or copy it.",
  discardTitle: "Discard your changes?",
  discardBody: "Your edits to this draft aren't kept.",
} as const;

export const sendsToText = (address: string) =>
  `Send to me emails it only to you, at ${address}. Email isn't encrypted the way your recordings are.`;

export const MAIL_LINK_LIMIT = 1_900;
export const COPIED_MS = 1_600;
export const DELIVERY_ASKS_MS = [4_000, 12_000, 30_000];
export const DELIVERY_ASK_LIMIT_MS = 8_000;

const crlf = (text: string) => text.replace(/\r\n|\r|\n/g, "\r\n");

/** What "Copy" puts on the clipboard. */
export const clipboardText = (subject: string, body: string) => `${subject}\n\n${body}`;

/** The mail link; when it would be too long it carries the subject only and the body is copied instead. */
export function mailLink(subject: string, body: string): { url: string; copyBody: boolean } {
  const withBody = `mailto:?subject=${encodeURIComponent(crlf(subject))}&body=${encodeURIComponent(crlf(body))}`;
  if (withBody.length <= MAIL_LINK_LIMIT) return { url: withBody, copyBody: false };
  return { url: `mailto:?subject=${encodeURIComponent(crlf(subject))}`, copyBody: true };
}

/** What a draft was written from: when it changes, the draft may be out of date. */
export function fingerprint(
  recording: Pick<Recording, "title" | "summaryMarkdown" | "actionItems" | "events" | "speakerNames" | "merges" | "me">,
): string {
  return JSON.stringify([
    recording.title,
    recording.summaryMarkdown,
    recording.actionItems.map((a) => [a.text, a.who]),
    recording.events.map((e) => [e.title, e.day, e.time, e.added]),
    recording.speakerNames,
    recording.merges,
    recording.me,
  ]);
}

/** The text shown for a draft that can't be had. */
export function draftRefusalText(refusal: Refusal): string {
  if (refusal.error === "not_found") return FOLLOW_UP_TEXTS.gone;
  if (refusal.message === "nothing to draft") return FOLLOW_UP_TEXTS.nothingToDraft;
  return FOLLOW_UP_TEXTS.afterNotes;
}

export type SendEnd = { sent: string | null } | { error: string; body?: string };

/** Sends the draft to the user's own address. */
export async function sendDraft(
  subject: string,
  body: string,
  send: (subject: string, body: string) => Promise<{ ok: true; sendId: string | null } | Refusal>,
): Promise<SendEnd> {
  const s = subject.trim();
  const b = body.trim();
  if (!s || !b) return { error: FOLLOW_UP_TEXTS.required };
  try {
    const answer = await send(s, b);
    if (!isRefusal(answer)) return { sent: answer.sendId };
    if (answer.error === "rate") return { error: FOLLOW_UP_TEXTS.rate };
    if (answer.error === "not_found") return { error: FOLLOW_UP_TEXTS.gone };
    if (answer.error === "invalid") return { error: FOLLOW_UP_TEXTS.required };
  } catch (reason) {
    console.warn("[follow-up] not sent", reason);
  }
  return { error: FOLLOW_UP_TEXTS.sendFailed, body: FOLLOW_UP_TEXTS.sendFailedBody };
}

export interface Delivery {
  state: "pending" | "delivered" | "failed";
  reason: "bounced" | "suppressed" | "failed" | null;
}

/** Asks after the delivery 4, 12 and 30 s after the send, each ask given 8 s; the first settled answer decides. */
export async function followDelivery(
  ask: (signal: AbortSignal) => Promise<Delivery | Refusal>,
  timing: Timing,
  signal: AbortSignal,
): Promise<Delivery> {
  const sentAt = timing.now();
  for (const at of DELIVERY_ASKS_MS) {
    const wait = sentAt + at - timing.now();
    if (wait > 0) await timing.sleep(wait, signal);
    if (signal.aborted) break;
    const limit = new AbortController();
    const stop = () => limit.abort();
    signal.addEventListener("abort", stop, { once: true });
    try {
      const answer = await Promise.race([
        ask(limit.signal),
        timing.sleep(DELIVERY_ASK_LIMIT_MS, limit.signal).then(() => null),
      ]);
      if (answer && !isRefusal(answer) && answer.state !== "pending") return answer;
    } catch (reason) {
      console.warn("[follow-up] delivery not known", reason);
    } finally {
      limit.abort();
      signal.removeEventListener("abort", stop);
    }
  }
  return { state: "pending", reason: null };
}

/** The delivery note: its title and its lines. */
export function deliveryView(delivery: Delivery, address: string): { title: string; lines: string[] } {
  if (delivery.state === "delivered")
    return { title: `Delivered to ${address}`, lines: ["Forward it from your inbox to send it on."] };
  if (delivery.state === "failed") {
    const why =
      delivery.reason === "bounced"
        ? "Your mail server turned it away."
        : delivery.reason === "suppressed"
          ? "Our mail service stopped sending to this address after an earlier bounce or spam report."
          : "Our mail service couldn't send it.";
    return { title: `It didn't reach ${address}`, lines: [why, "Copy it, or open it in your mail app."] };
  }
  return {
    title: `On its way to ${address}`,
    lines: ["Forward it from your inbox to send it on. Not there in a few minutes? Look in junk."],
  };
}

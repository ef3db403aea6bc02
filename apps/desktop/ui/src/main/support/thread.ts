// One support request's conversation: who wrote each message, the checks on a reply, and which of a
// message's sources may be opened (web addresses only, in the system browser).
import { SUPPORT_LIMITS } from "../api/account-schemas";
import { isOutsideAddress } from "../ui/attempt";

export const REPLY_TEXTS = {
  empty: "Write a reply",
  long: `Keep the reply under ${SUPPORT_LIMITS.body[1].toLocaleString("en")} characters`,
  writing: "Support's assistant is writing an answer…",
  sent: "Reply sent.",
  closed: "This request is closed.",
} as const;

/** The reply box's own check before anything is sent: the text of the problem, or null. */
export function checkReply(body: string): string | null {
  const length = body.trim().length;
  if (length < SUPPORT_LIMITS.body[0]) return REPLY_TEXTS.empty;
  if (length > SUPPORT_LIMITS.body[1]) return REPLY_TEXTS.long;
  return null;
}

export interface ThreadMessage {
  from: "you" | "support";
  automated?: boolean;
  author?: string;
  via?: "app" | "email";
  sources?: Array<{ title: string; url: string }>;
}

/** Who a message is from, as its heading says. */
export function messageAuthor(message: ThreadMessage): string {
  if (message.from === "you") return message.via === "email" ? "You, by e-mail" : "You";
  if (message.automated) return "Quon's assistant";
  return message.author?.trim() || "Quon support";
}

/** A message's sources that may be opened: web and mail addresses only; the rest are dropped. */
export const openableSources = (message: ThreadMessage): Array<{ title: string; url: string }> =>
  (message.sources ?? []).filter((source) => isOutsideAddress(source.url));

const STATUS_TEXTS: Record<string, string> = {
  new: "Sent",
  open: "Open",
  waiting_customer: "Waiting for you",
  waiting_admin: "Waiting for support",
  resolved: "Resolved",
  closed: "Closed",
};

export const statusText = (status: string): string => STATUS_TEXTS[status] ?? status;

/** A closed request takes no more replies and cannot be closed again. */
export const isOpenRequest = (status: string): boolean => status !== "closed";

// What the service answers when it declines a call, and how the page shows it.
import type { PageLanguage } from "../i18n/languages";

export const REFUSAL_ERRORS = ["invalid", "not_found", "limit", "rate", "unavailable", "forbidden"] as const;
export type RefusalError = (typeof REFUSAL_ERRORS)[number];

export interface Refusal {
  error: RefusalError;
  message?: string;
}

/** An answer counts as a refusal when it is an object with a text member `error`. */
export function isRefusal(value: unknown): value is Refusal {
  return typeof value === "object" && value !== null && typeof (value as { error?: unknown }).error === "string";
}

/** A refusal, and not a record whose own field is named `error` (a failed recording carries one). */
export function isRefusalAnswer(value: unknown): value is Refusal {
  return isRefusal(value) && !("id" in (value as object));
}

export function refusalText(refusal: { error: string; message?: string }, language: PageLanguage): string {
  const own = language === "en" && refusal.message ? refusal.message : undefined;
  switch (refusal.error) {
    case "unavailable":
      return "Not available yet";
    case "forbidden":
      return own ?? "Only owners and admins can do that";
    case "rate":
      return "Too many tries. Wait a moment";
    case "not_found":
      return "It isn't there any more";
    case "limit":
      return own ?? "That is over the limit";
    default:
      return own ?? "That wasn't accepted";
  }
}

export const UNREACHABLE_TITLE = "Couldn't reach the server";
export const UNREACHABLE_BODY = "Check the connection and try again.";

export type ApiErrorKind = "network" | "unauthorized" | "server";

/** A failure of the service transport itself. */
export class ApiError extends Error {
  constructor(
    readonly kind: ApiErrorKind,
    readonly status: number,
    message: string,
  ) {
    super(message);
    this.name = "ApiError";
  }
}

// The developer area's activity: the request log of the workspace's keys and each webhook's deliveries,
// read a page at a time. Bodies and routes come from outside callers and are shown only as text.
export const LOG_PAGE = 50;
export const DELIVERY_PAGE = 30;

export type LogStatus = "ok" | "client" | "server";

export const LOG_FILTERS: Array<[LogStatus | "", string]> = [
  ["", "All requests"],
  ["ok", "Succeeded"],
  ["client", "Refused (4xx)"],
  ["server", "Failed (5xx)"],
];

/** Which filter group an HTTP status falls in. */
export const logStatusGroup = (status: number): LogStatus =>
  status >= 500 ? "server" : status >= 400 ? "client" : "ok";

/** The cache key of one filtered view of the log. */
export const logKey = (workspace: string, keyId: string, status: string): string =>
  `developer.logs:${workspace}:${keyId}:${status}`;

export interface DeliveryFacts {
  status: "pending" | "delivered" | "failed";
  attempts: number;
  responseStatus: number | null;
  error: string | null;
  nextAt: Date | null;
}

const tries = (n: number) => (n === 1 ? "1 try" : `${n} tries`);

/** A delivery's state in words: how it went, after how many tries, and when the next one is. */
export function deliveryLine(delivery: DeliveryFacts, time: (at: Date) => string): string {
  const answered = delivery.responseStatus === null ? "" : ` · answered ${delivery.responseStatus}`;
  const next = delivery.nextAt ? ` · next try ${time(delivery.nextAt)}` : "";
  switch (delivery.status) {
    case "delivered":
      return `Delivered after ${tries(Math.max(1, delivery.attempts))}${answered}`;
    case "failed":
      return `Failed after ${tries(delivery.attempts)}${answered}${delivery.error ? ` · ${delivery.error}` : ""}${next}`;
    default:
      return delivery.attempts === 0
        ? `Waiting to be sent${next}`
        : `Waiting after ${tries(delivery.attempts)}${answered}${next}`;
  }
}

/** Pages appended in order; an item already shown (by `id`) is not shown twice. */
export function appendPage<T>(shown: T[], page: T[], id: (item: T) => string): T[] {
  const seen = new Set(shown.map(id));
  return [...shown, ...page.filter((item) => !seen.has(id(item)))];
}

// The calendar's rules for one event against the others: titles compared loosely, duplicates, clashes,
// time spans, moving to another time, the editor's checks and the repetition text.
import type { CalendarEvent } from "../api/calendar-schemas";
import { DAY_MINUTES, LAST_MINUTE, longDay, minutesOf, shortDay, timeOf, weekdayName } from "./time";

type Timed = Pick<CalendarEvent, "id" | "title" | "day" | "start" | "end" | "suggested">;

/** A title as compared: lower case, NFKC, every run of other than letters and digits one space, trimmed. */
export const comparedTitle = (title: string): string =>
  title
    .toLowerCase()
    .normalize("NFKC")
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();

/** Minutes from midnight an event covers: without an end an hour, an end not after the start runs to midnight. */
export function spanOf(event: Pick<CalendarEvent, "start" | "end">): { from: number; to: number } | null {
  if (!event.start) return null;
  const from = minutesOf(event.start);
  if (!event.end) return { from, to: Math.min(from + 60, DAY_MINUTES) };
  const to = minutesOf(event.end);
  return { from, to: to > from ? to : DAY_MINUTES };
}

export type Conflict = { kind: "duplicate"; other: Timed } | { kind: "clash"; other: Timed };

/** What an event meets among the account's other events of its day; a duplicate wins over a clash. */
export function conflictOf(event: Timed, all: readonly Timed[]): Conflict | null {
  const others = all.filter((o) => o.id !== event.id && !o.suggested && o.day === event.day);
  const title = comparedTitle(event.title);
  const duplicate = others.find(
    (o) => comparedTitle(o.title) === title && (!o.start || !event.start || o.start === event.start),
  );
  if (duplicate) return { kind: "duplicate", other: duplicate };
  const span = spanOf(event);
  if (!span) return null;
  let first: { other: Timed; from: number } | null = null;
  for (const other of others) {
    const theirs = spanOf(other);
    if (!theirs || !(span.from < theirs.to && theirs.from < span.to)) continue;
    if (!first || theirs.from < first.from) first = { other, from: theirs.from };
  }
  return first ? { kind: "clash", other: first.other } : null;
}

export function conflictText(conflict: Conflict): string {
  if (conflict.kind === "duplicate" || !conflict.other.start) return "Already on your calendar";
  return `You already have ${conflict.other.title} at ${conflict.other.start}`;
}

/** The patch that moves an event to another day and time, keeping its length up to 23:59. */
export function movedTo(
  event: Pick<CalendarEvent, "start" | "end">,
  day: string,
  start: string,
): { day: string; start: string; end: string | null } {
  if (!event.start || !event.end) return { day, start, end: null };
  const from = minutesOf(start);
  const end = Math.min(from + (minutesOf(event.end) - minutesOf(event.start)), LAST_MINUTE);
  return { day, start, end: end > from ? timeOf(end) : null };
}

/** "<day>" or "<day>, <start>" or "<day>, <start>–<end>". */
export function whenText(event: Pick<CalendarEvent, "day" | "start" | "end">): string {
  if (!event.start) return shortDay(event.day);
  return `${shortDay(event.day)}, ${event.start}${event.end ? `–${event.end}` : ""}`;
}

type InSeries = Pick<CalendarEvent, "day"> & { seriesId?: string | null };

/**
 * The first day of an event's series as far as the events read show it: a list holds each occurrence of
 * a series on its own day, so a later occurrence must not name its own. An event read without an earlier
 * occurrence is the first it knows.
 */
export function seriesFirstDay(event: InSeries, read: readonly InSeries[]): string {
  let first = event.day;
  if (!event.seriesId) return first;
  for (const other of read) if (other.seriesId === event.seriesId && other.day < first) first = other.day;
  return first;
}

/** "Every <weekday of this day>", "Every day" or "Every month", then ", from <the series' first day>". */
export function repetitionText(
  event: Pick<CalendarEvent, "day" | "recurrence" | "seriesId">,
  read: readonly InSeries[],
): string | null {
  const recurrence = event.recurrence;
  if (!recurrence) return null;
  const every =
    recurrence.freq === "weekly"
      ? `Every ${weekdayName(event.day)}`
      : recurrence.freq === "daily"
        ? "Every day"
        : "Every month";
  return `${every}, from ${longDay(seriesFirstDay(event, read))}`;
}

// The editor.

export const EDITOR_TEXTS = {
  name: "Give it a name",
  order: "It ends before it starts",
  alerts: "Up to 5 alerts",
  custom: "A whole number, up to a week before",
  travel: "Travel time is 0 to 600 minutes",
} as const;

export const ALERT_UNITS = { minutes: 1, hours: 60, days: 1_440 } as const;
export type AlertUnit = keyof typeof ALERT_UNITS;

/** A custom alert in minutes before the start, or the reason it is not one. */
export function customAlert(amount: string, unit: AlertUnit): number | { error: string } {
  const text = amount.trim();
  if (!/^\d+$/.test(text)) return { error: EDITOR_TEXTS.custom };
  const minutes = Number(text) * ALERT_UNITS[unit];
  return minutes <= 10_080 ? minutes : { error: EDITOR_TEXTS.custom };
}

export const alertText = (minutes: number): string => {
  if (minutes === 0) return "At time of event";
  if (minutes % 1_440 === 0) return `${minutes / 1_440} ${minutes === 1_440 ? "day" : "days"} before`;
  if (minutes % 60 === 0) return `${minutes / 60} ${minutes === 60 ? "hour" : "hours"} before`;
  return `${minutes} ${minutes === 1 ? "minute" : "minutes"} before`;
};

export interface Draft {
  title: string;
  day: string;
  start: string | null;
  end: string | null;
  alerts: number[];
  travelMinutes: number;
}

/** The editor's checks, by field; empty when the draft may be saved. */
export function draftProblems(draft: Draft): Partial<Record<"title" | "end" | "alerts" | "travel", string>> {
  const problems: Partial<Record<"title" | "end" | "alerts" | "travel", string>> = {};
  if (draft.title.trim() === "") problems.title = EDITOR_TEXTS.name;
  if (draft.start && draft.end && minutesOf(draft.end) <= minutesOf(draft.start)) problems.end = EDITOR_TEXTS.order;
  if (draft.alerts.length > 5) problems.alerts = EDITOR_TEXTS.alerts;
  else if (draft.alerts.some((a) => !Number.isInteger(a) || a < 0 || a > 10_080)) problems.alerts = EDITOR_TEXTS.custom;
  if (!Number.isInteger(draft.travelMinutes) || draft.travelMinutes < 0 || draft.travelMinutes > 600)
    problems.travel = EDITOR_TEXTS.travel;
  return problems;
}

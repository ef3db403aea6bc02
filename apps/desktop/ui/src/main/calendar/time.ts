// Days, times of day and the views' day grids. Days are "YYYY-MM-DD" texts, times "HH:MM"; the arithmetic
// runs on UTC dates so that no time zone shifts a day.

export const DAY_MINUTES = 1_440;
export const LAST_MINUTE = 1_439;

export type View = "week" | "month" | "day";

export const dateOf = (day: string): Date => new Date(`${day}T00:00:00Z`);
export const dayOf = (date: Date): string => date.toISOString().slice(0, 10);
export const addDays = (day: string, n: number): string => {
  const date = dateOf(day);
  date.setUTCDate(date.getUTCDate() + n);
  return dayOf(date);
};
/** 0 for Monday to 6 for Sunday. */
export const weekdayFromMonday = (day: string): number => (dateOf(day).getUTCDay() + 6) % 7;
export const mondayOf = (day: string): string => addDays(day, -weekdayFromMonday(day));
export const todayOf = (now: Date): string =>
  `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-${String(now.getDate()).padStart(2, "0")}`;

export const isDay = (text: string | null | undefined): text is string =>
  typeof text === "string" && /^\d{4}-\d{2}-\d{2}$/.test(text) && dayOf(dateOf(text)) === text;

export function minutesOf(time: string): number {
  const [h, m] = time.split(":").map(Number);
  return h * 60 + m;
}

export const timeOf = (minutes: number): string =>
  `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;

/** The days a view shows around `day`: a week from Monday, 42 days from the Monday on or before the month's first, or the day. */
export function daysShown(view: View, day: string): string[] {
  const first = view === "week" ? mondayOf(day) : view === "month" ? mondayOf(`${day.slice(0, 8)}01`) : day;
  const count = view === "week" ? 7 : view === "month" ? 42 : 1;
  return Array.from({ length: count }, (_, i) => addDays(first, i));
}

/** The day the view shows after (+1) or before (−1) the one around `day`. */
export function stepView(view: View, day: string, direction: 1 | -1): string {
  if (view === "day") return addDays(day, direction);
  if (view === "week") return addDays(day, 7 * direction);
  const date = dateOf(`${day.slice(0, 8)}01`);
  date.setUTCMonth(date.getUTCMonth() + direction);
  return dayOf(date);
}

/** The cache key of a range of days. */
export const listKey = (from: string, to: string): string => `calendar.list:${from}:${to}`;

const LONG_DAY = new Intl.DateTimeFormat("en-GB", {
  weekday: "long",
  day: "numeric",
  month: "long",
  year: "numeric",
  timeZone: "UTC",
});
const SHORT_DAY = new Intl.DateTimeFormat("en-GB", {
  weekday: "short",
  day: "numeric",
  month: "short",
  timeZone: "UTC",
});
const MONTH = new Intl.DateTimeFormat("en-GB", { month: "long", year: "numeric", timeZone: "UTC" });
const WEEKDAY = new Intl.DateTimeFormat("en-GB", { weekday: "long", timeZone: "UTC" });

export const longDay = (day: string) => LONG_DAY.format(dateOf(day));
export const shortDay = (day: string) => SHORT_DAY.format(dateOf(day));
export const monthTitle = (day: string) => MONTH.format(dateOf(day));
export const weekdayName = (day: string) => WEEKDAY.format(dateOf(day));

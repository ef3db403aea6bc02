// Deciding suggested events: the page-wide pending decisions that every view applies at once, and the
// accept (with its undo), dismiss and another-time calls with their messages.
import { isRefusalAnswer, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import type { QueryCache } from "../api/cache";
import type { ServiceClient } from "../api/schemas";
import type { CalendarEvent } from "../api/calendar-schemas";
import type { PageLanguage } from "../i18n/languages";
import { movedTo, whenText } from "./events";

/** Event id to the decision being sent: true accepts, false dismisses. */
export class PendingDecisions {
  private map = new Map<string, boolean>();
  private readonly listeners = new Set<() => void>();

  get snapshot(): ReadonlyMap<string, boolean> {
    return this.map;
  }
  has(id: string): boolean {
    return this.map.has(id);
  }
  set(id: string, accept: boolean): void {
    this.map = new Map(this.map).set(id, accept);
    this.notify();
  }
  drop(id: string): void {
    if (!this.map.has(id)) return;
    this.map = new Map(this.map);
    this.map.delete(id);
    this.notify();
  }
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  private notify(): void {
    for (const listener of [...this.listeners]) listener();
  }
}

/** A list as shown: a suggestion being accepted is a normal event, one being dismissed is hidden. */
export function withPending<T extends Pick<CalendarEvent, "id" | "suggested">>(
  events: readonly T[],
  pending: ReadonlyMap<string, boolean>,
): T[] {
  const shown: T[] = [];
  for (const event of events) {
    const decision = event.suggested ? pending.get(event.id) : undefined;
    if (decision === false) continue;
    shown.push(decision === true ? { ...event, suggested: false } : event);
  }
  return shown;
}

export interface DecideDeps {
  client: ServiceClient;
  cache: QueryCache;
  pending: PendingDecisions;
  note: (title: string, body?: string, action?: { label: string; run: () => void }) => void;
  language: () => PageLanguage;
}

type Decided = Pick<CalendarEvent, "id" | "title" | "day" | "start" | "end" | "recurrence"> & {
  recordingId?: string | null;
};

function refreshAfter(deps: DecideDeps, event: Decided): void {
  deps.cache.invalidate("calendar.");
  if (event.recordingId) deps.cache.invalidate(`recordings.get:${event.recordingId}`);
}

function failed(deps: DecideDeps, title: string, reason: unknown): void {
  if (isRefusalAnswer(reason)) deps.note(title, refusalText(reason, deps.language()));
  else deps.note(title, UNREACHABLE_TITLE);
}

/** Accepts a suggestion; a second accept while one is sent does nothing. Answers whether it was sent. */
export async function accept(deps: DecideDeps, event: Decided): Promise<boolean> {
  if (deps.pending.has(event.id)) return false;
  deps.pending.set(event.id, true);
  try {
    const answer = await deps.client.calendar.decide({ id: event.id, accept: true });
    if (isRefusalAnswer(answer)) {
      failed(deps, "Couldn't add it", answer);
      return true;
    }
    deps.cache.setAll<CalendarEvent[]>("calendar.list:", (list) =>
      Array.isArray(list) ? list.map((e) => (e.id === event.id ? { ...e, suggested: false } : e)) : list,
    );
    refreshAfter(deps, event);
    deps.note("Added to your calendar", `${event.title} · ${whenText(event)}`, {
      label: "Undo",
      run: () => void takeOff(deps, event),
    });
  } catch {
    failed(deps, "Couldn't add it", null);
  } finally {
    deps.pending.drop(event.id);
  }
  return true;
}

async function takeOff(deps: DecideDeps, event: Decided): Promise<void> {
  try {
    const answer = await deps.client.calendar.delete({ id: event.id, scope: event.recurrence ? "series" : "one" });
    if (isRefusalAnswer(answer)) return failed(deps, "Couldn't take it off your calendar", answer);
    refreshAfter(deps, event);
  } catch {
    failed(deps, "Couldn't take it off your calendar", null);
  }
}

/** Dismisses a suggestion: it leaves every list. */
export async function dismiss(deps: DecideDeps, event: Decided): Promise<boolean> {
  if (deps.pending.has(event.id)) return false;
  deps.pending.set(event.id, false);
  try {
    const answer = await deps.client.calendar.decide({ id: event.id, accept: false });
    if (isRefusalAnswer(answer)) {
      failed(deps, "Couldn't dismiss it", answer);
      return true;
    }
    deps.cache.setAll<CalendarEvent[]>("calendar.list:", (list) =>
      Array.isArray(list) ? list.filter((e) => e.id !== event.id) : list,
    );
    refreshAfter(deps, event);
  } catch {
    failed(deps, "Couldn't dismiss it", null);
  } finally {
    deps.pending.drop(event.id);
  }
  return true;
}

/** Moves an event to another day and time, keeping its length. Answers whether it moved. */
export async function anotherTime(deps: DecideDeps, event: Decided, day: string, start: string): Promise<boolean> {
  try {
    const answer = await deps.client.calendar.update({ id: event.id, patch: movedTo(event, day, start), scope: "one" });
    if (isRefusalAnswer(answer)) {
      deps.note("Couldn't move it", refusalText(answer, deps.language()));
      return false;
    }
    refreshAfter(deps, event);
    return true;
  } catch {
    deps.note("Couldn't move it", UNREACHABLE_TITLE);
    return false;
  }
}

// Plans heard in a recording.

export type PlanState = "gone" | "waiting" | "added" | "removed" | "unknown";

/** Where a plan heard in a recording stands against the loaded calendar (null while it loads). */
export function planState(
  plan: { eventId: string | null; added: boolean },
  events: readonly Pick<CalendarEvent, "id" | "suggested">[] | null,
): PlanState {
  if (!plan.eventId) return "gone";
  const found = events?.find((e) => e.id === plan.eventId);
  if (found) return found.suggested ? "waiting" : "added";
  if (plan.added) return "added";
  return events ? "removed" : "unknown";
}

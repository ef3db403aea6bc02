// Plans heard in a recording (on its screen, or while it is being recorded) with where each stands on the
// calendar, and the same choices as the calendar for the ones still waiting.
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusalAnswer } from "../api/refusal";
import type { CalendarEvent } from "../api/calendar-schemas";
import { conflictOf, conflictText } from "./events";
import { planState, withPending, type PlanState } from "./decisions";
import { EventDecisions, usePending } from "./EventDecisions";
import { listKey, shortDay } from "./time";

export interface Plan {
  eventId: string | null;
  title: string;
  day: string;
  time: string | null;
  added: boolean;
}

const STATE_TEXTS: Record<PlanState, string> = {
  gone: "Not on your calendar",
  waiting: "Suggested",
  added: "On your calendar",
  removed: "Taken off your calendar",
  unknown: "Checking…",
};

function range(plans: readonly Plan[]): [string, string] | null {
  const days = plans.map((p) => p.day).sort();
  return days.length > 0 ? [days[0], days[days.length - 1]] : null;
}

export function PlanList({ plans }: { plans: readonly Plan[] }) {
  const { client } = useServices();
  const span = range(plans) ?? ["1970-01-01", "1970-01-01"];
  const key = listKey(span[0], span[1]);
  const entry = useQuery(key, () => client.calendar.list({ from: span[0], to: span[1], organizationId: "all" }));
  const pending = usePending();
  const loaded =
    entry.status === "ready" && !isRefusalAnswer(entry.data)
      ? withPending(entry.data as CalendarEvent[], pending)
      : null;
  const all = entry.status === "ready" && !isRefusalAnswer(entry.data) ? (entry.data as CalendarEvent[]) : [];
  return (
    <ul className="flex flex-col gap-2" aria-label="Plans">
      {plans.map((plan) => {
        const state = planState(plan, loaded);
        const event = loaded?.find((e) => e.id === plan.eventId);
        const conflict = state === "waiting" && event ? conflictOf(event, all) : null;
        return (
          <li
            key={plan.eventId ?? `${plan.title}|${plan.day}|${plan.time ?? ""}`}
            data-plan={state}
            className="flex flex-col gap-1"
          >
            <span className="text-fg">{plan.title}</span>
            <span className="text-soft">
              <span className="font-mono">
                {shortDay(plan.day)}
                {plan.time ? ` ${plan.time}` : ""}
              </span>{" "}
              · {STATE_TEXTS[state]}
            </span>
            {conflict && (
              <span className="text-caption text-record" data-conflict>
                {conflictText(conflict)}
              </span>
            )}
            {state === "waiting" && event && <EventDecisions event={event} />}
          </li>
        );
      })}
    </ul>
  );
}

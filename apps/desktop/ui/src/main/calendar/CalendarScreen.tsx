// The calendar screen: week (from Monday), month (six weeks from the Monday on or before the first) and day
// views over one range read each, with the suggestions heard in recordings, their duplicates and clashes,
// and the editor. Titles are rendered as text.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusalAnswer, refusalText } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { Loading } from "../ui/common";
import type { CalendarEvent } from "../api/calendar-schemas";
import { conflictOf, conflictText, repetitionText } from "./events";
import { withPending } from "./decisions";
import { EventDecisions, usePending } from "./EventDecisions";
import { EventEditor } from "./EventEditor";
import { Connections } from "./Connections";
import { daysShown, isDay, listKey, longDay, monthTitle, shortDay, stepView, todayOf, type View } from "./time";

const VIEWS: Array<[View, string]> = [
  ["week", "Week"],
  ["month", "Month"],
  ["day", "Day"],
];

const byTime = (a: CalendarEvent, b: CalendarEvent) =>
  (a.start ?? "").localeCompare(b.start ?? "") || a.title.localeCompare(b.title);

function EventCard({
  event,
  all,
  compact,
  open,
}: {
  event: CalendarEvent;
  all: CalendarEvent[];
  compact: boolean;
  open: (e: CalendarEvent) => void;
}) {
  const conflict = conflictOf(event, all);
  const repeats = repetitionText(event, all);
  return (
    <li
      data-event={event.id}
      data-suggested={event.suggested ? "" : undefined}
      data-conflict={conflict?.kind}
      className={`flex min-w-0 flex-col gap-1 rounded-item px-2 py-1.5 text-meta ${event.suggested ? "border border-dashed border-line bg-card" : "bg-chip"}`}
    >
      <button
        type="button"
        className="flex flex-col items-start text-start"
        onClick={() => open(event)}
        disabled={event.suggested && !compact}
      >
        <span className="font-medium [overflow-wrap:anywhere] text-fg">{event.title}</span>
        <span className="font-mono text-caption text-soft">
          {event.start ? `${event.start}${event.end ? `–${event.end}` : ""}` : "All day"}
        </span>
      </button>
      {!compact && repeats && <span className="text-caption text-soft">{repeats}</span>}
      {event.suggested && <span className="text-caption text-accent">Suggested from a recording</span>}
      {conflict && (event.suggested || !compact) && (
        <span className="text-caption text-record">{conflictText(conflict)}</span>
      )}
      {event.suggested && !compact && <EventDecisions event={event} />}
    </li>
  );
}

function DayColumn({
  day,
  events,
  all,
  compact,
  today,
  open,
}: {
  day: string;
  events: CalendarEvent[];
  all: CalendarEvent[];
  compact: boolean;
  today: string;
  open: (e: CalendarEvent) => void;
}) {
  return (
    <div
      data-day={day}
      className={`flex min-h-24 min-w-0 flex-col gap-1 rounded-item border p-1.5 ${day === today ? "border-primary" : "border-line"}`}
    >
      <span className="text-caption text-soft">{shortDay(day)}</span>
      <ul className="flex flex-col gap-1">
        {events.map((e) => (
          <EventCard key={e.id} event={e} all={all} compact={compact} open={open} />
        ))}
      </ul>
    </div>
  );
}

export function CalendarScreen({ day: askedDay, event: askedEvent }: { day: string | null; event: string | null }) {
  const { cache, client } = useServices();
  const today = todayOf(new Date());
  const [view, setView] = useState<View>(isDay(askedDay) ? "day" : "week");
  const [day, setDay] = useState(isDay(askedDay) ? askedDay : today);
  // The event being edited, with the events read beside it (its series' earlier days among them).
  const [editing, setEditing] = useState<{ event: CalendarEvent; read: CalendarEvent[] } | "new" | null>(null);
  const [connections, setConnections] = useState(false);
  const days = daysShown(view, day);
  const from = days[0];
  const to = days[days.length - 1];
  const key = listKey(from, to);
  const reader = () => client.calendar.list({ from, to, organizationId: "all" });
  const entry = useQuery(key, reader);
  const pending = usePending();
  const title =
    view === "month" ? monthTitle(day) : view === "day" ? longDay(day) : `${shortDay(from)} – ${shortDay(to)}`;

  return (
    <section data-screen="calendar" data-view={view} className="flex flex-1 flex-col gap-4 px-8 pt-8 pb-8">
      <header className="flex flex-wrap items-center justify-between gap-3">
        <h1 className="text-title font-semibold text-fg">{title}</h1>
        <div className="flex flex-wrap items-center gap-2">
          <div role="group" aria-label="View" className="flex gap-1">
            {VIEWS.map(([v, label]) => (
              <Button
                key={v}
                size="sm"
                variant={v === view ? "primary" : "secondary"}
                aria-pressed={v === view}
                onClick={() => setView(v)}
              >
                {label}
              </Button>
            ))}
          </div>
          <Button size="sm" variant="secondary" aria-label="Earlier" onClick={() => setDay(stepView(view, day, -1))}>
            ‹
          </Button>
          <Button size="sm" variant="secondary" onClick={() => setDay(today)}>
            Today
          </Button>
          <Button size="sm" variant="secondary" aria-label="Later" onClick={() => setDay(stepView(view, day, 1))}>
            ›
          </Button>
          <Button size="sm" variant="secondary" onClick={() => setConnections(true)}>
            Connected calendars
          </Button>
          <Button size="sm" variant="primary" onClick={() => setEditing("new")}>
            New event
          </Button>
        </div>
      </header>
      <Loading state={entry} retry={() => void cache.load(key, reader, true)}>
        {(answer) => {
          if (isRefusalAnswer(answer))
            return <p className="text-meta text-soft">{refusalText(answer, pageLanguage())}</p>;
          const all = answer as CalendarEvent[];
          const shown = withPending(all, pending);
          // A suggestion is decided where it has room: the day view of its day.
          const open = (e: CalendarEvent) => {
            if (!e.suggested) return setEditing({ event: e, read: all });
            setView("day");
            setDay(e.day);
          };
          const onDay = (d: string) => shown.filter((e) => e.day === d).sort(byTime);
          const asked = askedEvent ? shown.find((e) => e.id === askedEvent) : undefined;
          return (
            <>
              {view === "month" && (
                <div className="grid grid-cols-7 gap-1" aria-label="Month">
                  {days.map((d) => (
                    <DayColumn key={d} day={d} events={onDay(d)} all={all} compact today={today} open={open} />
                  ))}
                </div>
              )}
              {view === "week" && (
                <div className="grid grid-cols-7 gap-1.5" aria-label="Week">
                  {days.map((d) => (
                    <DayColumn key={d} day={d} events={onDay(d)} all={all} compact={false} today={today} open={open} />
                  ))}
                </div>
              )}
              {view === "day" && (
                <div className="flex max-w-xl flex-col" aria-label="Day">
                  <DayColumn day={day} events={onDay(day)} all={all} compact={false} today={today} open={open} />
                </div>
              )}
              {asked && asked.suggested && view !== "day" && (
                <div className="flex max-w-md flex-col gap-1 rounded-item bg-card p-3 text-meta">
                  <span className="font-medium text-fg">{asked.title}</span>
                  <EventDecisions event={asked} />
                </div>
              )}
            </>
          );
        }}
      </Loading>
      {editing && (
        <EventEditor
          event={editing === "new" ? null : editing.event}
          read={editing === "new" ? [] : editing.read}
          day={view === "day" ? day : today >= from && today <= to ? today : from}
          onClose={() => setEditing(null)}
        />
      )}
      {connections && <Connections onClose={() => setConnections(false)} />}
    </section>
  );
}

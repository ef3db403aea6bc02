// Home: a greeting, the record button and suggestions for what to record or do next.
import { Button, RecordDot } from "../../../recorder";
import { useServices } from "../../services/context";
import { useQuery } from "../../services/hooks";
import { useRecording } from "../../recording/use-recording";
import { isRefusal } from "../../api/refusal";
import { localDate } from "../../store/meter";
import { useShell } from "../../ui/common";
import { ImportButton } from "../../imports/ImportDialog";
import type { CalendarEvent, Me, Todo } from "../../api/schemas";
import { HomeAsk } from "../../chats/ChatsScreens";

export function greeting(hour: number, name: string | null): string {
  const part = hour >= 5 && hour <= 11 ? "Good morning" : hour >= 12 && hour <= 16 ? "Good afternoon" : "Good evening";
  return name ? `${part}, ${name}` : part;
}

const minutesOfDay = (time: string) => {
  const [hours, minutes] = time.split(":").map(Number);
  return hours * 60 + minutes;
};

/** A calendar event of today starting between 15 minutes ago and 60 minutes ahead, as a suggestion text. */
export function eventSuggestion(events: CalendarEvent[], now: Date): { event: CalendarEvent; text: string } | null {
  const today = localDate(now.getTime());
  const current = now.getHours() * 60 + now.getMinutes();
  for (const event of events) {
    if (event.day !== today || !event.start) continue;
    const ahead = minutesOfDay(event.start) - current;
    if (ahead < -15 || ahead > 60) continue;
    const text =
      ahead <= 0 ? `${event.title} is on now. Record it?` : `${event.title} starts in ${ahead} minutes. Record it?`;
    return { event, text };
  }
  return null;
}

/** The next open to-do that came from a recording: by due day (undated last), then order. */
export function nextTodo(todos: Todo[]): Todo | null {
  const open = todos.filter((todo) => !todo.done && todo.recordingId !== null);
  open.sort((a, b) => (a.due ?? "9999").localeCompare(b.due ?? "9999") || a.order - b.order);
  return open[0] ?? null;
}

const firstName = (me: Me) => me.name.trim().split(/\s+/)[0] || null;

export function Home() {
  const { client } = useServices();
  const shell = useShell();
  const recording = useRecording();
  const now = new Date();
  const today = localDate(now.getTime());
  const me = useQuery("me.get", () => client.me.get());
  const events = useQuery(`calendar.list:${today}:${today}`, () =>
    client.calendar.list({ from: today, to: today, organizationId: "all" }),
  );
  const todos = useQuery("todos.list:all", () => client.todos.list({ organizationId: "all", done: false }));
  const name = me.status === "ready" && !isRefusal(me.data) ? firstName(me.data) : null;
  const suggestion = events.status === "ready" && Array.isArray(events.data) ? eventSuggestion(events.data, now) : null;
  const todo = todos.status === "ready" && Array.isArray(todos.data) ? nextTodo(todos.data) : null;

  return (
    <section data-screen="home" className="flex flex-1 flex-col items-center gap-10 px-10 pt-24">
      <h1
        key={shell.arrival}
        data-arrival={shell.arrival || undefined}
        className={`font-(family-name:--quon-font-serif) text-4xl text-fg${shell.arrival ? " quon-arrive" : ""}`}
      >
        {greeting(now.getHours(), name)}
      </h1>
      <HomeAsk />
      <Button
        variant="primary"
        className="h-12 gap-2 px-6"
        onClick={shell.confirmStart}
        disabled={recording.started !== null}
      >
        <RecordDot /> {recording.started ? "Recording now" : "Record"}
      </Button>
      <ImportButton />
      <div className="flex w-full max-w-lg flex-col gap-2">
        {suggestion && (
          <button
            type="button"
            className="rounded-control p-3 text-left shadow-(--quon-fx-quiet-shadow) press"
            onClick={shell.confirmStart}
          >
            {suggestion.text}
          </button>
        )}
        {todo && <div className="rounded-control p-3 text-soft shadow-(--quon-fx-quiet-shadow)">{todo.title}</div>}
      </div>
    </section>
  );
}

// The choices on a suggested event, the same wherever it shows (the calendar, a recording, the recording in
// progress): add it, dismiss it, or move it to another time. Titles are rendered as text.
import { useState, useSyncExternalStore } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { pageLanguage } from "../store/settings";
import { useShell } from "../ui/common";
import type { CalendarEvent } from "../api/calendar-schemas";
import { PendingDecisions, accept, anotherTime, dismiss, type DecideDeps } from "./decisions";

/** The page-wide decisions being sent. */
export const pendingDecisions = new PendingDecisions();

export const usePending = () => useSyncExternalStore(pendingDecisions.subscribe, () => pendingDecisions.snapshot);

export function useDecideDeps(): DecideDeps {
  const { cache, client } = useServices();
  const shell = useShell();
  return { client, cache, pending: pendingDecisions, note: shell.note, language: pageLanguage };
}

export const fieldClass =
  "h-8 rounded-item bg-field px-2 text-meta text-fg shadow-[inset_0_0_0_1px_var(--quon-line)] outline-none";

export function AnotherTime({ event, onDone }: { event: CalendarEvent; onDone: () => void }) {
  const deps = useDecideDeps();
  const [day, setDay] = useState(event.day);
  const [start, setStart] = useState(event.start ?? "09:00");
  const [busy, setBusy] = useState(false);
  return (
    <form
      className="flex flex-wrap items-center gap-2"
      aria-label="Another time"
      onSubmit={async (e) => {
        e.preventDefault();
        if (!day || !start) return;
        setBusy(true);
        const moved = await anotherTime(deps, event, day, start);
        setBusy(false);
        if (moved) onDone();
      }}
    >
      <input
        type="date"
        aria-label="New day"
        value={day}
        onChange={(e) => setDay(e.target.value)}
        className={fieldClass}
      />
      <input
        type="time"
        aria-label="New time"
        value={start}
        onChange={(e) => setStart(e.target.value)}
        className={fieldClass}
      />
      <Button size="xs" type="submit" variant="primary" disabled={busy}>
        Move
      </Button>
      <Button size="xs" variant="ghost" onClick={onDone}>
        Cancel
      </Button>
    </form>
  );
}

// Narrow day columns wrap the labels rather than overflow.
const WRAP = "h-auto min-h-7 max-w-full py-1 whitespace-normal";

export function EventDecisions({ event }: { event: CalendarEvent }) {
  const deps = useDecideDeps();
  const pending = usePending();
  const [moving, setMoving] = useState(false);
  const busy = pending.has(event.id);
  if (moving) return <AnotherTime event={event} onDone={() => setMoving(false)} />;
  return (
    <div className="flex flex-wrap gap-1.5" data-decisions>
      <Button size="xs" variant="primary" className={WRAP} disabled={busy} onClick={() => void accept(deps, event)}>
        Add to calendar
      </Button>
      <Button size="xs" variant="secondary" className={WRAP} disabled={busy} onClick={() => void dismiss(deps, event)}>
        Dismiss
      </Button>
      <Button size="xs" variant="ghost" className={WRAP} disabled={busy} onClick={() => setMoving(true)}>
        Another time
      </Button>
    </div>
  );
}

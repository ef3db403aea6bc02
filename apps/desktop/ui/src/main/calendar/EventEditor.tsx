// Making or changing an event: its name, day and times, kind, alerts (travel time makes them go off
// earlier) and notes, with the checks before anything is sent.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { isRefusalAnswer, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { Dialog } from "../ui/Dialog";
import { useShell } from "../ui/common";
import { uuidv7 } from "../api/ids";
import { EVENT_CATEGORIES, type CalendarEvent } from "../api/calendar-schemas";
import { ALERT_UNITS, alertText, customAlert, draftProblems, repetitionText, type AlertUnit } from "./events";
import { fieldClass } from "./EventDecisions";

const PRESET_ALERTS = [0, 5, 10, 15, 30, 60, 120, 1_440, 10_080];
const CATEGORY_NAMES: Record<(typeof EVENT_CATEGORIES)[number], string> = {
  meeting: "Meeting",
  call: "Call",
  deadline: "Deadline",
  reminder: "Reminder",
  class: "Class",
  other: "Other",
};

function Field({ label, error, children }: { label: string; error?: string; children: React.ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-meta text-soft">
      {label}
      {children}
      {error && (
        <span role="alert" className="text-caption text-record">
          {error}
        </span>
      )}
    </label>
  );
}

export function EventEditor({
  event,
  read,
  day,
  onClose,
}: {
  event: CalendarEvent | null;
  read: readonly CalendarEvent[];
  day: string;
  onClose: () => void;
}) {
  const { cache, client } = useServices();
  const shell = useShell();
  const [title, setTitle] = useState(event?.title ?? "");
  const [when, setWhen] = useState(event?.day ?? day);
  const [start, setStart] = useState(event?.start ?? "");
  const [end, setEnd] = useState(event?.end ?? "");
  const [category, setCategory] = useState<CalendarEvent["category"]>(event?.category ?? "meeting");
  const [alerts, setAlerts] = useState<number[]>(event?.alerts ?? []);
  const [travel, setTravel] = useState(String(event?.travelMinutes ?? 0));
  const [notes, setNotes] = useState(event?.notes ?? "");
  const [shown, setShown] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [askScope, setAskScope] = useState(false);

  const draft = { title, day: when, start: start || null, end: end || null, alerts, travelMinutes: Number(travel) };
  const problems = draftProblems(draft);
  const valid = Object.keys(problems).length === 0;

  const finished = (text: string) => {
    cache.invalidate("calendar.");
    shell.note(text);
    onClose();
  };
  const send = async (call: () => Promise<unknown>, done: string) => {
    setBusy(true);
    setFailure(null);
    try {
      const answer = await call();
      if (isRefusalAnswer(answer)) setFailure(refusalText(answer, pageLanguage()));
      else finished(done);
    } catch {
      setFailure(UNREACHABLE_TITLE);
    } finally {
      setBusy(false);
    }
  };

  const save = () => {
    setShown(true);
    if (!valid) return;
    const fields = {
      title: title.trim(),
      day: when,
      start: start || null,
      end: end || null,
      category,
      notes: notes.trim() || null,
      alerts,
      travelMinutes: Number(travel),
    };
    if (event) void send(() => client.calendar.update({ id: event.id, patch: fields, scope: "one" }), "Event saved");
    else
      void send(
        () =>
          client.calendar.create({
            events: [
              {
                id: uuidv7(),
                organizationId: shell.workspaceId === "personal" ? null : shell.workspaceId,
                recurrence: null,
                ...fields,
              },
            ],
          }),
        "Event saved",
      );
  };
  const remove = (scope: "one" | "series") =>
    void send(() => client.calendar.delete({ id: event!.id, scope }), "Event deleted");
  const repetition = event ? repetitionText(event, read) : null;

  return (
    <Dialog title={event ? "Edit event" : "New event"} name="event-editor" onClose={onClose}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        <Field label="Name" error={shown ? problems.title : undefined}>
          <input
            value={title}
            maxLength={200}
            onChange={(e) => setTitle(e.target.value)}
            className={fieldClass}
            autoFocus
          />
        </Field>
        <div className="flex gap-2">
          <Field label="Day">
            <input type="date" required value={when} onChange={(e) => setWhen(e.target.value)} className={fieldClass} />
          </Field>
          <Field label="Starts">
            <input type="time" value={start} onChange={(e) => setStart(e.target.value)} className={fieldClass} />
          </Field>
          <Field label="Ends" error={shown ? problems.end : undefined}>
            <input type="time" value={end} onChange={(e) => setEnd(e.target.value)} className={fieldClass} />
          </Field>
        </div>
        {repetition && (
          <p className="text-meta text-soft" data-repetition>
            {repetition}
          </p>
        )}
        <Field label="Kind">
          <select
            value={category}
            onChange={(e) => setCategory(e.target.value as CalendarEvent["category"])}
            className={fieldClass}
          >
            {EVENT_CATEGORIES.map((c) => (
              <option key={c} value={c}>
                {CATEGORY_NAMES[c]}
              </option>
            ))}
          </select>
        </Field>
        <AlertsField alerts={alerts} setAlerts={setAlerts} error={shown ? problems.alerts : undefined} />
        <Field label="Travel time (minutes)" error={shown ? problems.travel : undefined}>
          <input
            type="number"
            min={0}
            max={600}
            value={travel}
            onChange={(e) => setTravel(e.target.value)}
            className={`${fieldClass} w-24`}
          />
        </Field>
        {Number(travel) > 0 && alerts.length > 0 && !problems.travel && (
          <p className="text-caption text-soft">{`Alerts go off ${travel} minutes earlier, to leave time for the way there.`}</p>
        )}
        <Field label="Notes">
          <textarea
            value={notes}
            maxLength={4_000}
            onChange={(e) => setNotes(e.target.value)}
            className="min-h-16 rounded-item bg-field p-2 text-meta text-fg shadow-[inset_0_0_0_1px_var(--quon-line)] outline-none"
          />
        </Field>
        {failure && (
          <p role="alert" className="text-meta text-record">
            {failure}
          </p>
        )}
        <div className="flex flex-wrap justify-end gap-2">
          {event && !askScope && (
            <Button
              variant="destructive"
              disabled={busy}
              onClick={() => (event.recurrence ? setAskScope(true) : remove("one"))}
            >
              Delete
            </Button>
          )}
          {event && askScope && (
            <>
              <Button variant="destructive" disabled={busy} onClick={() => remove("one")}>
                Delete this one
              </Button>
              <Button variant="destructive" disabled={busy} onClick={() => remove("series")}>
                Delete the series
              </Button>
            </>
          )}
          <Button type="submit" variant="primary" disabled={busy}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

/** The event's alerts: the list, a preset to add, and a custom one in minutes, hours or days. */
function AlertsField({
  alerts,
  setAlerts,
  error,
}: {
  alerts: number[];
  setAlerts: (change: (list: number[]) => number[]) => void;
  error?: string;
}) {
  const [amount, setAmount] = useState("");
  const [unit, setUnit] = useState<AlertUnit>("minutes");
  const [customError, setCustomError] = useState<string | null>(null);
  const addAlert = (minutes: number) =>
    setAlerts((list) => (list.includes(minutes) ? list : [...list, minutes].sort((a, b) => a - b)));
  return (
    <div className="flex flex-col gap-1 text-meta text-soft">
      Alerts
      <ul className="flex flex-wrap gap-1.5" aria-label="Alerts">
        {alerts.map((a) => (
          <li key={a} className="flex items-center gap-1 rounded-pill bg-chip px-2 py-0.5 text-fg">
            {alertText(a)}
            <button
              type="button"
              aria-label={`Remove ${alertText(a)}`}
              className="text-soft"
              onClick={() => setAlerts((list) => list.filter((x) => x !== a))}
            >
              ×
            </button>
          </li>
        ))}
      </ul>
      <div className="flex flex-wrap items-center gap-2">
        <select
          aria-label="Add an alert"
          value=""
          onChange={(e) => e.target.value !== "" && addAlert(Number(e.target.value))}
          className={fieldClass}
        >
          <option value="">Add an alert</option>
          {PRESET_ALERTS.map((a) => (
            <option key={a} value={a}>
              {alertText(a)}
            </option>
          ))}
        </select>
        <input
          aria-label="Custom alert"
          inputMode="numeric"
          placeholder="Custom"
          value={amount}
          onChange={(e) => setAmount(e.target.value)}
          className={`${fieldClass} w-20`}
        />
        <select
          aria-label="Custom alert unit"
          value={unit}
          onChange={(e) => setUnit(e.target.value as AlertUnit)}
          className={fieldClass}
        >
          {Object.keys(ALERT_UNITS).map((u) => (
            <option key={u} value={u}>
              {u}
            </option>
          ))}
        </select>
        <Button
          size="xs"
          variant="secondary"
          onClick={() => {
            const minutes = customAlert(amount, unit);
            if (typeof minutes !== "number") return setCustomError(minutes.error);
            setCustomError(null);
            setAmount("");
            addAlert(minutes);
          }}
        >
          Add
        </Button>
      </div>
      {customError && (
        <span role="alert" className="text-caption text-record">
          {customError}
        </span>
      )}
      {error && (
        <span role="alert" className="text-caption text-record">
          {error}
        </span>
      )}
    </div>
  );
}

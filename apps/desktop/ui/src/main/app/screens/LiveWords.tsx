// The live content of the recording screen: the turns with the line being spoken, the typed notes, the
// key points, each speaker's share of the talk and the plans heard so far. Words from the service are
// rendered as text only.
import { useState, useSyncExternalStore } from "react";
import { CardView } from "../../../recorder";
import { live } from "../../recording/live-adapter";
import { liveSummary, subscribeRecording } from "../../recording/driver";
import type { Turn } from "../../live/notes";
import { PlanList } from "../../calendar/Plans";

function SpeakerName({ turn }: { turn: Turn }) {
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState("");
  if (turn.sp === null) return <span className="font-medium text-fg">{turn.speaker}</span>;
  if (!editing) {
    return (
      <button
        type="button"
        className="font-medium text-fg hover:underline"
        aria-label={`Name ${turn.speaker}`}
        onClick={() => {
          setName(turn.speaker.startsWith("Speaker ") ? "" : turn.speaker);
          setEditing(true);
        }}
      >
        {turn.speaker}
      </button>
    );
  }
  return (
    <form
      className="inline-flex"
      onSubmit={(event) => {
        event.preventDefault();
        setEditing(false);
        void live.nameSpeaker(turn.id, name);
      }}
    >
      <input
        autoFocus
        aria-label="Speaker name"
        value={name}
        maxLength={60}
        onChange={(event) => setName(event.target.value)}
        onBlur={() => setEditing(false)}
        className="h-7 rounded-item bg-field px-2 text-meta text-fg shadow-[inset_0_0_0_1px_var(--quon-line)] outline-none"
      />
    </form>
  );
}

function TurnView({ turn, line }: { turn: Turn; line?: { text: string; mutedFrom: number } | null }) {
  const text = line ? line.text : turn.text;
  const mutedFrom = line ? line.mutedFrom : text.length;
  return (
    <li data-turn={turn.id} className="flex gap-3">
      <span aria-hidden className="grid size-7 shrink-0 place-items-center rounded-pill bg-chip text-meta text-soft">
        {turn.initial}
      </span>
      <div className="flex min-w-0 flex-col">
        <span className="flex items-baseline gap-2 text-meta">
          <SpeakerName turn={turn} />
          <span className="font-mono text-soft">{turn.time}</span>
        </span>
        <p
          dir={turn.rtl ? "rtl" : undefined}
          className="text-body text-fg select-text"
          data-spoken={line ? "" : undefined}
        >
          {text.slice(0, mutedFrom)}
          {mutedFrom < text.length && (
            <span className="text-soft" data-pending>
              {text.slice(mutedFrom)}
            </span>
          )}
        </p>
      </div>
    </li>
  );
}

export function LiveTranscript(props: { emptyText: string; note: string | null }) {
  // The summary changes with the live state, which the screen around does not follow.
  const summary = useSyncExternalStore(subscribeRecording, liveSummary);
  const emptyText = summary.empty ?? props.emptyText;
  const note = summary.active ? summary.note : props.note;
  const turns = live.useTranscript();
  const turn = live.useTurn();
  const notes = live.useNotes();
  const insights = live.useInsights();
  const plans = live.useHeardPlans();
  return (
    <div className="flex w-full max-w-3xl gap-6" data-live>
      <div className="flex min-w-0 flex-1 flex-col gap-3">
        {note && (
          <span data-live-note className="self-start rounded-pill bg-chip px-2 py-0.5 text-meta text-soft">
            {note}
          </span>
        )}
        {turns.length === 0 ? (
          <CardView className="text-meta text-soft" data-live-empty>
            {emptyText}
          </CardView>
        ) : (
          <ol className="flex flex-col gap-4" aria-label="Live transcript">
            {turns.map((t, i) => (
              <TurnView key={`${t.s}-${i}`} turn={t} line={i === turns.length - 1 ? turn : null} />
            ))}
          </ol>
        )}
      </div>
      {(notes.length > 0 || insights || plans.length > 0) && (
        <aside className="flex w-64 shrink-0 flex-col gap-4 text-meta">
          {notes.length > 0 && (
            <section aria-label="Your notes">
              <h2 className="font-medium text-fg">Your notes</h2>
              <ul className="flex flex-col gap-1 text-soft">
                {notes.map((n) => (
                  <li key={n}>{n}</li>
                ))}
              </ul>
            </section>
          )}
          {insights && insights.keyPoints.items.length > 0 && (
            <section aria-label="Key points">
              <h2 className="font-medium text-fg">
                Key points{" "}
                {insights.keyPoints.updated && (
                  <span className="font-mono text-soft">{insights.keyPoints.updated}</span>
                )}
              </h2>
              <ul className="flex list-disc flex-col gap-1 ps-4 text-soft">
                {insights.keyPoints.items.map((p) => (
                  <li key={p}>{p}</li>
                ))}
              </ul>
            </section>
          )}
          {insights && insights.talkShare.length > 0 && (
            <section aria-label="Talk share">
              <h2 className="font-medium text-fg">Who talked</h2>
              <ul className="flex flex-col gap-1">
                {insights.talkShare.map((s) => (
                  <li key={s.speaker} className="flex flex-col gap-0.5">
                    <span className="flex justify-between text-soft">
                      <span>{s.name}</span>
                      <span className="font-mono">{Math.round(s.share * 100)}%</span>
                    </span>
                    <span className="h-1 overflow-hidden rounded-pill bg-chip">
                      <span
                        className="block h-full rounded-pill bg-primary"
                        style={{ width: `${Math.round(s.share * 100)}%` }}
                      />
                    </span>
                  </li>
                ))}
              </ul>
            </section>
          )}
          {plans.length > 0 && (
            <section aria-label="Plans heard">
              <h2 className="font-medium text-fg">Plans heard</h2>
              <PlanList plans={plans} />
            </section>
          )}
        </aside>
      )}
    </div>
  );
}

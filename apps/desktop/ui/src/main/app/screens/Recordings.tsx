// The recording screens: the recording in progress, one recording with its progress and player, and the
// list of all recordings.
import { memo, useEffect, useMemo, useRef, useState, useSyncExternalStore, type RefObject } from "react";
import {
  Button,
  PauseIcon,
  PlayIcon,
  RecordDot,
  formatElapsed,
  getDeviceId,
  inShell,
  type Channel,
  type RecorderEvent,
} from "../../../recorder";
import { listen } from "../../../shell/bridge";
import { cache, client, router } from "../../services/host";
import { useQuery } from "../../services/hooks";
import { isRefusal, isRefusalAnswer, refusalText, UNREACHABLE_BODY } from "../../api/refusal";
import { pageLanguage, recordMeeting } from "../../store/settings";
import { meter } from "../../store/meter";
import { live } from "../../recording/live-adapter";
import { onRecordingStopped } from "../../recording/driver";
import { failureEnded } from "../Notices";
import { driverText } from "../../recording/recording-texts";
import { readRecordingAudio, audioFailureText, type AudioPart } from "../../sealed/audio";
import { Link, Loading, RecordingNotHere, useShell } from "../../ui/common";
import { LiveTranscript } from "./LiveWords";
import { downloadRecording } from "../../desktop/download";
import { RecordingActions } from "./RecordingActions";
import type { Recording, RecordingInList, Workspace } from "../../api/schemas";
import { PlayerControl, playFrom, type Seek } from "../../ui/player-control";
import { RecordingContent } from "../../recording-view/RecordingContent";
import { AskAboutRecording } from "../../chats/ChatsScreens";
import { PlanList } from "../../calendar/Plans";
import { AddToFolder, OfferCard, RecordingFolders, type AskedOffer } from "../../folders/Filing";
import { ignoring, logIgnored } from "../../../shell/ignored";
import { errorText } from "../../../shell/error-text";

// The recording in progress.

function VoiceLevel() {
  const [level, setLevel] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setLevel(live.voiceLevel()), 100);
    return () => clearInterval(timer);
  }, []);
  return (
    <div
      role="meter"
      aria-label="Voice level"
      aria-valuemin={0}
      aria-valuemax={1}
      aria-valuenow={Number(level.toFixed(2))}
      className="h-1.5 w-48 overflow-hidden rounded-pill bg-chip"
    >
      <div
        className="h-full rounded-pill bg-primary transition-[width] duration-(--quon-duration-fast)"
        style={{ width: `${Math.round(level * 100)}%` }}
      />
    </div>
  );
}

/** The last failure of the recording: a channel that failed, or the error that ended it. */
function useRecordingFailure(): string | null {
  const [failure, setFailure] = useState<{ text: string | null; channel?: Channel } | null>(null);
  useEffect(() => {
    if (!inShell) return;
    const stopStops = onRecordingStopped((stopped) => setFailure({ text: stopped.error }));
    let ended = false;
    let stop: (() => void) | null = null;
    listen<RecorderEvent>("recorder:status", (event) => {
      const status = event.payload;
      if (status.kind === "channelFailed") setFailure({ text: status.error, channel: status.channel });
      // The failed channel works again: the recording no longer reads as stopped.
      setFailure((shown) => (failureEnded(shown, status) ? null : shown));
    }).then(
      (unlisten) => (ended ? unlisten() : (stop = unlisten)),
      () => {},
    );
    return () => {
      ended = true;
      stopStops();
      stop?.();
    };
  }, []);
  return failure?.text ?? null;
}

export function RecordScreen() {
  const active = live.useActive();
  const paused = live.usePaused();
  const seconds = live.useSeconds();
  const info = live.useInfo();
  const failure = useRecordingFailure();
  const [note, setNote] = useState("");
  const [finishing, setFinishing] = useState(false);
  const [finishFailure, setFinishFailure] = useState<string | null>(null);

  const finish = async () => {
    setFinishing(true);
    setFinishFailure(null);
    try {
      router.push(await live.finish());
    } catch (reason) {
      setFinishFailure(errorText(reason));
    } finally {
      setFinishing(false);
    }
  };

  return (
    <section data-screen="record" className="flex flex-1 flex-col items-center gap-6 px-10 pt-20">
      <h1 className="flex items-center gap-3 text-title font-semibold text-fg">
        <RecordDot halo={active && !paused} /> {active ? info.title : "Not recording"}
      </h1>
      {active && (
        <>
          <div className="flex items-center gap-4 text-meta text-soft">
            <span data-source>{info.source}</span>
            <span aria-label="Elapsed" className="font-mono text-timer text-fg">
              {formatElapsed(seconds * 1000)}
            </span>
          </div>
          <VoiceLevel />
          <div className="flex gap-2">
            <Button variant="secondary" onClick={live.togglePause}>
              {paused ? <PlayIcon weight="fill" /> : <PauseIcon weight="fill" />} {paused ? "Resume" : "Pause"}
            </Button>
            <Button variant="destructive" onClick={finish} disabled={finishing}>
              Finish
            </Button>
          </div>
          <form
            className="flex w-full max-w-md gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              const text = note.trim();
              if (text === "") return;
              live.addNote(text);
              setNote("");
            }}
          >
            <input
              aria-label="Note"
              placeholder="Type a note"
              value={note}
              onChange={(event) => setNote(event.target.value)}
              className="h-9.5 flex-1 rounded-item bg-field px-3 text-body text-fg shadow-[inset_0_0_0_1px_var(--quon-line)] outline-none"
            />
            <Button type="submit" variant="secondary">
              Add
            </Button>
          </form>
          <LiveTranscript emptyText={info.emptyTranscript} note={info.transcriptNote} />
        </>
      )}
      {finishFailure && (
        <p role="alert" className="text-meta text-record">
          {finishFailure}
        </p>
      )}
      {failure && (
        <div role="alert" className="flex max-w-md flex-col text-meta">
          <span className="font-medium text-record">Recording stopped</span>
          <span className="text-soft select-text">{failure}</span>
        </div>
      )}
    </section>
  );
}

// One recording.

export const STEPS = ["upload", "transcribe", "speakers", "write"] as const;
export type Step = (typeof STEPS)[number];
const STEP_LABELS: Record<Step, string> = {
  upload: "Upload",
  transcribe: "Transcribe",
  speakers: "Speakers",
  write: "Write notes",
};
const ACTIVE_STATUSES = new Set(["recording", "transcribing", "speakers", "writing"]);

/** Where a recording's progress stands: the current step and whether it failed; null when all are done. */
export function currentStep(recording: Pick<Recording, "status" | "error">): { step: Step; failed: boolean } | null {
  switch (recording.status) {
    case "recording":
      return { step: "upload", failed: false };
    case "transcribing":
      return { step: "transcribe", failed: false };
    case "speakers":
      return { step: "speakers", failed: false };
    case "writing":
      return { step: "write", failed: false };
    case "failed":
      return {
        step: recording.error === "transcribe_failed" || recording.error === "no_audio" ? "transcribe" : "write",
        failed: true,
      };
    default:
      return null;
  }
}

/** How often the recording screen reads the recording again, or undefined when it need not. */
export function pollPeriod(
  recording: Pick<Recording, "status" | "recordingOn" | "id">,
  here: { deviceId: string | null; recordingId: string | null; waiting: boolean },
): number | undefined {
  if (!ACTIVE_STATUSES.has(recording.status)) return undefined;
  const elsewhere =
    recording.recordingOn &&
    recording.recordingOn.deviceId.toLowerCase() !== (here.deviceId ?? "").toLowerCase() &&
    here.recordingId !== recording.id;
  if (elsewhere) return 5_000;
  if (recording.status === "recording" && !here.waiting) return 15_000;
  return 3_000;
}

let deviceIdOnce: Promise<string | null> | null = null;
const thisDevice = () =>
  (deviceIdOnce ??= inShell ? getDeviceId().catch(ignoring("device id", null)) : Promise.resolve(null));

function Steps({ recording, retry }: { recording: Recording; retry: (step: Step) => void }) {
  const waiting = live.useWaiting(recording.id);
  const current = currentStep(recording);
  const at = current ? STEPS.indexOf(current.step) : STEPS.length;
  return (
    <ol className="flex flex-col gap-2" aria-label="Progress">
      {STEPS.map((step, index) => {
        const state = index < at ? "done" : index > at ? "waiting" : current!.failed ? "failed" : "running";
        return (
          <li key={step} data-step={step} data-state={state} className="flex items-center gap-3 text-meta">
            <span
              className={`size-2 rounded-pill ${state === "done" ? "bg-primary" : state === "running" ? "bg-accent" : state === "failed" ? "bg-record" : "bg-chip"}`}
              aria-hidden="true"
            />
            <span className={state === "waiting" ? "text-muted" : "text-fg"}>{STEP_LABELS[step]}</span>
            {step === "upload" && waiting && (
              <span className="text-soft">{`${waiting.sent} of ${waiting.pieces} pieces sent`}</span>
            )}
            {state === "failed" && (step === "transcribe" || step === "write") && (
              <Button size="xs" variant="secondary" onClick={() => retry(step)}>
                Try again
              </Button>
            )}
          </li>
        );
      })}
    </ol>
  );
}

export function Player({ id, title = null, control }: { id: string; title?: string | null; control?: PlayerControl }) {
  const [parts, setParts] = useState<AudioPart[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const made = useRef<AudioPart[]>([]);
  const audios = useRef<(HTMLAudioElement | null)[]>([]);
  const wanted = useRef<Seek | null>(null);
  // A block, not a next-line comment, so the formatter's line breaks keep it on the effect.
  /* eslint-disable react-hooks/exhaustive-deps -- attached once per control; a seek before the audio is read loads it */
  useEffect(
    () =>
      control?.attach((seek) => {
        wanted.current = seek;
        if (made.current.length > 0) setParts([...made.current]);
        else void load();
      }),
    [control],
  );
  /* eslint-enable react-hooks/exhaustive-deps */
  useEffect(() => {
    const seek = wanted.current;
    if (!parts || !seek) return;
    wanted.current = null;
    playFrom(parts, audios.current, seek);
  }, [parts]);
  useEffect(
    () => () => {
      for (const part of made.current) URL.revokeObjectURL(part.url);
      made.current = [];
    },
    [],
  );
  const read = async (): Promise<AudioPart[]> => {
    if (made.current.length > 0) return made.current;
    const read = await readRecordingAudio(id, { client, count: (bytes) => meter.count("playback", 0, bytes) });
    made.current = read;
    return read;
  };
  const load = async () => {
    setLoading(true);
    setFailure(null);
    try {
      setParts(await read());
    } catch (reason) {
      setFailure(audioFailureText(reason));
    } finally {
      setLoading(false);
    }
  };
  const download = async () => {
    setLoading(true);
    setFailure(null);
    let parts: AudioPart[];
    try {
      parts = await read();
    } catch (reason) {
      setLoading(false);
      return setFailure(audioFailureText(reason));
    }
    try {
      await downloadRecording(title, parts);
    } catch (reason) {
      setFailure(errorText(reason));
    } finally {
      setLoading(false);
    }
  };
  return (
    <div data-player className="flex flex-col gap-2">
      {parts ? (
        parts.map((part, index) => (
          <audio
            key={part.url}
            ref={(element) => void (audios.current[index] = element)}
            controls
            src={part.url}
            aria-label={`Part ${index + 1}`}
            className="w-full"
          />
        ))
      ) : (
        <Button variant="secondary" className="self-start" onClick={load} disabled={loading}>
          <PlayIcon weight="fill" /> Play
        </Button>
      )}
      <Button size="sm" variant="secondary" className="self-start" onClick={download} disabled={loading}>
        Download
      </Button>
      {failure && (
        <p role="alert" className="text-meta text-record">
          {failure}
        </p>
      )}
    </div>
  );
}

function MoveTo({ recording }: { recording: Recording }) {
  const shell = useShell();
  const workspaces = useQuery("workspaces.list", () => client.workspaces.list());
  const list: Workspace[] = workspaces.status === "ready" && !isRefusal(workspaces.data) ? workspaces.data : [];
  const [shown, setShown] = useState<string | null>(recording.organizationId);
  useEffect(() => setShown(recording.organizationId), [recording.organizationId]);
  if (list.length < 2) return null;
  const move = async (to: string | null, from: string | null, undo: boolean) => {
    setShown(to);
    try {
      const answer = await client.recordings.move({ id: recording.id, organizationId: to });
      if (isRefusal(answer)) throw new Error(refusalText(answer, pageLanguage()));
      cache.invalidate("recordings.");
      const name = list.find((w) => w.organizationId === to)?.name ?? "Personal";
      if (!undo) shell.note(`Moved to ${name}`, undefined, { label: "Undo", run: () => void move(from, to, true) });
    } catch (reason) {
      setShown(from);
      shell.note("Couldn't move the recording", reason instanceof Error ? reason.message : UNREACHABLE_BODY);
    }
  };
  return (
    <label className="flex items-center gap-2 text-meta text-soft">
      Workspace
      <select
        value={shown ?? "personal"}
        onChange={(event) => void move(event.target.value === "personal" ? null : event.target.value, shown, false)}
        className="rounded-control bg-field px-2 py-1 text-fg"
      >
        {list.map((w) => (
          <option key={w.organizationId ?? "personal"} value={w.organizationId ?? "personal"}>
            {w.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function RecordMore({ id }: { id: string }) {
  const [failure, setFailure] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const active = live.useActive();
  if (!live.recordsMore) return null;
  const go = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await live.start({ into: id, meeting: recordMeeting(true) });
      router.push("/app/record");
    } catch (reason) {
      // The driver's refusals and native texts are shown; a failed connection or a malformed answer is not.
      const own =
        reason instanceof Error && reason.constructor === Error
          ? reason.message
          : typeof reason === "string"
            ? reason
            : "";
      setFailure(own || UNREACHABLE_BODY);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="flex flex-col gap-1">
      <Button variant="secondary" className="self-start" onClick={go} disabled={busy || active}>
        <RecordDot size={8} /> Record more
      </Button>
      {failure && (
        <div role="alert" className="flex flex-col text-meta">
          <span className="font-medium text-record">Couldn't record more</span>
          <span className="text-soft">{failure}</span>
        </div>
      )}
    </div>
  );
}

export function RecordingScreen({ id }: { id: string }) {
  const key = `recordings.get:${id}`;
  const reader = () => client.recordings.get({ id });
  const [device, setDevice] = useState<string | null>(null);
  useEffect(() => void thisDevice().then(setDevice), []);
  const recordingHere = live.useRecordingId();
  const waiting = live.useWaiting(id);
  // Pieces of this recording wait on this computer: they are sent now, not at the next timed pass.
  const piecesWait = waiting !== null;
  useEffect(() => {
    if (piecesWait) live.sendWaiting();
  }, [piecesWait]);
  const [period, setPeriod] = useState<number | undefined>(undefined);
  const [control] = useState(() => new PlayerControl());
  const entry = useQuery(key, reader, period);
  const data = entry.status === "ready" && !isRefusalAnswer(entry.data) ? (entry.data as Recording) : null;
  const status = data?.status;
  const lastStatus = useRef(status);
  useEffect(() => {
    if (!data) return;
    setPeriod(pollPeriod(data, { deviceId: device, recordingId: recordingHere, waiting: waiting !== null }));
    if (lastStatus.current !== undefined && lastStatus.current !== status) cache.invalidate("recordings.list");
    lastStatus.current = status;
  }, [data, status, device, recordingHere, waiting]);

  const retry = async (step: Step) => {
    const answer =
      step === "transcribe"
        ? await client.recordings.transcribeAgain({ id })
        : await client.recordings.rewriteNotes({ id });
    if (!isRefusal(answer)) void cache.load(key, reader, true);
  };

  const gone =
    entry.status === "refused"
      ? entry.error === "not_found"
      : entry.status === "ready" && isRefusalAnswer(entry.data) && entry.data.error === "not_found";
  if (gone) {
    return (
      <section data-screen="recording" className="flex flex-1 flex-col">
        <RecordingNotHere />
      </section>
    );
  }

  return (
    <section data-screen="recording" className="flex flex-1 flex-col gap-6 px-10 pt-10">
      <Loading state={entry} retry={() => void cache.load(key, reader, true)}>
        {(answer) => {
          if (isRefusalAnswer(answer))
            return <p className="text-meta text-soft">{refusalText(answer, pageLanguage())}</p>;
          const recording = answer as Recording;
          return (
            <>
              <header className="flex flex-col gap-1">
                <h1 className="text-title font-semibold text-fg">{recording.title || driverText("shared.untitled")}</h1>
                <span className="text-meta text-soft">{formatElapsed(recording.durationMs)}</span>
              </header>
              {currentStep(recording) && <Steps recording={recording} retry={(step) => void retry(step)} />}
              <Player id={recording.id} title={recording.title} control={control} />
              <div className="flex flex-wrap items-center gap-4">
                <MoveTo recording={recording} />
                <RecordingFolders recording={recording} />
                <RecordMore id={recording.id} />
                <RecordingActions recording={recording} />
              </div>
              {recording.events.length > 0 && (
                <section aria-label="Plans heard" className="flex max-w-xl flex-col gap-2 text-meta">
                  <h2 className="font-medium text-fg">Plans heard</h2>
                  <PlanList plans={recording.events} />
                </section>
              )}
              <RecordingContent
                recording={recording}
                player={control}
                ask={<AskAboutRecording recordingId={recording.id} />}
              />
            </>
          );
        }}
      </Loading>
    </section>
  );
}

// All recordings.

export const RECORDINGS_PER_CALL = 100;

/**
 * The recordings ticked on the list, kept outside React's state so that a tick re-renders the row and the
 * count that show it, not the list: each reader subscribes to what it shows.
 */
export class Choice {
  private chosen = new Set<string>();
  private readonly listeners = new Set<() => void>();

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  /** The set now; a new set after each change. */
  readonly current = (): ReadonlySet<string> => this.chosen;
  set(id: string, on: boolean): void {
    if (this.chosen.has(id) === on) return;
    const next = new Set(this.chosen);
    if (on) next.add(id);
    else next.delete(id);
    this.replace(next);
  }
  clear(): void {
    if (this.chosen.size > 0) this.replace(new Set());
  }
  private replace(next: Set<string>): void {
    this.chosen = next;
    for (const listener of [...this.listeners]) listener();
  }
}

const useChosen = (choice: Choice) => useSyncExternalStore(choice.subscribe, choice.current);

const RecordingRow = memo(function RecordingRow({
  recording,
  choice,
  position,
  count,
}: {
  recording: RecordingInList;
  choice: Choice;
  position: number;
  count: number;
}) {
  const chosen = useSyncExternalStore(choice.subscribe, () => choice.current().has(recording.id));
  const title = recording.title || driverText("shared.untitled");
  return (
    <li className="flex items-center gap-2" aria-posinset={position} aria-setsize={count}>
      <input
        type="checkbox"
        aria-label={`Choose ${title}`}
        checked={chosen}
        onChange={(e) => choice.set(recording.id, e.target.checked)}
      />
      <Link
        to={`/app/recordings/${encodeURIComponent(recording.id)}`}
        className="flex flex-1 justify-between rounded-control px-2 py-1.5 text-body text-fg hover:bg-hover"
      >
        <span className="truncate">{title}</span>
        <span className="text-meta text-soft">{formatElapsed(recording.durationMs)}</span>
      </Link>
    </li>
  );
});

// Up to this many rows the list is rendered whole; a longer one renders the rows near the view, since
// every change of a page holding thousands of rows costs a long frame.
const WHOLE_LIST_ROWS = 300;
// Rows rendered beyond each edge of the view, so that a scroll or the keyboard's focus finds them there.
const MARGIN_ROWS = 40;
// The pitch of a row (its height and the gap) until one is measured.
const GUESSED_ROW_PX = 40;

type RowWindow = { start: number; end: number; pitch: number };

function scrollingBox(element: HTMLElement): HTMLElement | null {
  for (let box = element.parentElement; box; box = box.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(box).overflowY)) return box;
  }
  return null;
}

/** The rows of a long list near its scrolling box's view, followed as it scrolls or resizes. */
function useRowWindow(list: RefObject<HTMLUListElement | null>, count: number): RowWindow | null {
  const windowed = count > WHOLE_LIST_ROWS;
  const [rows, setRows] = useState<RowWindow>({
    start: 0,
    end: Math.min(count, 2 * MARGIN_ROWS),
    pitch: GUESSED_ROW_PX,
  });
  const pitch = useRef(GUESSED_ROW_PX);
  useEffect(() => {
    const ul = list.current;
    if (!windowed || !ul) return;
    const box = scrollingBox(ul);
    const update = () => {
      const first = ul.querySelector("li");
      const next = first?.nextElementSibling as HTMLElement | null;
      if (first && next) pitch.current = Math.max(1, next.offsetTop - (first as HTMLElement).offsetTop);
      const listTop = ul.getBoundingClientRect().top;
      const viewTop = box ? box.getBoundingClientRect().top : 0;
      const viewHeight = box ? box.clientHeight : window.innerHeight;
      const from = Math.floor((viewTop - listTop) / pitch.current);
      const to = Math.ceil((viewTop - listTop + viewHeight) / pitch.current);
      const start = Math.max(0, Math.min(count, from - MARGIN_ROWS));
      const end = Math.max(start, Math.min(count, to + MARGIN_ROWS));
      const measured = pitch.current;
      setRows((shown) =>
        shown.start === start && shown.end === end && shown.pitch === measured
          ? shown
          : { start, end, pitch: measured },
      );
    };
    update();
    const target: HTMLElement | Window = box ?? window;
    target.addEventListener("scroll", update, { passive: true });
    window.addEventListener("resize", update);
    return () => {
      target.removeEventListener("scroll", update);
      window.removeEventListener("resize", update);
    };
  }, [list, windowed, count]);
  return windowed ? rows : null;
}

const RecordingRows = memo(function RecordingRows({ items, choice }: { items: RecordingInList[]; choice: Choice }) {
  const list = useRef<HTMLUListElement>(null);
  const rows = useRowWindow(list, items.length);
  const start = rows ? Math.min(rows.start, items.length) : 0;
  const end = rows ? Math.min(rows.end, items.length) : items.length;
  return (
    <ul
      ref={list}
      className="flex flex-col gap-1"
      style={rows ? { paddingTop: start * rows.pitch, paddingBottom: (items.length - end) * rows.pitch } : undefined}
    >
      {items.slice(start, end).map((r, at) => (
        <RecordingRow key={r.id} recording={r} choice={choice} position={start + at + 1} count={items.length} />
      ))}
    </ul>
  );
});

/** Filing the ticked recordings, and how many are ticked. */
function ChoiceBar({
  items,
  choice,
  onOffer,
}: {
  items: RecordingInList[];
  choice: Choice;
  onOffer: (asked: AskedOffer) => void;
}) {
  const chosen = useChosen(choice);
  const picked = useMemo(() => items.filter((r) => chosen.has(r.id)), [items, chosen]);
  return (
    <div className="flex items-center gap-3">
      <AddToFolder chosen={picked} onFiled={() => choice.clear()} onOffer={onOffer} />
      {chosen.size > 0 && <span className="text-meta text-soft">{`${chosen.size} chosen`}</span>}
    </div>
  );
}

type ListPage = { items: RecordingInList[]; nextCursor: string | null };

function RecordingsList({
  first,
  more,
  loadingMore,
  loadMore,
  choice,
}: {
  first: ListPage;
  more: { items: RecordingInList[]; cursor: string | null } | null;
  loadingMore: boolean;
  loadMore: (cursor: string) => void;
  choice: Choice;
}) {
  const [offer, setOffer] = useState<AskedOffer | null>(null);
  const items = useMemo(() => [...first.items, ...(more?.items ?? [])], [first, more]);
  const cursor = more ? more.cursor : first.nextCursor;
  if (items.length === 0)
    return <p className="text-meta text-muted">No recordings yet. They'll gather here as you record.</p>;
  return (
    <>
      <ChoiceBar items={items} choice={choice} onOffer={setOffer} />
      {offer && <OfferCard key={offer.offer.folderId} asked={offer} onDone={() => setOffer(null)} />}
      <RecordingRows items={items} choice={choice} />
      {cursor && (
        <Button variant="secondary" className="self-start" onClick={() => loadMore(cursor)} disabled={loadingMore}>
          Show more
        </Button>
      )}
    </>
  );
}

export function RecordingsScreen() {
  const key = "recordings.list:all";
  const reader = () => client.recordings.list({ organizationId: "all", limit: RECORDINGS_PER_CALL });
  const entry = useQuery(key, reader);
  const [more, setMore] = useState<{ items: RecordingInList[]; cursor: string | null } | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const [choice] = useState(() => new Choice());
  const loadMore = async (cursor: string) => {
    setLoadingMore(true);
    try {
      const page = await client.recordings.list({ organizationId: "all", limit: RECORDINGS_PER_CALL, cursor });
      if (!isRefusal(page))
        setMore((shown) => ({ items: [...(shown?.items ?? []), ...page.items], cursor: page.nextCursor }));
    } catch (reason) {
      // The button stays for another try.
      logIgnored("more recordings", reason);
    } finally {
      setLoadingMore(false);
    }
  };
  return (
    <section data-screen="recordings" className="flex flex-1 flex-col gap-4 px-10 pt-10">
      <h1 className="text-title font-semibold text-fg">Recordings</h1>
      <Loading state={entry} retry={() => void cache.load(key, reader, true)}>
        {(page) => {
          if (isRefusal(page)) return <p className="text-meta text-soft">Couldn't load your recordings</p>;
          return (
            <RecordingsList
              first={page as ListPage}
              more={more}
              loadingMore={loadingMore}
              loadMore={(cursor) => void loadMore(cursor)}
              choice={choice}
            />
          );
        }}
      </Loading>
    </section>
  );
}

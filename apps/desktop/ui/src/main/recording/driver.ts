// The main page's view of the native recording: one store fed by the recorder events, the start, pause,
// finish and record-more the screens call, the waiting counts of a recording's pieces, and the stop
// listeners that the notice corner, the tray routing and the upload road use. Live words plug in through
// `setLiveWords`; without them a recording runs without a live session.
import {
  getDeviceId,
  inShell,
  levelToMeter,
  listenRecorder,
  onRecorderAudio,
  pauseRecording,
  recordingStatus,
  startRecording,
  stopRecording,
  type Into,
  type RecorderHandlers,
  type Started,
  type Stopped,
} from "../../recorder";
import { isRefusal, isRefusalAnswer, type Refusal } from "../api/refusal";
import { api, type Segment, type ServiceClient } from "../api/schemas";
import { pageLanguage } from "../store/settings";
import { addNote, markQueue, type MarkQueue } from "../upload/mark-queue";
import { uploadWaiting } from "../upload/native";
import { driverText } from "./recording-texts";
import { ignoring, logIgnored } from "../../shell/ignored";
import { errorText } from "../../shell/error-text";
import { MIC_BLOCKED } from "../../shell/error-codes";

export const LEVEL_STALE_MS = 400;
export const WAITING_POLL_MS = 5_000;
export const LONGEST_RECORDING_MS = 18_000_000;

export interface RecordingState {
  started: Started | null;
  paused: boolean;
  elapsedMs: number;
  pieces: number;
}

export interface LiveSummary {
  active: boolean;
  speakers: number;
  empty: string | null;
  note: string | null;
}

/** The live words of a recording (transcription and live notes), when the page has them. */
export interface LiveWords {
  begin(started: Started, earlier: { segments: Segment[]; notes: string[] }): void;
  /** Ends the session; resolves once its last writes to the recording's folder are done. */
  end(finalize: boolean): Promise<void>;
  registered(id: string): boolean;
  summary(): { speakers: number; empty: string | null; note: string | null };
  pieceMade(id: string): void;
  addNote(id: string, text: string): boolean;
  /** The recording was paused or resumed. */
  paused?(paused: boolean): void;
}

export type StopListener = (stopped: Stopped, byPage: boolean) => void;
type Listener = () => void;

const IDLE_SUMMARY: LiveSummary = { active: false, speakers: 0, empty: null, note: null };

interface Driver {
  state: RecordingState;
  version: number;
  voiceLevel: number;
  levelAt: number | null;
  finishing: boolean;
  finish: Promise<string> | null;
  summary: LiveSummary;
  earlier: Map<string, { segments: Segment[]; notes: string[] }>;
  liveTarget: { id: string; dir: string } | null;
  /** Recordings whose live words are still writing their last. */
  endingLive: Set<{ id: string; dir: string }>;
}

const driver: Driver = {
  state: { started: null, paused: false, elapsedMs: 0, pieces: 0 },
  version: 0,
  voiceLevel: 0,
  levelAt: null,
  finishing: false,
  finish: null,
  summary: IDLE_SUMMARY,
  earlier: new Map(),
  liveTarget: null,
  endingLive: new Set(),
};

const listeners = new Set<Listener>();
const stopListeners = new Set<StopListener>();

export interface DriverDeps {
  client: ServiceClient | null;
  /** Starts an upload pass. */
  sendWaiting: () => void;
  queue: MarkQueue;
  live: LiveWords | null;
  /** The page clock in milliseconds, monotonic. */
  clock: () => number;
}

const deps: DriverDeps = {
  client: null,
  sendWaiting: () => {},
  queue: markQueue,
  live: null,
  clock: () => performance.now(),
};

/** Gives the driver what it works with; the page does it once at start, tests as they need. */
export function configureDriver(given: Partial<DriverDeps>): void {
  Object.assign(deps, given);
}

function summaryNow(): LiveSummary {
  const started = driver.state.started;
  if (!started) return IDLE_SUMMARY;
  const words = deps.live && driver.liveTarget?.id === started.recordingId ? deps.live.summary() : null;
  const next: LiveSummary = {
    active: true,
    speakers: words?.speakers ?? 0,
    empty: words?.empty ?? null,
    note: words?.note ?? null,
  };
  const last = driver.summary;
  const same =
    last.active === next.active &&
    last.speakers === next.speakers &&
    last.empty === next.empty &&
    last.note === next.note;
  return same ? last : next;
}

function notify(): void {
  driver.summary = summaryNow();
  driver.version++;
  for (const listener of [...listeners]) listener();
}

function change(next: Partial<RecordingState>): void {
  driver.state = { ...driver.state, ...next };
  notify();
}

export const recordingState = (): RecordingState => driver.state;
export const isRecording = (): boolean => driver.state.started !== null;
export const liveSummary = (): LiveSummary => driver.summary;
export const isFinishing = (): boolean => driver.finishing;
/** The folder whose live words still write it, if any; the upload pass leaves it alone. */
export const liveFolder = (): string | null => driver.liveTarget?.dir ?? [...driver.endingLive].at(-1)?.dir ?? null;
export const liveRecordingId = (): string | null => driver.liveTarget?.id ?? null;
/** Whether live words still write the recording's folder, its own running or ending ones. */
export const liveWordsWriting = (id: string): boolean =>
  driver.liveTarget?.id === id || [...driver.endingLive].some((target) => target.id === id);

/** The live words changed what the summary shows. */
export const liveWordsChanged = (): void => notify();

export function subscribeRecording(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function onRecordingStopped(listener: StopListener): () => void {
  stopListeners.add(listener);
  return () => stopListeners.delete(listener);
}

/** 0 while paused or when the last level is older than 400 ms; else the last meter value. */
export function voiceLevel(): number {
  if (driver.state.paused || driver.levelAt === null) return 0;
  return deps.clock() - driver.levelAt > LEVEL_STALE_MS ? 0 : driver.voiceLevel;
}

/** Whole seconds of the recording so far, earlier runs included. */
export const recordingSeconds = (): number =>
  Math.floor(((driver.state.started?.fromMs ?? 0) + driver.state.elapsedMs) / 1000);

// Live words.

function startLiveSession(started: Started): void {
  const live = deps.live;
  if (!deps.client || !live || driver.liveTarget?.id === started.recordingId) return;
  // The recorder runs one recording at a time: live words still standing belong to one that is over.
  if (driver.liveTarget) void stopLiveSession(false, driver.liveTarget.id);
  const earlier = driver.earlier.get(started.recordingId) ?? { segments: [], notes: [] };
  driver.earlier.delete(started.recordingId);
  driver.liveTarget = { id: started.recordingId, dir: started.dir };
  live.begin(started, earlier);
  notify();
}

/** Ends the live words of `id` (or of whatever recording has them). The target is taken away at once, so
 * that a recording started meanwhile gets its own; its folder counts as written until the end is done. */
async function stopLiveSession(finalize: boolean, id?: string): Promise<void> {
  const target = driver.liveTarget;
  if (!target || !deps.live || (id !== undefined && target.id !== id)) return;
  driver.liveTarget = null;
  driver.endingLive.add(target);
  try {
    await deps.live.end(finalize);
  } catch (reason) {
    console.warn("[recording] the live words didn't end cleanly", reason);
  }
  await deps.queue.idle(target.dir);
  driver.endingLive.delete(target);
  notify();
}

// Listening.

function onStarted(started: Started): void {
  driver.state = {
    started,
    paused: started.paused,
    elapsedMs: Math.max(0, Date.now() - started.startedAtMs),
    pieces: 0,
  };
  notify();
  startLiveSession(started);
}

function onStopped(stopped: Stopped): void {
  driver.voiceLevel = 0;
  const byPage = driver.finishing;
  if (!byPage) {
    // A stop the page did not make: the pass waits until the live words have written their last.
    void stopLiveSession(false, driver.state.started?.recordingId).then(() => {
      deps.queue.forget(stopped.dir);
      deps.sendWaiting();
    });
  }
  change({ started: null, paused: false, elapsedMs: stopped.durationMs });
  for (const listener of [...stopListeners]) listener(stopped, byPage);
}

function onLevel(level: { elapsedMs: number; mic: number | null; system: number | null }): void {
  driver.voiceLevel = levelToMeter(Math.max(level.mic ?? 0, level.system ?? 0));
  driver.levelAt = deps.clock();
  if (!driver.state.started) return;
  const sameSecond = Math.floor(level.elapsedMs / 1000) === Math.floor(driver.state.elapsedMs / 1000);
  if (sameSecond) driver.state = { ...driver.state, elapsedMs: level.elapsedMs };
  else change({ elapsedMs: level.elapsedMs });
}

export const recorderHandlers: RecorderHandlers = {
  started: onStarted,
  stopped: onStopped,
  paused: (paused) => {
    driver.voiceLevel = 0;
    change({ paused });
    deps.live?.paused?.(paused);
  },
  level: onLevel,
  piece: () => {
    change({ pieces: driver.state.pieces + 1 });
    const id = driver.state.started?.recordingId;
    if (id && deps.live) deps.live.pieceMade(id);
  },
  status: () => {},
};

let listening: Promise<void> | null = null;

/** Subscribes to the recorder once, then asks whether a recording already runs (the page may load mid-way). */
export function ensureRecorderListening(): Promise<void> {
  if (!inShell) return Promise.resolve();
  if (!listening) {
    listening = listenRecorder(recorderHandlers).then(
      async () => {
        let started: Started | null;
        try {
          started = await recordingStatus();
        } catch (reason) {
          console.warn("[recording] the running recording wasn't asked for", reason);
          return;
        }
        if (!started || driver.state.started) return;
        driver.state = {
          ...driver.state,
          started,
          paused: started.paused,
          elapsedMs: Math.max(0, Date.now() - started.startedAtMs),
        };
        notify();
        startLiveSession(started);
      },
      (reason) => console.warn("[recording] not listening to the recorder", reason),
    );
  }
  return listening;
}

// Start and record-more.

export interface StartOptions {
  /** Whether to record the computer's sound too; on unless said otherwise. */
  meeting?: boolean;
  /** The id of a recording to continue. */
  into?: string;
  /** The workspace chosen in the start dialog; null for the personal one. */
  organizationId?: string | null;
}

const workspaceChoice = new Map<string, string | null>();

/** The workspace chosen for a recording in the start dialog, read once. */
export function takeWorkspaceChoice(id: string): string | null | undefined {
  const choice = workspaceChoice.get(id);
  workspaceChoice.delete(id);
  return choice;
}

/** Starts a native recording; fails with the text to show. While a recording is known it does nothing. */
export async function start(options: StartOptions = {}): Promise<void> {
  if (driver.state.started || driver.finish) return;
  const source = options.meeting === false ? "mic" : "mic_and_system";
  let into: Into | null = null;
  if (options.into !== undefined) {
    const prepared = await prepareRecordMore(options.into);
    into = prepared.into;
    driver.earlier.set(prepared.into.recordingId, { segments: prepared.segments, notes: prepared.notes });
  }
  let started: Started;
  try {
    started = await startRecording(source, null, into);
  } catch (reason) {
    if (into) {
      driver.earlier.delete(into.recordingId);
      deps.client?.recordings.finishWithoutDevice({ id: into.recordingId }).catch(ignoring("finish without device"));
    }
    const text = errorText(reason);
    throw new Error(text === MIC_BLOCKED ? driverText("live.micBlockedWindows") : text, { cause: reason });
  }
  if (into) {
    const fromMs = into.fromMs;
    const notes = driver.earlier.get(into.recordingId)?.notes ?? [];
    void deps.queue.write(started.dir, (state) => ({
      ...state,
      fromMs,
      ...(notes.length > 0 ? { notes: [...notes, ...(state.notes ?? []).filter((n) => !notes.includes(n))] } : {}),
    }));
  } else if ("organizationId" in options) {
    const chosen = options.organizationId ?? null;
    workspaceChoice.set(started.recordingId, chosen);
    void deps.queue.write(started.dir, (state) => ({ ...state, workspaceId: chosen ?? "personal" }));
  }
  // The "recorder:started" event may come before or after the answer.
  const known = driver.state.started as Started | null;
  if (known?.recordingId !== started.recordingId) {
    driver.state = { started, paused: false, elapsedMs: 0, pieces: 0 };
    notify();
  }
  startLiveSession(started);
}

export interface PreparedRecordMore {
  into: Into;
  segments: Segment[];
  notes: string[];
}

export function recordMoreRefusalText(refusal: Refusal): string {
  const message = refusal.message ?? "";
  switch (refusal.error) {
    case "not_found":
      return driverText("shared.refusedGone");
    case "invalid":
      if (message.startsWith("longer than a recording may be")) return driverText("live.moreTooLong");
      if (message.includes("can't take more")) return driverText("recording.moreFull");
      return driverText("recording.moreBusy");
    case "forbidden":
      return driverText("live.cantRecordThere");
    default:
      return pageLanguage() === "en" && message !== "" ? message : driverText("live.notAccepted");
  }
}

/** Asks the service for what a continuation needs; fails with the text to show. */
export async function prepareRecordMore(id: string): Promise<PreparedRecordMore> {
  const client = deps.client;
  if (!client) throw new Error(driverText("live.notAccepted"));
  if ((await waitingCounts(id)) !== null) throw new Error(driverText("recording.moreUploading"));
  const deviceId = await getDeviceId();
  const [recordingAnswer, keyAnswer] = await Promise.all([
    client.recordings.get({ id }),
    client.recordings.playbackKey({ id }),
  ]);
  if (isRefusalAnswer(recordingAnswer)) throw new Error(recordMoreRefusalText(recordingAnswer));
  const recording = api.recordings.get.answer.parse(recordingAnswer);
  if (recording.status !== "ready" && recording.status !== "failed")
    throw new Error(driverText("recording.waitForNotes"));
  if (recording.durationMs >= LONGEST_RECORDING_MS) throw new Error(driverText("live.moreTooLong"));
  if (isRefusal(keyAnswer)) throw new Error(recordMoreRefusalText(keyAnswer));
  const key = api.recordings.playbackKey.answer.parse(keyAnswer);
  const moreAnswer = await client.recordings.recordMore({ id, deviceId });
  if (isRefusal(moreAnswer)) throw new Error(recordMoreRefusalText(moreAnswer));
  const more = api.recordings.recordMore.answer.parse(moreAnswer);
  const mine = more.runs.filter((run) => run.deviceId.toLowerCase() === deviceId.toLowerCase());
  const run = mine.length === 0 ? 0 : 1 + Math.max(...mine.map((r) => r.run));
  const fromMs =
    more.fromMs ??
    Math.max(
      recording.durationMs,
      more.runs.reduce((sum, r) => sum + r.durationMs, 0),
      ...more.liveTranscript.map((segment) => segment.e),
    );
  return {
    into: {
      recordingId: id,
      run,
      key: key.key,
      fromMs,
      title: recording.title === "" ? driverText("shared.untitled") : recording.title,
    },
    segments: more.liveTranscript,
    notes: recording.yourNotes.split(/\r?\n/).filter((line) => line.trim() !== ""),
  };
}

// Pause, notes and finish.

export function togglePause(): void {
  pauseRecording(!driver.state.paused).catch(ignoring("pause"));
}

/** A note typed during the recording: to the live words, else into the folder's upload state. */
export function addRecordingNote(text: string): void {
  const started = driver.state.started;
  if (!started) return;
  if (deps.live && driver.liveTarget?.id === started.recordingId && deps.live.addNote(started.recordingId, text))
    return;
  void deps.queue.write(started.dir, addNote(text));
}

/** Stops the running recording; answers the route to show next. */
export function finish(): Promise<string> {
  if (driver.finish) return driver.finish;
  const started = driver.state.started;
  if (!started) return Promise.resolve("/app");
  const finishing = (async () => {
    driver.finishing = true;
    try {
      await stopRecording();
      await stopLiveSession(true, started.recordingId);
    } finally {
      driver.finishing = false;
    }
    deps.queue.forget(started.dir);
    deps.sendWaiting();
    const registered = deps.live?.registered(started.recordingId) ?? false;
    return started.continued || registered ? `/app/recordings/${encodeURIComponent(started.recordingId)}` : "/app";
  })();
  driver.finish = finishing;
  const clear = () => {
    if (driver.finish === finishing) driver.finish = null;
  };
  finishing.then(clear, clear);
  return finishing;
}

// Waiting counts.

export interface WaitingCounts {
  pieces: number;
  sent: number;
}

/** Pieces and sent marks of a recording's waiting folders; null when none wait (or outside the shell). */
export async function waitingCounts(id: string): Promise<WaitingCounts | null> {
  if (!inShell) return null;
  let list: Awaited<ReturnType<typeof uploadWaiting>>;
  try {
    list = await uploadWaiting();
  } catch (reason) {
    logIgnored("waiting uploads", reason);
    list = [];
  }
  let pieces = 0;
  let sent = 0;
  for (const entry of list) {
    if (entry.recordingId !== id) continue;
    pieces += entry.pieces;
    sent += entry.state?.sent?.length ?? 0;
  }
  return pieces > 0 ? { pieces, sent } : null;
}

interface Watch {
  value: WaitingCounts | null;
  viewers: number;
  timer: ReturnType<typeof setInterval> | null;
  listeners: Set<Listener>;
}

const watches = new Map<string, Watch>();

async function refreshWaiting(id: string, watch: Watch): Promise<void> {
  const value = await waitingCounts(id);
  const old = watch.value;
  const differs = (old?.pieces ?? -1) !== (value?.pieces ?? -1) || (old?.sent ?? -1) !== (value?.sent ?? -1);
  if (!differs || watches.get(id) !== watch) return;
  watch.value = value;
  for (const listener of [...watch.listeners]) listener();
}

/** Watches a recording's waiting counts while a screen shows them: at once, then every 5,000 ms. */
export function watchWaiting(id: string, listener: Listener): () => void {
  let watch = watches.get(id);
  if (!watch) {
    watch = { value: null, viewers: 0, timer: null, listeners: new Set() };
    watches.set(id, watch);
    const made = watch;
    void refreshWaiting(id, made);
    made.timer = setInterval(() => void refreshWaiting(id, made), WAITING_POLL_MS);
  }
  watch.viewers++;
  watch.listeners.add(listener);
  const current = watch;
  return () => {
    current.listeners.delete(listener);
    current.viewers--;
    if (current.viewers === 0) {
      if (current.timer) clearInterval(current.timer);
      watches.delete(id);
    }
  };
}

export const waitingOf = (id: string): WaitingCounts | null => watches.get(id)?.value ?? null;

/** Back to the first state; for tests. */
export function resetDriver(): void {
  driver.state = { started: null, paused: false, elapsedMs: 0, pieces: 0 };
  driver.voiceLevel = 0;
  driver.levelAt = null;
  driver.finishing = false;
  driver.finish = null;
  driver.summary = IDLE_SUMMARY;
  driver.earlier.clear();
  driver.liveTarget = null;
  driver.endingLive.clear();
  listening = null;
  listeners.clear();
  stopListeners.clear();
  workspaceChoice.clear();
  for (const watch of watches.values()) if (watch.timer) clearInterval(watch.timer);
  watches.clear();
}

/** The live words' audio: one recorder:audio payload (base64 of 3,200 bytes) as bytes. */
export function decodeAudio(pcm: string): Uint8Array {
  const binary = atob(pcm);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export interface AudioHandlers {
  onData: (bytes: Uint8Array) => void;
}

/** The recorder's preview audio as the live transcription reads it: 16 kHz mono 16-bit, per event, no copy kept. */
export class DesktopAudioSource {
  readonly format = { audio_format: "pcm_s16le", sample_rate: 16_000, num_channels: 1 } as const;
  private handlers: AudioHandlers | null = null;
  private unsubscribe: (() => void) | null = null;
  private stopped = false;

  start(handlers: AudioHandlers): void {
    this.handlers = handlers;
    onRecorderAudio((pcm) => this.handlers?.onData(decodeAudio(pcm))).then(
      (unsubscribe) => {
        if (this.stopped) unsubscribe();
        else this.unsubscribe = unsubscribe;
      },
      (reason) => console.warn("[recording] no preview audio", reason),
    );
  }

  stop(): void {
    this.stopped = true;
    this.handlers = null;
    this.unsubscribe?.();
    this.unsubscribe = null;
  }
}

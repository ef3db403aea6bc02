// The main page's view of the native recording: a store fed by the recorder events, and the start the
// screens call. The rest of the recording driver (finish, pause, record-more, live words, upload counts,
// the tray's routing) builds on this store.
import { listenRecorder, recordingStatus, startRecording, type Started } from "../../recorder";

export interface RecordingState {
  started: Started | null;
  paused: boolean;
  elapsedMs: number;
}

let state: RecordingState = { started: null, paused: false, elapsedMs: 0 };
const listeners = new Set<() => void>();

function change(next: Partial<RecordingState>): void {
  state = { ...state, ...next };
  for (const listener of [...listeners]) listener();
}

export const recordingState = (): RecordingState => state;
export const isRecording = (): boolean => state.started !== null;

export function subscribeRecording(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export const MIC_BLOCKED_TEXT =
  "Windows is blocking the microphone. Turn on “Let desktop apps access your microphone” in the settings that just opened, then start again.";

export interface RecorderRouting {
  confirmStart: () => void;
}

let listening: Promise<unknown> | null = null;

/** Subscribes to the recorder once, and asks whether a recording already runs (the page may load mid-way). */
export function ensureRecorderListening(routing: RecorderRouting): void {
  if (listening) return;
  listening = listenRecorder({
    started: (started) => change({ started, paused: started.paused, elapsedMs: 0 }),
    stopped: (stopped) => change({ started: null, paused: false, elapsedMs: stopped.durationMs }),
    paused: (paused) => change({ paused }),
    level: (level) => change({ elapsedMs: level.elapsedMs }),
    piece: () => {},
    status: () => {},
    confirmStart: routing.confirmStart,
  }).catch((reason) => console.warn("[recording] not listening:", reason));
  recordingStatus().then(
    (started) => {
      if (started && !state.started) change({ started, paused: started.paused });
    },
    () => {},
  );
}

export interface StartOptions {
  /** Whether to record the computer's sound too; on unless said otherwise. */
  meeting?: boolean;
  /** The workspace chosen in the start dialog; null for the personal one. */
  organizationId?: string | null;
}

/** Starts a native recording; fails with the text to show. While a recording is known it does nothing. */
export async function start(options: StartOptions = {}): Promise<void> {
  if (state.started) return;
  const source = options.meeting === false ? "mic" : "mic_and_system";
  let started: Started;
  try {
    started = await startRecording(source, null, null);
  } catch (reason) {
    const text = typeof reason === "string" ? reason : reason instanceof Error ? reason.message : String(reason);
    throw new Error(text === "mic_blocked" ? MIC_BLOCKED_TEXT : text);
  }
  if (!state.started) change({ started, paused: started.paused, elapsedMs: 0 });
}

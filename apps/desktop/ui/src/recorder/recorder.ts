// Typed entry points for the native recorder and its neighbours. Keeps no state of its own: every
// wrapper answers the command's answer or fails with the command's error text unchanged.
import { listen, type Unsubscribe } from "../shell/bridge";
import { invoke } from "../shell/commands";

export { inShell } from "../shell/bridge";
export { currentWindow, type WindowHandle } from "../shell/window";

export type Source = "mic" | "mic_and_system";
export type Channel = "mic" | "system";

export interface InstalledApp {
  id: string;
  name: string;
}

export type Origin = { kind: "manual" } | { kind: "meeting"; apps: InstalledApp[] };

export interface Started {
  recordingId: string;
  run: number;
  continued: boolean;
  fromMs: number | null;
  title: string | null;
  dir: string;
  source: Source;
  sampleRate: number;
  channels: number;
  pieceSeconds: number;
  startedAtMs: number;
  origin: Origin;
  paused: boolean;
}

export interface Piece {
  index: number;
  seq: number;
  path: string;
  startMs: number;
  durationMs: number;
  bytes: number;
}

export interface Stopped {
  dir: string;
  source: Source;
  sampleRate: number;
  pieces: Piece[];
  durationMs: number;
  gapMs: number;
  micPeak: number | null;
  systemPeak: number | null;
  error: string | null;
}

export interface Level {
  elapsedMs: number;
  mic: number | null;
  system: number | null;
}

export type RecorderEvent =
  | ({ kind: "level" } & Level)
  | ({ kind: "piece" } & Piece)
  | { kind: "audio"; pcm: string }
  | { kind: "channelReady"; channel: Channel; device: string | null }
  | { kind: "channelFailed"; channel: Channel; error: string }
  | { kind: "ended"; error: string | null };

/** What the recording continues: an earlier recording's id, run, key, start offset and title. */
export interface Into {
  recordingId: string;
  run: number;
  key: string;
  fromMs: number;
  title: string | null;
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
  required: boolean;
}

export interface Settings {
  detectMeetings: boolean;
  respectFocus: boolean;
  ignoredApps: InstalledApp[];
  alwaysAskApps: InstalledApp[];
}

export interface SealedKey {
  keyVersion: number;
  sealed: string;
}

export const startRecording = (source: Source, device: string | null, into: Into | null = null) =>
  invoke<Started>("start_recording", { source, device, into });
export const stopRecording = () => invoke<Stopped>("stop_recording");
export const pauseRecording = (paused: boolean) => invoke<Started>("pause_recording", { paused });
export const recordingStatus = () => invoke<Started | null>("recording_status");
export const getDeviceId = () => invoke<string>("device_id");
export const sealRecordingKey = (dir: string, keyVersion: number, publicKey: string) =>
  invoke<SealedKey>("seal_recording_key", { dir, keyVersion, publicKey });
export const updateStatus = () => invoke<UpdateInfo | null>("update_status");
export const installUpdate = () => invoke<void>("update_install");
export const meetingSettings = () => invoke<Settings>("meeting_settings");
export const saveMeetingSettings = (settings: Settings) => invoke<unknown>("set_meeting_settings", { settings });

/** Opens a link in the system's handler for it, or with the named program. */
export const openUrl = async (url: string, withProgram?: string): Promise<void> => {
  await invoke("plugin:opener|open_url", withProgram === undefined ? { url } : { url, with: withProgram });
};

/** Shows the item in the system's file manager. */
export const revealInFolder = async (path: string | string[]): Promise<void> => {
  await invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(path) ? path : [path] });
};

const payloadOnly =
  <T>(handler: (payload: T) => void) =>
  (event: { payload: T }) =>
    handler(event.payload);

export const onRecorderAudio = (handler: (pcm: string) => void) => listen("recorder:audio", payloadOnly(handler));
export const onUpdateReady = (handler: (info: UpdateInfo) => void) => listen("update:ready", payloadOnly(handler));
export const onMeetingSettings = (handler: (settings: Settings) => void) =>
  listen("meeting:settings", payloadOnly(handler));

export interface RecorderHandlers {
  started: (started: Started) => void;
  stopped: (stopped: Stopped) => void;
  level: (level: Level) => void;
  piece: (piece: Piece) => void;
  status: (event: RecorderEvent) => void;
  paused?: (paused: boolean) => void;
  confirmStart?: () => void;
  confirmFinish?: () => void;
}

/**
 * Subscribes to the recorder's eight events at once and answers, once every subscription stands,
 * one function that ends them all. When one subscription fails the others are ended again.
 */
export async function listenRecorder(handlers: RecorderHandlers): Promise<Unsubscribe> {
  const subscriptions: Promise<Unsubscribe>[] = [
    listen<Started>("recorder:started", (e) => handlers.started(e.payload)),
    listen<Stopped>("recorder:stopped", (e) => handlers.stopped(e.payload)),
    listen<boolean>("recorder:paused", (e) => handlers.paused?.(e.payload)),
    listen<Level>("recorder:level", (e) => handlers.level(e.payload)),
    listen<Piece>("recorder:piece", (e) => handlers.piece(e.payload)),
    listen<RecorderEvent>("recorder:status", (e) => handlers.status(e.payload)),
    listen("ui:confirm-start", () => handlers.confirmStart?.()),
    listen("ui:confirm-finish", () => handlers.confirmFinish?.()),
  ];
  const settled = await Promise.allSettled(subscriptions);
  const stops = settled.flatMap((result) => (result.status === "fulfilled" ? [result.value] : []));
  const failure = settled.find((result) => result.status === "rejected");
  if (failure) {
    for (const stop of stops) stop();
    throw (failure as PromiseRejectedResult).reason;
  }
  return () => {
    for (const stop of stops) stop();
  };
}

/** Meter value 0..1 of a peak: logarithmic over -60..0 dBFS. */
export function levelToMeter(peak: number): number {
  if (!(peak > 0)) return 0;
  const decibels = 20 * Math.log10(peak);
  return Math.min(1, Math.max(0, (decibels + 60) / 60));
}

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** Elapsed time as hours:minutes:seconds, each at least two digits; hours never wrap. */
export function formatElapsed(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  return `${twoDigits(hours)}:${twoDigits(minutes)}:${twoDigits(seconds % 60)}`;
}

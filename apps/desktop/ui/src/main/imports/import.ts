// Importing audio and video files as a new recording, and adding one file to a recording. Files are read
// and sealed whole in memory on this computer, then sent by presigned PUT; the service is told before and
// after. Clocks, timers and the PUT come from the caller so tests drive them.
import { isRefusal, type Refusal } from "../api/refusal";
import {
  encryptedSize,
  seal,
  sealDataKey,
  fromBase64,
  toBase64,
  TOO_LONG_REFUSAL,
  type RandomSource,
  systemRandom,
} from "../sealed/sealed";
import type { Timing } from "../api/timing";

export type FileType =
  | "audio/mpeg"
  | "audio/mp4"
  | "audio/aac"
  | "audio/wav"
  | "audio/flac"
  | "audio/ogg"
  | "audio/webm"
  | "video/mp4"
  | "video/webm";

const BY_TYPE: Record<string, FileType> = {
  "audio/mpeg": "audio/mpeg",
  "audio/mp3": "audio/mpeg",
  "audio/mp4": "audio/mp4",
  "audio/x-m4a": "audio/mp4",
  "audio/m4a": "audio/mp4",
  "audio/aac": "audio/aac",
  "audio/wav": "audio/wav",
  "audio/x-wav": "audio/wav",
  "audio/wave": "audio/wav",
  "audio/flac": "audio/flac",
  "audio/x-flac": "audio/flac",
  "audio/ogg": "audio/ogg",
  "audio/opus": "audio/ogg",
  "audio/webm": "audio/webm",
  "video/mp4": "video/mp4",
  "video/quicktime": "video/mp4",
  "video/webm": "video/webm",
};

const BY_EXTENSION: Record<string, FileType> = {
  mp3: "audio/mpeg",
  m4a: "audio/mp4",
  aac: "audio/aac",
  wav: "audio/wav",
  flac: "audio/flac",
  ogg: "audio/ogg",
  opus: "audio/ogg",
  oga: "audio/ogg",
  webm: "audio/webm",
  mp4: "video/mp4",
  mov: "video/mp4",
};

export const PICKER_ACCEPT =
  "audio/*,video/mp4,video/webm,video/quicktime,.mp3,.m4a,.aac,.wav,.flac,.ogg,.opus,.oga,.webm,.mp4,.mov";

/** The type a file is sent as: by its own type (parameters ignored), else by its extension; null for others. */
export function fileType(type: string, name: string): FileType | null {
  const own = type.split(";")[0].trim().toLowerCase();
  if (BY_TYPE[own]) return BY_TYPE[own];
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? (BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? null) : null;
}

export const MAX_SEALED_BYTES = 600_000_000;
export const MAX_FILES = 20;
export const MAX_MS = 18_000_000;
export const LENGTH_READ_MS = 5_000;

export const IMPORT_TEXTS = {
  type: "Choose an audio or video file: MP3, M4A, WAV, FLAC, Ogg, WebM or MP4.",
  size: "Files up to 600 MB can be imported.",
  length: "Files up to 5 hours long can be imported.",
  count: "One recording takes up to 20 files.",
  recording: "Finish the recording first, then import.",
  together: "Together these are longer than 5 hours, the longest one recording can be. Import them as two.",
  connection: "Check the connection and try again.",
  stopTitle: "Stop this import?",
  stopBody: "What was sent is thrown away and nothing is transcribed.",
} as const;

export type LeftOut = "type" | "size" | "length" | "count";

/** "A file was left out" or "<n> files were left out", with the reason's text. */
export function leftOutNotes(reasons: LeftOut[]): Array<{ title: string; body: string }> {
  const order: LeftOut[] = ["type", "size", "length", "count"];
  return order
    .map((reason) => ({ reason, n: reasons.filter((r) => r === reason).length }))
    .filter(({ n }) => n > 0)
    .map(({ reason, n }) => ({
      title: n === 1 ? "A file was left out" : `${n} files were left out`,
      body: IMPORT_TEXTS[reason],
    }));
}

const collator = new Intl.Collator("en", { numeric: true, sensitivity: "base" });
export const compareNames = (a: string, b: string): number => collator.compare(a, b);

export interface Picked {
  name: string;
  size: number;
  lastModified: number;
  type: string;
}

/** Adds the picked files in name order: duplicates skipped, unfit and surplus files left out with their reason. */
export function choose<T extends Picked>(
  existing: Array<Omit<Picked, "type">>,
  picked: T[],
): { added: Array<T & { mime: FileType }>; leftOut: LeftOut[] } {
  const same = (a: Omit<Picked, "type">, b: Omit<Picked, "type">) =>
    a.name === b.name && a.size === b.size && a.lastModified === b.lastModified;
  const added: Array<T & { mime: FileType }> = [];
  const leftOut: LeftOut[] = [];
  for (const file of [...picked].sort((a, b) => compareNames(a.name, b.name))) {
    if (existing.some((e) => same(e, file)) || added.some((e) => same(e, file))) continue;
    const mime = fileType(file.type, file.name);
    if (!mime || file.size === 0) leftOut.push("type");
    else if (encryptedSize(file.size) > MAX_SEALED_BYTES) leftOut.push("size");
    else if (existing.length + added.length >= MAX_FILES) leftOut.push("count");
    else added.push({ ...file, mime });
  }
  return { added, leftOut };
}

/** A UUID version 7: the time in milliseconds, then random bits. */
export function uuidV7(now = Date.now(), random: RandomSource = systemRandom): string {
  const bytes = random(16);
  let time = now;
  for (let i = 5; i >= 0; i--) {
    bytes[i] = time % 256;
    time = Math.floor(time / 256);
  }
  bytes[6] = 0x70 | (bytes[6] & 0x0f);
  bytes[8] = 0x80 | (bytes[8] & 0x3f);
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The title a job starts with: the first file's name without its extension, at most 200 characters. */
export function titleFrom(name: string): string {
  const dot = name.lastIndexOf(".");
  return [...(dot > 0 ? name.slice(0, dot) : name)].slice(0, 200).join("");
}

export type FileState = "waiting" | "preparing" | "sending" | "sent" | "failed";

export interface JobFile {
  key: string;
  name: string;
  size: number;
  lastModified: number;
  mime: FileType;
  durationMs: number | null;
  state: FileState;
  sent: number;
  total: number;
  read: () => Promise<Uint8Array>;
}

export interface Job {
  phase: "choosing" | "sending" | "starting" | "failed" | "done";
  files: JobFile[];
  title: string;
  organizationId: string | null;
  error: string | null;
  made: boolean;
  recordingId: string | null;
  dataKey: Uint8Array | null;
  sealedKey: { keyVersion: number; sealed: string } | null;
  fileIds: Record<string, string>;
}

export const newJob = (organizationId: string | null): Job => ({
  phase: "choosing",
  files: [],
  title: "",
  organizationId,
  error: null,
  made: false,
  recordingId: null,
  dataKey: null,
  sealedKey: null,
  fileIds: {},
});

/** The share of all bytes sent, in whole percent, at most 100. */
export function progressPercent(files: JobFile[]): number {
  const total = files.reduce((n, f) => n + f.total, 0);
  const sent = files.reduce((n, f) => n + Math.min(f.sent, f.total), 0);
  return total === 0 ? 0 : Math.min(100, Math.floor((sent / total) * 100));
}

export interface PutResult {
  status: number;
}

export interface ImportDeps {
  accountKey: () => Promise<{ version: number; publicKey: string } | Refusal>;
  importAudio: (input: Record<string, unknown>) => Promise<{ url: string; headers: Record<string, string> } | Refusal>;
  finishImport: (input: {
    id: string;
    parts: Array<{ fileId: string; position: number; mime: FileType }>;
  }) => Promise<unknown>;
  put: (
    url: string,
    headers: Record<string, string>,
    body: Uint8Array,
    progress: (sent: number) => void,
    signal: AbortSignal,
  ) => Promise<PutResult>;
  refusalText: (refusal: Refusal) => string;
  onChange: () => void;
  random?: RandomSource;
}

const PUT_WAITS_MS = [2_000, 4_000];
const FINISH_WAIT_MS = 3_000;

class Stopped extends Error {}

function fail(job: Job, text: string): Job {
  job.phase = "failed";
  job.error = text;
  for (const file of job.files) {
    if (!job.made) {
      if (file.state !== "sent") file.state = "waiting";
    } else if (file.state === "preparing" || file.state === "sending") file.state = "failed";
  }
  return job;
}

const totalMs = (files: JobFile[]) =>
  files.every((f) => f.durationMs !== null) ? files.reduce((n, f) => n + f.durationMs!, 0) : null;

/** Sends the job's files not yet sent, then tells the service to start. Answers the job as it ended. */
export async function sendImport(job: Job, deps: ImportDeps, timing: Timing, signal: AbortSignal): Promise<Job> {
  const changed = deps.onChange;
  const random = deps.random ?? systemRandom;
  const stopCheck = () => {
    if (signal.aborted) throw new Stopped();
  };
  try {
    const total = totalMs(job.files);
    if (total !== null && total > MAX_MS) return fail(job, IMPORT_TEXTS.together);
    job.error = null;
    job.phase = "sending";
    changed();
    if (!job.recordingId || !job.dataKey || !job.sealedKey) {
      const key = await deps.accountKey();
      stopCheck();
      if (isRefusal(key)) return fail(job, deps.refusalText(key));
      const recordingId = uuidV7(Date.now(), random);
      const dataKey = random(32);
      const sealed = await sealDataKey(dataKey, recordingId, fromBase64(key.publicKey), random);
      job.recordingId = recordingId;
      job.dataKey = dataKey;
      job.sealedKey = { keyVersion: key.version, sealed: toBase64(sealed) };
    }
    for (const file of job.files) job.fileIds[file.key] ??= uuidV7(Date.now(), random);
    const id = job.recordingId;
    const first = job.files[0];
    const title = job.title.trim() || first.name;
    for (const [position, file] of job.files.entries()) {
      if (file.state === "sent") continue;
      file.state = "preparing";
      changed();
      const plain = await file.read();
      stopCheck();
      const fileId = job.fileIds[file.key];
      const sealed = await seal(
        plain,
        job.dataKey!,
        { recordingId: id, deviceId: fileId, run: position, seq: 0 },
        random,
      );
      stopCheck();
      file.total = sealed.length;
      let sent = false;
      for (let attempt = 0; attempt < 3 && !sent; attempt++) {
        if (attempt > 0) {
          await timing.sleep(PUT_WAITS_MS[attempt - 1], signal);
          stopCheck();
        }
        let address: { url: string; headers: Record<string, string> } | Refusal;
        try {
          address = await deps.importAudio({
            id,
            title,
            language: "auto",
            organizationId: job.organizationId,
            bytes: sealed.length,
            mime: file.mime,
            ...(first.lastModified ? { recordedAt: new Date(first.lastModified) } : {}),
            sealedKey: job.sealedKey,
            part: { fileId, position },
            ...(file.durationMs !== null ? { durationMs: Math.round(file.durationMs) } : {}),
            ...(total !== null ? { totalMs: Math.round(total) } : {}),
          });
        } catch (reason) {
          stopCheck();
          console.warn("[import] the service wasn't reached", reason);
          continue;
        }
        // The service recording exists from the first address on, even when the import was stopped meanwhile.
        if (!isRefusal(address)) job.made = true;
        stopCheck();
        if (isRefusal(address)) {
          const text =
            address.error === "invalid" && address.message?.startsWith(TOO_LONG_REFUSAL)
              ? IMPORT_TEXTS.together
              : deps.refusalText(address);
          return fail(job, text);
        }
        file.state = "sending";
        file.sent = 0;
        changed();
        try {
          const result = await deps.put(
            address.url,
            address.headers,
            sealed,
            (n) => {
              file.sent = n;
              changed();
            },
            signal,
          );
          sent = result.status >= 200 && result.status <= 299;
        } catch (reason) {
          stopCheck();
          console.warn("[import] the file wasn't sent", reason);
        }
        stopCheck();
      }
      if (!sent) {
        fail(job, IMPORT_TEXTS.connection);
        file.state = "failed";
        return job;
      }
      file.state = "sent";
      file.sent = file.total;
      changed();
    }
    job.phase = "starting";
    changed();
    const parts = job.files.map((file, position) => ({ fileId: job.fileIds[file.key], position, mime: file.mime }));
    for (let attempt = 0; attempt < 3; attempt++) {
      if (attempt > 0) {
        await timing.sleep(FINISH_WAIT_MS, signal);
        stopCheck();
      }
      let answer: unknown;
      try {
        answer = await deps.finishImport({ id, parts });
      } catch (reason) {
        stopCheck();
        console.warn("[import] the start wasn't answered", reason);
        continue;
      }
      stopCheck();
      if (!isRefusal(answer)) {
        job.phase = "done";
        changed();
        return job;
      }
      if (answer.error !== "invalid") return fail(job, deps.refusalText(answer));
    }
    return fail(job, IMPORT_TEXTS.connection);
  } catch (reason) {
    if (reason instanceof Stopped) throw reason;
    console.warn("[import] failed", reason);
    return fail(job, IMPORT_TEXTS.connection);
  }
}

export const isStopped = (reason: unknown): boolean => reason instanceof Stopped;

/** Stops a job: the running PUT is aborted by the caller's signal; a service recording already made is deleted. */
export async function stopImport(job: Job, remove: (input: { id: string }) => Promise<unknown>): Promise<void> {
  if (!job.made || !job.recordingId) return;
  await remove({ id: job.recordingId }).catch((reason) =>
    console.warn("[import] the stopped import wasn't deleted", reason),
  );
}

export const ADD_TEXTS = {
  failed: "Couldn't add it",
  typeTitle: "That file can't be imported",
  sizeTitle: "That file is too large",
  adding: "Adding the recording",
  added: "Added. Only the new part is transcribed, then the notes are written again.",
  minutes: "It's longer than the minutes you have left this month.",
  full: "This recording can't take any more. Start a new one.",
  wait: "Wait until its notes are written.",
} as const;

/** The reason shown under "Couldn't add it" for a refusal of `addFile`. */
export function addRefusalText(refusal: Refusal, displayText: (refusal: Refusal) => string): string {
  if (refusal.error === "limit") return ADD_TEXTS.minutes;
  if (refusal.error === "invalid") {
    const message = refusal.message ?? "";
    if (message.startsWith(TOO_LONG_REFUSAL)) return IMPORT_TEXTS.length;
    if (message.includes("can't take more")) return ADD_TEXTS.full;
    return ADD_TEXTS.wait;
  }
  return displayText(refusal);
}

export interface AddDeps {
  playbackKey: (input: { id: string }) => Promise<{ key: string } | Refusal>;
  addFile: (input: Record<string, unknown>) => Promise<{ url: string; headers: Record<string, string> } | Refusal>;
  finishAddFile: (input: { id: string; fileId: string; mime: FileType }) => Promise<unknown>;
  put: ImportDeps["put"];
  readLength: () => Promise<number | null>;
  refusalText: (refusal: Refusal) => string;
  onAdding: () => void;
  random?: RandomSource;
}

export type AddEnd = { added: true } | { title: string; body: string };

/** Adds one file to a recording, sealed with the recording's own key. */
export async function addFileTo(
  id: string,
  file: Picked & { read: () => Promise<Uint8Array> },
  deps: AddDeps,
  signal: AbortSignal,
): Promise<AddEnd> {
  const mime = fileType(file.type, file.name);
  if (!mime || file.size === 0) return { title: ADD_TEXTS.typeTitle, body: IMPORT_TEXTS.type };
  if (encryptedSize(file.size) > MAX_SEALED_BYTES) return { title: ADD_TEXTS.sizeTitle, body: IMPORT_TEXTS.size };
  const failed = (body: string): AddEnd => ({ title: ADD_TEXTS.failed, body });
  try {
    const fileId = uuidV7(Date.now(), deps.random ?? systemRandom);
    const [key, durationMs] = await Promise.all([deps.playbackKey({ id }), deps.readLength()]);
    if (durationMs !== null && durationMs > MAX_MS) return failed(IMPORT_TEXTS.length);
    if (isRefusal(key)) return failed(deps.refusalText(key));
    const sealed = await seal(
      await file.read(),
      fromBase64(key.key),
      { recordingId: id, deviceId: fileId, run: 0, seq: 0 },
      deps.random ?? systemRandom,
    );
    const address = await deps.addFile({
      id,
      fileId,
      bytes: sealed.length,
      mime,
      ...(durationMs !== null ? { durationMs: Math.round(durationMs) } : {}),
    });
    if (isRefusal(address)) return failed(addRefusalText(address, deps.refusalText));
    deps.onAdding();
    const result = await deps.put(address.url, address.headers, sealed, () => {}, signal);
    if (result.status < 200 || result.status > 299) return failed(IMPORT_TEXTS.connection);
    const finished = await deps.finishAddFile({ id, fileId, mime });
    if (isRefusal(finished)) return failed(deps.refusalText(finished));
    return { added: true };
  } catch (reason) {
    console.warn("[import] the file wasn't added", reason);
    return failed(IMPORT_TEXTS.connection);
  }
}

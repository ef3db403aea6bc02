// What the native half answers for the upload road, read through shapes so that a malformed answer is
// caught where it comes in. The upload commands go straight through the shell bridge.
import { z } from "zod";
import { invoke } from "../../shell/commands";

/** A folder's upload state: an object the page owns and always writes whole. */
export const uploadStateSchema = z.looseObject({
  ownerId: z.string().optional(),
  workspaceId: z.string().optional(),
  sent: z.array(z.string()).optional(),
  atMs: z.number().optional(),
  outcome: z.string().optional(),
  segments: z.array(z.object({ s: z.number(), e: z.number(), sp: z.number().nullable(), t: z.string() })).optional(),
  stored: z.number().optional(),
  notes: z.array(z.string()).optional(),
  notesOnServer: z.string().optional(),
  fromMs: z.number().optional(),
});
export type UploadState = z.output<typeof uploadStateSchema>;

export const waitingRecordingSchema = z.object({
  dir: z.string(),
  recordingId: z.string(),
  deviceId: z.string(),
  run: z.number().int().min(0).max(65_535),
  source: z.enum(["mic", "mic_and_system"]),
  mime: z.string(),
  startedAtMs: z.number().min(0),
  durationMs: z.number().min(0),
  pieces: z.number().int().min(0).max(65_535),
  // An unreadable state counts as none, as the native side treats it.
  state: z.unknown().transform((value) => {
    const parsed = uploadStateSchema.safeParse(value);
    return parsed.success ? parsed.data : null;
  }),
});
export type WaitingRecording = z.output<typeof waitingRecordingSchema>;

export const keptRecordingSchema = z.object({
  dir: z.string(),
  recordingId: z.string(),
  startedAtMs: z.number().min(0),
  bytes: z.number().min(0),
  state: z.unknown().transform((value) => {
    const parsed = uploadStateSchema.safeParse(value);
    return parsed.success ? parsed.data : {};
  }),
});
export type KeptRecording = z.output<typeof keptRecordingSchema>;

export const sealedKeyAnswerSchema = z.object({ keyVersion: z.number().int().min(1), sealed: z.string() });

/**
 * Reads a list answer entry by entry: an entry that does not fit is left out with one warning, so one bad
 * folder does not hide the others.
 */
function readList<T>(value: unknown, schema: z.ZodType<T>, what: string): T[] {
  if (!Array.isArray(value)) throw new Error(`${what}: not a list`);
  const out: T[] = [];
  for (const entry of value) {
    const parsed = schema.safeParse(entry);
    if (parsed.success) out.push(parsed.data);
    else console.warn(`[upload] ${what}: an entry was malformed and is skipped`, parsed.error.message);
  }
  return out;
}

export const uploadWaiting = async (): Promise<WaitingRecording[]> =>
  readList(await invoke("upload_waiting"), waitingRecordingSchema, "upload_waiting");

export const uploadKept = async (): Promise<KeptRecording[]> =>
  readList(await invoke("upload_kept"), keptRecordingSchema, "upload_kept");

export const uploadForget = async (dir: string): Promise<void> => {
  await invoke("upload_forget", { dir });
};

export const uploadMark = async (dir: string, state: UploadState): Promise<void> => {
  await invoke("upload_mark", { dir, state });
};

export async function uploadPiece(dir: string, seq: number): Promise<Uint8Array> {
  const bytes = await invoke<unknown>("upload_piece", { dir, seq });
  if (!(bytes instanceof Uint8Array)) throw new Error("upload_piece: not raw bytes");
  return bytes;
}

export async function sealRecordingKeyOf(
  dir: string,
  keyVersion: number,
  publicKey: string,
): Promise<{ keyVersion: number; sealed: string }> {
  return sealedKeyAnswerSchema.parse(await invoke("seal_recording_key", { dir, keyVersion, publicKey }));
}

/** The text of a sent piece in `sent`: run and piece number joined by a slash. */
export const pieceText = (run: number, seq: number): string => `${run}/${seq}`;

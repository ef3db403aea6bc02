// Reading a recording's audio for playback: the service's sealed audio of each run, opened with the
// recording's key, as one playable blob per run. Every address made is released when a run fails.
import { isRefusal } from "../api/refusal";
import { api, type ServiceClient } from "../api/schemas";
import { fromBase64, open, RUN_AUDIO_SEQ, sniffType } from "./sealed";

export const AUDIO_TEXTS = {
  preparing: "The audio is still being prepared. Try again in a minute.",
  unavailable: "The audio isn't available.",
  fetchFailed: "Couldn't fetch the audio. Try again.",
  none: "This recording has no audio.",
  openFailed: "Couldn't open the audio. Check the connection and try again.",
} as const;

export interface AudioPart {
  blob: Blob;
  url: string;
  durationMs: number;
}

/** A failure whose text is meant for the user. */
export class AudioError extends Error {}

export interface AudioDeps {
  client: ServiceClient;
  fetch?: typeof fetch;
  count?: (bytes: number) => void;
  makeUrl?: (blob: Blob) => string;
  releaseUrl?: (url: string) => void;
}

export async function readRecordingAudio(id: string, deps: AudioDeps): Promise<AudioPart[]> {
  const doFetch = deps.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const makeUrl = deps.makeUrl ?? ((blob) => URL.createObjectURL(blob));
  const releaseUrl = deps.releaseUrl ?? ((url) => URL.revokeObjectURL(url));
  const audioAnswer = await deps.client.recordings.audio({ id });
  if (isRefusal(audioAnswer))
    throw new AudioError(audioAnswer.error === "unavailable" ? AUDIO_TEXTS.preparing : AUDIO_TEXTS.unavailable);
  const audio = api.recordings.audio.answer.parse(audioAnswer);
  const keyAnswer = await deps.client.recordings.playbackKey({ id });
  if (isRefusal(keyAnswer)) throw new AudioError(AUDIO_TEXTS.unavailable);
  const key = api.recordings.playbackKey.answer.parse(keyAnswer);
  const dataKey = fromBase64(key.key);
  const parts: AudioPart[] = [];
  try {
    for (const run of audio.runs) {
      const response = await doFetch(run.url);
      if (response.status < 200 || response.status > 299) throw new AudioError(AUDIO_TEXTS.fetchFailed);
      const bytes = new Uint8Array(await response.arrayBuffer());
      deps.count?.(bytes.length);
      const { plaintext } = await open(bytes, dataKey, {
        recordingId: id,
        deviceId: run.deviceId,
        run: run.run,
        seq: RUN_AUDIO_SEQ,
      });
      const blob = new Blob([plaintext as BlobPart], { type: sniffType(plaintext) });
      parts.push({ blob, url: makeUrl(blob), durationMs: run.durationMs });
    }
  } catch (reason) {
    for (const part of parts) releaseUrl(part.url);
    throw reason;
  }
  if (parts.length === 0) throw new AudioError(AUDIO_TEXTS.none);
  return parts;
}

/** The text a player shows for a failure to read the audio. */
export const audioFailureText = (reason: unknown): string =>
  reason instanceof AudioError ? reason.message : AUDIO_TEXTS.openFailed;

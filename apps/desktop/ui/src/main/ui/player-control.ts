// A way for the recording's texts (citations, voice samples) to move its player: a seek is kept until
// the player is there to take it.

export interface Seek {
  fromMs: number;
  /** Stop after this long, when set. */
  forMs?: number;
}

export class PlayerControl {
  private handler: ((seek: Seek) => void) | null = null;
  private waiting: Seek | null = null;

  seek(seek: Seek): void {
    if (this.handler) this.handler(seek);
    else this.waiting = seek;
  }

  attach(handler: (seek: Seek) => void): () => void {
    this.handler = handler;
    const waiting = this.waiting;
    this.waiting = null;
    if (waiting) handler(waiting);
    return () => {
      if (this.handler === handler) this.handler = null;
    };
  }
}

/** The part of a recording's runs that holds a moment, and the moment within it. */
export function partAt(durations: readonly number[], ms: number): { index: number; offsetMs: number } {
  let start = 0;
  for (let i = 0; i < durations.length; i++) {
    if (ms < start + durations[i] || i === durations.length - 1) return { index: i, offsetMs: Math.max(0, ms - start) };
    start += durations[i];
  }
  return { index: 0, offsetMs: 0 };
}

/** Moves the player's audio to a moment and plays it, stopping after `forMs` when set. */
export function playFrom(
  parts: readonly { durationMs: number }[],
  audios: readonly (HTMLAudioElement | null)[],
  seek: Seek,
): void {
  const { index, offsetMs } = partAt(
    parts.map((part) => part.durationMs),
    seek.fromMs,
  );
  const audio = audios[index];
  if (!audio) return;
  for (const other of audios) if (other && other !== audio) other.pause();
  audio.currentTime = offsetMs / 1000;
  audio.play().catch((error: unknown) => console.warn("the player did not start:", error));
  if (seek.forMs !== undefined) {
    const stopAt = (offsetMs + seek.forMs) / 1000;
    const stop = () => {
      if (audio.currentTime >= stopAt) {
        audio.pause();
        audio.removeEventListener("timeupdate", stop);
      }
    };
    audio.addEventListener("timeupdate", stop);
  }
}

// A moment to open when a recording's screen next shows, asked from elsewhere (a card, a citation of
// another recording).
const wantedMoments = new Map<string, number>();

export function openRecordingAt(recordingId: string, fromMs: number, push: (path: string) => void): void {
  wantedMoments.set(recordingId, fromMs);
  push(`/app/recordings/${encodeURIComponent(recordingId)}`);
}

export function takeWantedMoment(recordingId: string): number | null {
  const ms = wantedMoments.get(recordingId);
  wantedMoments.delete(recordingId);
  return ms ?? null;
}

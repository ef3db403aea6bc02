// Placeholder audio for a recording whose real audio cannot be loaded: a quiet 4 kHz WAV with a tick
// every second of the recording's clock, louder and higher every ten seconds, pitch stepping each minute.

export interface SamplePart {
  blob: Blob;
  url: string;
  durationMs: number;
}

const RATE = 4000;
const HEADER_BYTES = 44;
const EDGE_SAMPLES = 40;

function writeText(view: DataView, offset: number, text: string): void {
  for (let i = 0; i < text.length; i++) view.setUint8(offset + i, text.charCodeAt(i));
}

/** The WAV bytes of the part that starts `startMs` into the recording and lasts `lengthMs`. */
export function sampleWav(startMs: number, lengthMs: number): Uint8Array {
  const samples = Math.max(1, Math.round((lengthMs / 1000) * RATE));
  const bytes = new Uint8Array(HEADER_BYTES + samples);
  const view = new DataView(bytes.buffer);
  writeText(view, 0, "RIFF");
  view.setUint32(4, 36 + samples, true);
  writeText(view, 8, "WAVE");
  writeText(view, 12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, RATE, true);
  view.setUint32(28, RATE, true);
  view.setUint16(32, 1, true);
  view.setUint16(34, 8, true);
  writeText(view, 36, "data");
  view.setUint32(40, samples, true);

  const data = bytes.subarray(HEADER_BYTES);
  data.fill(128);
  const startSeconds = startMs / 1000;
  const first = Math.ceil(startSeconds);
  const last = Math.floor(startSeconds + samples / RATE);
  for (let t = first; t <= last; t++) {
    const major = t % 10 === 0;
    const frequency = (300 + (Math.floor(t / 60) % 10) * 40) * (major ? 2 : 1);
    const length = Math.round((major ? 0.14 : 0.05) * RATE);
    const begin = Math.round((t - startSeconds) * RATE);
    for (let i = 0; i < length && begin + i < samples; i++) {
      const envelope = Math.min(1, i / EDGE_SAMPLES, (length - i) / EDGE_SAMPLES);
      data[begin + i] = 128 + Math.round(26 * envelope * Math.sin((2 * Math.PI * frequency * i) / RATE));
    }
  }
  return bytes;
}

/** Builds the placeholder parts for a recording of `lengthMs`; the caller revokes the URLs. */
export function samplePlayback(lengthMs: number): SamplePart[] {
  const split = Math.round((lengthMs * 0.6) / 1000) * 1000;
  const spans: Array<[number, number]> = [
    [0, split],
    [split, lengthMs - split],
  ];
  return spans
    .filter(([, length]) => length > 0)
    .map(([start, length]) => {
      const blob = new Blob([sampleWav(start, length) as BlobPart], { type: "audio/wav" });
      return { blob, url: URL.createObjectURL(blob), durationMs: length };
    });
}

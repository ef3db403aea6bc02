import { describe, expect, it } from "vitest";
import { samplePlayback, sampleWav } from "../src/playback-sample";

const HEADER = 44;

/** Whether the samples [from, to) of the data are all silence (128). */
function silent(wav: Uint8Array, from: number, to: number): boolean {
  return wav.subarray(HEADER + from, HEADER + to).every((sample) => sample === 128);
}

/** Frequency from the sign changes around 128, measured between the first and the last change. */
function frequencyAt(wav: Uint8Array, at: number, length: number): number {
  const data = wav.subarray(HEADER + at, HEADER + at + length);
  const changes: number[] = [];
  let lastSign = 0;
  data.forEach((sample, index) => {
    const sign = Math.sign(sample - 128);
    if (sign === 0) return;
    if (lastSign !== 0 && sign !== lastSign) changes.push(index);
    lastSign = sign;
  });
  const seconds = (changes[changes.length - 1] - changes[0]) / 4000;
  return Math.round((changes.length - 1) / 2 / seconds / 20) * 20;
}

describe("samplePlayback", () => {
  it.each([
    [10_000, [6_000, 4_000]],
    [700, [700]],
    [900, [1_000]],
  ])("%d ms gives parts %j", (length, durations) => {
    const parts = samplePlayback(length);
    expect(parts.map((part) => part.durationMs)).toEqual(durations);
    for (const part of parts) {
      expect(part.blob.type).toBe("audio/wav");
      expect(part.url).toMatch(/^blob:/);
      URL.revokeObjectURL(part.url);
    }
  });
});

describe("sampleWav", () => {
  it("writes a 4 kHz unsigned 8-bit mono header", () => {
    const wav = sampleWav(0, 2_000);
    const view = new DataView(wav.buffer);
    const text = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
    expect([text(0), text(8), text(12), text(36)]).toEqual(["RIFF", "WAVE", "fmt ", "data"]);
    expect(view.getUint32(4, true)).toBe(36 + 8_000);
    expect([view.getUint16(20, true), view.getUint16(22, true), view.getUint32(24, true)]).toEqual([1, 1, 4_000]);
    expect([view.getUint32(28, true), view.getUint16(32, true), view.getUint16(34, true)]).toEqual([4_000, 1, 8]);
    expect(view.getUint32(40, true)).toBe(8_000);
  });

  it("ticks every second, major every ten at double pitch, stepping up each minute", () => {
    const wav = sampleWav(0, 61_000);
    expect(silent(wav, 0, 560)).toBe(false);
    expect(silent(wav, 560, 4_000)).toBe(true);
    expect(frequencyAt(wav, 0, 560)).toBe(600);
    expect(silent(wav, 4_000, 4_200)).toBe(false);
    expect(silent(wav, 4_200, 8_000)).toBe(true);
    expect(frequencyAt(wav, 4_000, 200)).toBe(300);
    expect(silent(wav, 236_200, 240_000)).toBe(true);
    expect(silent(wav, 240_560, 244_000)).toBe(true);
    expect(frequencyAt(wav, 240_000, 560)).toBe(680);
  });

  it("starts a later part's first tick at its sample 0", () => {
    const wav = sampleWav(6_000, 4_000);
    expect(silent(wav, 0, 200)).toBe(false);
    expect(silent(wav, 200, 4_000)).toBe(true);
    expect(frequencyAt(wav, 0, 200)).toBe(300);
  });
});

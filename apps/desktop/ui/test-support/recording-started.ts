/** The native side's answer for a recording that runs into `dir`, from the microphone and the system. */
export const startedOf = (recordingId: string, dir: string, over: Record<string, unknown> = {}) => ({
  recordingId,
  run: 0,
  continued: false,
  fromMs: null,
  title: null,
  dir,
  source: "mic_and_system",
  sampleRate: 48000,
  channels: 2,
  pieceSeconds: 30,
  startedAtMs: Date.now(),
  origin: { kind: "manual" },
  paused: false,
  ...over,
});

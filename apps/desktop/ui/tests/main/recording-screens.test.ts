import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import { failureEnded, stopNotice, showFolderLabel } from "../../src/main/app/Notices";
import { currentStep, pollPeriod } from "../../src/main/app/screens/Recordings";
import { readRecordingAudio, audioFailureText } from "../../src/main/sealed/audio";
import { makeClient, rpcCall } from "../../src/main/api/client";
import { StandInService } from "../../test-support/service/server";

const stopped = (over: Record<string, unknown> = {}) => ({
  dir: "/rec/a",
  source: "mic" as const,
  sampleRate: 48000,
  pieces: [{ index: 0, seq: 0, path: "/rec/a/0000.zvr", startMs: 0, durationMs: 30_000, bytes: 1 }],
  durationMs: 65_000,
  gapMs: 0,
  micPeak: null,
  systemPeak: null,
  error: null,
  ...over,
});

describe("recording notes", () => {
  it.each([
    [stopped(), { kind: "saved", body: "00:01:05 in 1 piece, encrypted on this computer.", dir: "/rec/a" }],
    [
      stopped({ durationMs: 2_520_000, pieces: Array(84).fill(stopped().pieces[0]) }),
      { kind: "saved", body: "00:42:00 in 84 pieces, encrypted on this computer.", dir: "/rec/a" },
    ],
    [stopped({ error: "the capture ended" }), { kind: "error", text: "the capture ended" }],
  ])("a stop reads as its note", (given, note) => {
    expect(stopNotice(given)).toEqual(note);
  });

  // A channel that failed while the recording runs (no sound server yet) and then works again: the
  // failure is over, so the page no longer says the recording stopped.
  it.each([
    [{ channel: "mic" }, { kind: "channelReady", channel: "mic", device: "VirtualMic" }, true],
    [{ channel: "system" }, { kind: "channelReady", channel: "mic", device: null }, false],
    [{ channel: "mic" }, { kind: "channelFailed", channel: "mic", error: "no input device found" }, false],
    [{}, { kind: "channelReady", channel: "mic", device: null }, false],
    [null, { kind: "channelReady", channel: "system", device: null }, false],
  ] as const)("the failure %j after %j has ended: %s", (failure, status, ended) => {
    expect(failureEnded(failure, status)).toBe(ended);
  });

  it.each([
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Show in Finder"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Show folder"],
  ])("the folder button under %s reads %s", (agent, label) => {
    expect(showFolderLabel(agent)).toBe(label);
  });
});

describe("recording screen", () => {
  it.each([
    ["recording", null, { step: "upload", failed: false }],
    ["transcribing", null, { step: "transcribe", failed: false }],
    ["speakers", null, { step: "speakers", failed: false }],
    ["writing", null, { step: "write", failed: false }],
    ["failed", "transcribe_failed", { step: "transcribe", failed: true }],
    ["failed", "over_limit", { step: "write", failed: true }],
    ["ready", null, null],
  ] as const)("status %s (%s) stands at %j", (status, error, step) => {
    expect(currentStep({ status, error })).toEqual(step);
  });

  const here = { deviceId: "aa", recordingId: null, waiting: false };
  it.each([
    [{ status: "recording", recordingOn: { deviceId: "bb", device: null, heardAt: new Date() } }, here, 5_000],
    [{ status: "recording", recordingOn: { deviceId: "AA", device: null, heardAt: new Date() } }, here, 15_000],
    [{ status: "recording", recordingOn: null }, { ...here, waiting: true }, 3_000],
    [{ status: "transcribing", recordingOn: null }, here, 3_000],
    [{ status: "ready", recordingOn: null }, here, undefined],
  ] as const)("polls %j every %s ms", (recording, where, period) => {
    expect(pollPeriod({ id: "x", ...recording } as never, where)).toBe(period);
  });
});

describe("reading a recording's audio", () => {
  const service = new StandInService();
  let base = "";
  let client: ReturnType<typeof makeClient>;
  beforeAll(async () => {
    base = await service.start();
  });
  afterAll(() => service.stop());
  beforeEach(async () => {
    await fetch(`${base}/__stand-in/reset`, { method: "POST", body: "{}" });
    await fetch(`${base}/__stand-in/account`, { method: "POST", body: JSON.stringify({ email: "ada@example.com" }) });
    const { token } = (await (
      await fetch(`${base}/__stand-in/session`, { method: "POST", body: JSON.stringify({ email: "ada@example.com" }) })
    ).json()) as { token: string };
    client = makeClient(rpcCall({ base, sessionToken: async () => token, onUnauthorized: () => {}, count: () => {} }));
  });

  async function threeRuns(id: string) {
    const me = (await client.me.get()) as { id: string };
    const key = Buffer.alloc(32, 9);
    const device = randomUUID();
    const world = service.recordings;
    world.put(id, me.id, {
      key,
      status: "ready",
      runs: [0, 1, 2].map((run) => ({
        deviceId: device,
        run,
        pieces: 1,
        mime: "audio/ogg;codecs=opus",
        durationMs: 1_000 + run,
      })),
    });
    for (const run of [0, 1, 2]) {
      world.received.set(`${id}/${device}/${run}/0`, {
        id,
        deviceId: device,
        run,
        seq: 0,
        bytes: Buffer.alloc(0),
        plain: Buffer.from(`OggS run ${run}`),
        error: null,
      });
    }
    return device;
  }

  it("opens each run's sealed audio as a playable blob", async () => {
    const id = randomUUID();
    await threeRuns(id);
    const counted: number[] = [];
    const parts = await readRecordingAudio(id, {
      client,
      count: (n) => counted.push(n),
      makeUrl: () => `blob:${Math.random()}`,
    });
    expect(parts.map((p) => [p.blob.type, p.durationMs])).toEqual([
      ["audio/ogg", 1_000],
      ["audio/ogg", 1_001],
      ["audio/ogg", 1_002],
    ]);
    expect(Buffer.from(await parts[1].blob.arrayBuffer()).toString()).toBe("OggS run 1");
    expect(counted).toHaveLength(3);
  });

  it("a second fetch answering 404 releases the first address and says so", async () => {
    const id = randomUUID();
    const device = await threeRuns(id);
    await fetch(`${base}/__stand-in/script-once`, {
      method: "POST",
      body: JSON.stringify({ method: `GET /store/audio/${id}/${device}/1`, answers: [{ status: 404, body: "" }] }),
    });
    const made: string[] = [];
    const released: string[] = [];
    const failure = await readRecordingAudio(id, {
      client,
      makeUrl: () => {
        const url = `blob:${made.length}`;
        made.push(url);
        return url;
      },
      releaseUrl: (url) => released.push(url),
    }).catch((e) => e);
    expect(audioFailureText(failure)).toBe("Couldn't fetch the audio. Try again.");
    expect(made).toEqual(["blob:0"]);
    expect(released).toEqual(["blob:0"]);
  });

  it.each([
    [{ error: "unavailable" }, "The audio is still being prepared. Try again in a minute."],
    [{ error: "not_found" }, "The audio isn't available."],
    [{ runs: [] }, "This recording has no audio."],
  ])("an audio answer %j reads as its text", async (answer, text) => {
    await fetch(`${base}/__stand-in/script-once`, {
      method: "POST",
      body: JSON.stringify({ method: "recordings.audio", answers: [{ status: 200, body: answer }] }),
    });
    const id = randomUUID();
    await threeRuns(id);
    expect(audioFailureText(await readRecordingAudio(id, { client }).catch((e) => e))).toBe(text);
  });

  it("any other failure reads as the open failure", () => {
    expect(audioFailureText(new Error("piece: truncated"))).toBe(
      "Couldn't open the audio. Check the connection and try again.",
    );
  });
});

describe("what /app/record shows of the recording", async () => {
  const { recordingInfo } = await import("../../src/main/recording/live-adapter");
  const started = (over: Record<string, unknown>) =>
    ({
      recordingId: "x",
      run: 0,
      continued: false,
      fromMs: null,
      title: null,
      dir: "/d",
      source: "mic_and_system",
      sampleRate: 48000,
      channels: 2,
      pieceSeconds: 30,
      startedAtMs: 0,
      origin: { kind: "manual" },
      paused: false,
      ...over,
    }) as never;
  it.each([
    [{}, "New recording", "Microphone + computer sound"],
    [{ source: "mic" }, "New recording", "Microphone"],
    [
      {
        origin: {
          kind: "meeting",
          apps: [
            { id: "z", name: "Zoom" },
            { id: "t", name: "Teams" },
          ],
        },
      },
      "Zoom and Teams call",
      "Microphone + computer sound",
    ],
    [
      { title: "Standup", origin: { kind: "meeting", apps: [{ id: "z", name: "Zoom" }] } },
      "Standup",
      "Microphone + computer sound",
    ],
  ])("%j reads as %s from %s", (over, title, source) => {
    const info = recordingInfo(started(over));
    expect([info.title, info.source, info.language, info.place]).toEqual([title, source, "Auto", "Not set"]);
    expect(info.emptyTranscript).toBe(
      "Live words aren't on the desktop yet. Everything is recorded and kept on this computer, encrypted; Quon writes the transcript when the recording finishes and uploads.",
    );
  });
});

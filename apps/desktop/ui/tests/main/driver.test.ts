import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startedOf } from "../../test-support/recording-started";
import { freshShell, leaveShell, settle, type StandIn } from "../shell";

type DriverModule = typeof import("../../src/main/recording/driver");

const ID = "0193b3c2-8f00-7000-8000-000000000001";
const DEVICE = "0190f2a4-5b6c-7d8e-9f01-23456789abcd";

const started = (over: Record<string, unknown> = {}) => startedOf(ID, "/rec/a", over);

const stopped = (over: Record<string, unknown> = {}) => ({
  dir: "/rec/a",
  source: "mic_and_system",
  sampleRate: 48000,
  pieces: [],
  durationMs: 65_000,
  gapMs: 0,
  micPeak: 0.5,
  systemPeak: null,
  error: null,
  ...over,
});

const recording = (over: Record<string, unknown> = {}) => ({
  id: ID,
  title: "Standup",
  kind: "meeting",
  status: "ready",
  recordedAt: new Date(),
  durationMs: 60_000,
  organizationId: null,
  placeName: null,
  place: null,
  fresh: false,
  language: "auto",
  error: null,
  transcript: [],
  liveTranscript: [],
  speakerNames: {},
  merges: [],
  me: null,
  yourNotes: "first\n\n  \nsecond",
  notesMarkdown: null,
  summaryMarkdown: null,
  summaryShape: "auto",
  actionItems: [],
  events: [],
  placeId: null,
  eventId: null,
  runs: [],
  versions: 0,
  mood: null,
  ...over,
});

function fakeClient(answers: Record<string, unknown> = {}) {
  const calls: string[] = [];
  const method = (name: string, fallback: unknown) =>
    vi.fn(async () => {
      calls.push(name);
      return name in answers ? answers[name] : fallback;
    });
  const client = {
    recordings: {
      get: method("get", recording()),
      playbackKey: method("playbackKey", { key: "a2V5" }),
      recordMore: method("recordMore", { ok: true, liveTranscript: [], runs: [] }),
      finishWithoutDevice: method("finishWithoutDevice", { ok: true }),
    },
  };
  return { client, calls };
}

let standIn: StandIn;
let driver: DriverModule;
let clock = 0;

async function load(answers: Record<string, { json: unknown } | { error: string }> = {}) {
  const shell = await freshShell({
    answers: {
      recording_status: { json: null },
      upload_waiting: { json: [] },
      device_id: { json: DEVICE },
      ...answers,
    },
  });
  standIn = shell.standIn;
  driver = await import("../../src/main/recording/driver");
  driver.resetDriver();
  clock = 0;
  driver.configureDriver({ clock: () => clock, sendWaiting: vi.fn(), client: null, live: null });
  await driver.ensureRecorderListening();
}

beforeEach(() => load());
afterEach(() => {
  leaveShell();
  delete (globalThis as Record<string, unknown>).localStorage;
});

describe("listening", () => {
  it("a level notifies only when the whole second changes", async () => {
    standIn.emit("recorder:started", started());
    standIn.emit("recorder:level", { elapsedMs: 1_000, mic: 0.1, system: null });
    const listener = vi.fn();
    driver.subscribeRecording(listener);
    standIn.emit("recorder:level", { elapsedMs: 1_999, mic: 0.1, system: null });
    expect(listener).not.toHaveBeenCalled();
    expect(driver.recordingState().elapsedMs).toBe(1_999);
    standIn.emit("recorder:level", { elapsedMs: 2_000, mic: 0.1, system: null });
    expect(listener).toHaveBeenCalledTimes(1);
    expect(driver.recordingSeconds()).toBe(2);
  });

  it("the voice level goes stale after 400 ms and reads 0 while paused", async () => {
    standIn.emit("recorder:started", started());
    standIn.emit("recorder:level", { elapsedMs: 100, mic: 1, system: null });
    clock = 400;
    expect(driver.voiceLevel()).toBe(1);
    clock = 401;
    expect(driver.voiceLevel()).toBe(0);
    clock = 500;
    standIn.emit("recorder:level", { elapsedMs: 200, mic: 1, system: null });
    standIn.emit("recorder:paused", true);
    expect(driver.voiceLevel()).toBe(0);
    standIn.emit("recorder:level", { elapsedMs: 300, mic: 1, system: null });
    expect(driver.voiceLevel()).toBe(0);
  });

  it.each([
    [null, 0.5],
    [0.8, 0.8],
  ])("the meter takes the larger side (system %s)", async (system, peak) => {
    const { levelToMeter } = await import("../../src/recorder/recorder");
    standIn.emit("recorder:started", started());
    standIn.emit("recorder:level", { elapsedMs: 100, mic: 0.5, system });
    expect(driver.voiceLevel()).toBeCloseTo(levelToMeter(peak), 9);
  });

  it("a page loaded during a recording takes it from recording_status", async () => {
    await load({ recording_status: { json: started({ paused: true, startedAtMs: Date.now() - 5_000 }) } });
    expect(driver.recordingState().started?.recordingId).toBe(ID);
    expect(driver.recordingState().paused).toBe(true);
    expect(driver.recordingState().elapsedMs).toBeGreaterThanOrEqual(5_000);
  });

  it("the live summary keeps its object while nothing changes", () => {
    const idle = driver.liveSummary();
    standIn.emit("recorder:started", started());
    const first = driver.liveSummary();
    expect(first).toEqual({ active: true, speakers: 0, empty: null, note: null });
    standIn.emit("recorder:piece", {
      index: 0,
      seq: 0,
      path: "/rec/a/0000.zvr",
      startMs: 0,
      durationMs: 30_000,
      bytes: 10,
    });
    expect(driver.liveSummary()).toBe(first);
    expect(driver.recordingState().pieces).toBe(1);
    standIn.emit("recorder:stopped", stopped());
    expect(driver.liveSummary()).toBe(idle);
  });

  it("4,268 base64 characters of preview audio give 3,200 bytes", () => {
    const pcm = Buffer.alloc(3_200, 7).toString("base64");
    expect(pcm.length).toBe(4_268);
    expect(driver.decodeAudio(pcm)).toEqual(new Uint8Array(3_200).fill(7));
  });
});

describe("start", () => {
  it.each([
    [{ meeting: false }, "mic"],
    [undefined, "mic_and_system"],
    [{ meeting: true }, "mic_and_system"],
  ])("start(%j) sends source %s, no device and no continuation", async (options, source) => {
    standIn.answer("start_recording", { json: started() });
    await driver.start(options);
    expect(standIn.argsOf("start_recording")).toEqual([{ source, device: null, into: null }]);
  });

  it("sends nothing while a recording is known", async () => {
    standIn.emit("recorder:started", started());
    await driver.start();
    expect(standIn.commands()).not.toContain("start_recording");
  });

  it.each([
    [
      "mic_blocked",
      "Windows is blocking the microphone. Turn on “Let desktop apps access your microphone” in the settings that just opened, then start again.",
    ],
    ["Already recording.", "Already recording."],
    ["no input device found", "no input device found"],
  ])("a start refused with %s fails with its text", async (error, text) => {
    standIn.answer("start_recording", { error });
    await expect(driver.start()).rejects.toThrow(text);
    expect(driver.isRecording()).toBe(false);
  });

  it("fills the store from the answer when the event has not come, and writes the chosen workspace", async () => {
    standIn.answer("start_recording", { json: started() });
    await driver.start({ organizationId: null });
    expect(driver.recordingState().started?.recordingId).toBe(ID);
    await settle();
    const marks = standIn.argsOf("upload_mark");
    expect(marks).toHaveLength(1);
    expect(marks[0]).toMatchObject({ dir: "/rec/a", state: { workspaceId: "personal" } });
    expect(driver.takeWorkspaceChoice(ID)).toBeNull();
  });
});

describe("record-more", () => {
  const waiting = [
    {
      dir: "/rec/b",
      recordingId: ID,
      deviceId: DEVICE,
      run: 0,
      source: "mic",
      mime: "audio/ogg",
      startedAtMs: 1,
      durationMs: 1,
      pieces: 2,
      state: null,
    },
  ];

  it("is refused while pieces of it wait, without asking the service", async () => {
    await load({ upload_waiting: { json: waiting } });
    const { client, calls } = fakeClient();
    driver.configureDriver({ client: client as never });
    await expect(driver.start({ into: ID })).rejects.toThrow(
      "Its earlier part is still uploading from here. Try again once it's up.",
    );
    expect(calls).toEqual([]);
    expect(standIn.commands()).not.toContain("start_recording");
  });

  it.each([
    [{ durationMs: 18_000_000 }, "This recording is 5 hours long already, the longest one can be. Start a new one."],
    [{ status: "writing" }, "Wait until its notes are written."],
    [{ status: "recording" }, "Wait until its notes are written."],
  ])("is refused for a recording with %j", async (over, text) => {
    const { client, calls } = fakeClient({ get: recording(over) });
    driver.configureDriver({ client: client as never });
    await expect(driver.start({ into: ID })).rejects.toThrow(text);
    expect(calls).not.toContain("recordMore");
  });

  it("continues after this device's last run and from the furthest point heard", async () => {
    const { client } = fakeClient({
      recordMore: {
        ok: true,
        liveTranscript: [{ s: 60_000, e: 70_000, sp: null, t: "hi" }],
        runs: [
          { deviceId: DEVICE.toUpperCase(), run: 2, pieces: 1, mime: "audio/ogg;codecs=opus", durationMs: 30_000 },
          { deviceId: DEVICE, run: 0, pieces: 1, mime: "audio/ogg;codecs=opus", durationMs: 30_000 },
          {
            deviceId: "0190f2a4-0000-7d8e-9f01-23456789abcd",
            run: 5,
            pieces: 1,
            mime: "audio/ogg;codecs=opus",
            durationMs: 5_000,
          },
        ],
      },
    });
    driver.configureDriver({ client: client as never });
    standIn.answer("start_recording", { json: started({ continued: true, dir: "/rec/c", run: 3, fromMs: 70_000 }) });
    await driver.start({ into: ID, meeting: false });
    expect(standIn.argsOf("start_recording")).toEqual([
      { source: "mic", device: null, into: { recordingId: ID, run: 3, key: "a2V5", fromMs: 70_000, title: "Standup" } },
    ]);
    await settle();
    expect(standIn.argsOf("upload_mark")[0]).toMatchObject({
      dir: "/rec/c",
      state: { fromMs: 70_000, notes: ["first", "second"] },
    });
  });

  it("continues a failed recording, whose own error field is no refusal", async () => {
    const { client } = fakeClient({ get: recording({ status: "failed", error: "transcribe_failed" }) });
    driver.configureDriver({ client: client as never });
    standIn.answer("start_recording", { json: started({ continued: true }) });
    await driver.start({ into: ID });
    expect(standIn.argsOf("start_recording")[0].into).toMatchObject({ recordingId: ID, run: 0, fromMs: 60_000 });
  });

  it("starts run 0 when this device has no run, and names an untitled recording", async () => {
    const { client } = fakeClient({
      get: recording({ title: "" }),
      recordMore: { ok: true, liveTranscript: [], runs: [], fromMs: 1_234 },
    });
    driver.configureDriver({ client: client as never });
    standIn.answer("start_recording", { error: "mic_open_failed" });
    await expect(driver.start({ into: ID })).rejects.toThrow("mic_open_failed");
    expect(standIn.argsOf("start_recording")[0].into).toEqual({
      recordingId: ID,
      run: 0,
      key: "a2V5",
      fromMs: 1_234,
      title: "Untitled recording",
    });
    await settle();
    expect(client.recordings.finishWithoutDevice).toHaveBeenCalledWith({ id: ID });
  });

  it.each([
    [{ error: "not_found" }, "en", "It isn't there any more"],
    [
      { error: "invalid", message: "longer than a recording may be (5 h)" },
      "en",
      "This recording is 5 hours long already, the longest one can be. Start a new one.",
    ],
    [
      { error: "invalid", message: "it can't take more runs" },
      "en",
      "This recording can't take any more. Start a new one.",
    ],
    [
      { error: "invalid", message: "busy" },
      "en",
      "It's being recorded on another device, or its notes are being written. Try again once it's done.",
    ],
    [{ error: "forbidden" }, "en", "You can't record in that workspace any more."],
    [{ error: "limit", message: "Your plan is full" }, "en", "Your plan is full"],
    [{ error: "limit", message: "Your plan is full" }, "de", "The server didn't accept the recording."],
    [{ error: "rate" }, "en", "The server didn't accept the recording."],
  ])("a refusal %j in %s reads as the table says", async (refusal, language, text) => {
    const store = new Map([["quon:app-lang", language]]);
    (globalThis as Record<string, unknown>).localStorage = {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => store.set(k, v),
      removeItem: (k: string) => store.delete(k),
      key: () => null,
      length: 0,
    };
    const { client } = fakeClient({ recordMore: refusal });
    driver.configureDriver({ client: client as never });
    await expect(driver.start({ into: ID })).rejects.toThrow(text);
  });
});

describe("finish", () => {
  it("twice in a row shares one stop", async () => {
    standIn.emit("recorder:started", started());
    standIn.answer("stop_recording", { json: stopped() });
    const first = driver.finish();
    const second = driver.finish();
    expect(second).toBe(first);
    expect(await first).toBe("/app");
    expect(standIn.commands().filter((c) => c === "stop_recording")).toHaveLength(1);
  });

  it("without a recording answers /app and sends nothing", async () => {
    expect(await driver.finish()).toBe("/app");
    expect(standIn.commands()).not.toContain("stop_recording");
  });

  it.each([
    [false, false, "/app"],
    [true, false, `/app/recordings/${ID}`],
    [false, true, `/app/recordings/${ID}`],
  ])("continued %s, registered %s: goes to %s and kicks a pass", async (continued, registered, route) => {
    const sendWaiting = vi.fn();
    const live = {
      begin: vi.fn(),
      end: vi.fn(async () => {}),
      registered: () => registered,
      summary: () => ({ speakers: 0, empty: null, note: null }),
      pieceMade: vi.fn(),
      addNote: () => false,
    };
    driver.configureDriver({ sendWaiting, live, client: fakeClient().client as never });
    standIn.emit("recorder:started", started({ continued }));
    standIn.answer("stop_recording", { json: stopped() });
    expect(await driver.finish()).toBe(route);
    expect(live.end).toHaveBeenCalledWith(true);
    expect(sendWaiting).toHaveBeenCalledTimes(1);
  });

  it("a stop the page made tells the stop listeners so; a failed stop leaves the store", async () => {
    const heard = vi.fn();
    driver.onRecordingStopped(heard);
    standIn.emit("recorder:started", started());
    standIn.answer("stop_recording", { error: "Not recording." });
    await expect(driver.finish()).rejects.toBe("Not recording.");
    expect(driver.isRecording()).toBe(true);
    expect(driver.isFinishing()).toBe(false);
    standIn.emit("recorder:stopped", stopped());
    expect(heard).toHaveBeenLastCalledWith(expect.objectContaining({ durationMs: 65_000 }), false);
  });
});

describe("live words across recordings", () => {
  it("a recording started while the last one's live words still end gets live words of its own", async () => {
    const NEXT = "0193b3c2-8f00-7000-8000-000000000002";
    const { MarkQueue } = await import("../../src/main/upload/mark-queue");
    const { DesktopLiveWords } = await import("../../src/main/recording/live-words");
    const queue = new MarkQueue({ mark: async () => {} });
    const syncs: string[] = [];
    let answerSync: () => void = () => {};
    const client = {
      me: { prefs: async () => ({ error: "unavailable" }) },
      recordings: {
        sync: vi.fn(async (input: { id: string; base: number; segments: unknown[] }) => {
          syncs.push(input.id);
          // The last sync of the first recording is slow.
          if (input.id === ID) await new Promise<void>((resolve) => (answerSync = resolve));
          return { stored: input.base + input.segments.length };
        }),
      },
    };
    const opened: string[] = [];
    const words = new DesktopLiveWords({
      client: client as never,
      queue,
      host: "wss://speech.test",
      mayLook: () => false,
      session: {
        key: async () => "live-key",
        countTraffic: () => {},
        load: async () => ({
          openRealtime: (options) => {
            opened.push(options.apiKey);
            return { state: "connecting", finish: async () => {}, cancel: () => {} };
          },
        }),
      },
    });
    driver.configureDriver({ client: client as never, live: words, queue });

    standIn.emit("recorder:started", started());
    await vi.waitFor(() => expect(words.session).not.toBeNull());
    words.notes.onWords(ID, { settled: [{ s: 0, e: 900, sp: 100, t: "Last words" }], open: null, pending: "" });
    // The recording ends by itself (the tray, the island, the meeting's end) and the next starts at once.
    standIn.emit("recorder:stopped", stopped());
    await vi.waitFor(() => expect(syncs).toEqual([ID]));
    standIn.emit("recorder:started", startedOf(NEXT, "/rec/b"));
    await settle();
    answerSync();
    await vi.waitFor(() => expect(words.notes.recordingId).toBe(NEXT));
    await vi.waitFor(() => expect(words.session).not.toBeNull());
    expect(driver.liveRecordingId()).toBe(NEXT);
    expect(driver.isRecording()).toBe(true);
    await vi.waitFor(() => expect(opened).toHaveLength(2));
  });
});

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SegmentBuilder, firstSessionNumber, type Token } from "../../src/main/live/segments";
import { connectionConfig, dictionaryTerms, languageHints, speechSettings } from "../../src/main/live/speech-settings";
import {
  KeyRefusal,
  LiveSession,
  type LiveState,
  type Network,
  type SessionDeps,
  type Words,
} from "../../src/main/live/session";
import { openRealtime, type ConnectionState, type RealtimeOptions } from "../../src/main/live/speech-client";
import { SpeechSocket } from "./speech-socket";

const word = (text: string, start: number | null, end: number | null, speaker: string | null = "1"): Token => ({
  text,
  start_ms: start,
  end_ms: end,
  speaker,
  is_final: true,
});

function build(tokens: Token[], offset = 0, session = 1) {
  const builder = new SegmentBuilder(offset, session);
  builder.add(tokens);
  return { closed: builder.takeClosed(), open: builder.openSegment() };
}

describe("the segment builder", () => {
  it("keeps a speaker's words together and opens a segment for the next speaker", () => {
    const { closed, open } = build([word("Hello", 0, 400), word(" world", 450, 900), word(" there", 950, 1200, "2")]);
    expect(closed).toEqual([{ s: 0, e: 900, sp: 100, t: "Hello world" }]);
    expect(open).toEqual({ s: 950, e: 1200, sp: 101, t: "there" });
  });

  it.each([
    [2_001, 2],
    [2_000, 1],
  ])("a word %i ms after the segment's end makes %i segments", (gap, count) => {
    const builder = new SegmentBuilder(0, 1);
    builder.add([word("One", 0, 500), word(" two", 500 + gap, 600 + gap)]);
    builder.close();
    expect(builder.takeClosed()).toHaveLength(count);
  });

  it("closes a segment longer than 45,000 ms at the next word", () => {
    // A word every second: the segment reaches 45,500 ms with the 46th and closes before the next.
    const words = Array.from({ length: 46 }, (_, i) => word(i === 0 ? "w" : " w", i * 1_000, i * 1_000 + 500));
    const { closed, open } = build([...words, word(" next", 46_000, 46_400)]);
    expect(closed).toEqual([{ s: 0, e: 45_500, sp: 100, t: Array(46).fill("w").join(" ") }]);
    expect(open?.t).toBe("next");
  });

  it("continues a token without times at the open segment's end, and starts at the offset without one", () => {
    expect(build([word("Hi", 100, 300), word(" you", null, null)]).open).toEqual({
      s: 100,
      e: 300,
      sp: 100,
      t: "Hi you",
    });
    expect(build([word("Hi", null, null)], 5_000).open).toEqual({ s: 5_000, e: 5_000, sp: 100, t: "Hi" });
  });

  it("closes at <end> and skips <fin> and empty tokens", () => {
    const { closed, open } = build([
      word("Yes", 0, 200),
      word("<end>", null, null),
      word("<fin>", null, null),
      word("", 300, 400),
      word(" no", 500, 600),
    ]);
    expect(closed).toEqual([{ s: 0, e: 200, sp: 100, t: "Yes" }]);
    expect(open).toEqual({ s: 500, e: 600, sp: 100, t: "no" });
  });

  it("maps speakers by session and index, numbers and digits alike, and leaves others unknown", () => {
    expect(build([word("a", 0, 1, "3")], 0, 4).open?.sp).toBe(402);
    expect(build([{ ...word("a", 0, 1), speaker: 2 }]).open?.sp).toBe(101);
    expect(build([word("a", 0, 1, "x")]).open?.sp).toBeNull();
    expect(build([word("a", 0, 1, null), word("b", 2, 3, "2")]).open?.sp).toBe(101);
  });

  it("starts the first session after the earlier ones, not counting speakers of 10,000 and up", () => {
    const seg = (sp: number | null) => ({ s: 0, e: 1, sp, t: "x" });
    expect(firstSessionNumber([seg(100), seg(101), seg(205), seg(12_000), seg(null)])).toBe(3);
    expect(firstSessionNumber([])).toBe(1);
  });
});

describe("the speech settings", () => {
  it("reduces languages to base codes without auto, empties and repeats", () => {
    expect(languageHints(["en-GB", "auto", "", "EN", "fa-IR", "de"])).toEqual(["en", "fa", "de"]);
    expect(speechSettings({ spokenLanguages: ["auto"], dictionary: [] })).toEqual({
      enable_speaker_diarization: true,
      context: { general: [{ key: "domain", value: "Meeting or call" }] },
    });
  });

  it("sends the first 500 of 1,000 dictionary entries of 10 characters", () => {
    const dictionary = Array.from({ length: 1_000 }, (_, i) => `term${String(i).padStart(6, "0")}`);
    expect(dictionaryTerms(dictionary)).toEqual(dictionary.slice(0, 500));
    expect(speechSettings({ spokenLanguages: [], dictionary }).context.terms).toHaveLength(500);
  });

  it("puts the first message's keys in order", () => {
    const config = connectionConfig(speechSettings({ spokenLanguages: ["en"], dictionary: ["Quon"] }), {
      audio_format: "pcm_s16le",
      sample_rate: 16_000,
      num_channels: 1,
    });
    expect(Object.keys(config)).toEqual([
      "model",
      "language_hints",
      "enable_speaker_diarization",
      "context",
      "enable_endpoint_detection",
      "audio_format",
      "sample_rate",
      "num_channels",
    ]);
    expect(config).toMatchObject({
      model: "stt-rt-v5",
      enable_endpoint_detection: false,
      context: { terms: ["Quon"] },
    });
  });
});

// A speech client whose connections the test drives.
class FakeConnection {
  state: ConnectionState = "connecting";
  finished = false;
  canceled = false;
  finishAnswer: (() => void) | null = null;
  constructor(readonly options: RealtimeOptions) {}
  connect() {
    this.state = "recording";
    this.options.onState("recording");
  }
  drop() {
    this.state = "stopped";
    this.options.onState("stopped");
  }
  finish() {
    this.finished = true;
    return new Promise<void>((resolve) => (this.finishAnswer = resolve));
  }
  cancel() {
    this.canceled = true;
    this.state = "canceled";
    this.options.onState("canceled");
  }
}

function harness(over: Partial<SessionDeps> = {}) {
  const connections: FakeConnection[] = [];
  const states: LiveState[] = [];
  const words: Words[] = [];
  let online = true;
  const network: Network & { goOnline(): void; goOffline(): void } = {
    online: () => online,
    listen: (on, off) => {
      network.goOnline = () => {
        online = true;
        on();
      };
      network.goOffline = () => {
        online = false;
        off();
      };
      return () => {};
    },
    goOnline: () => {},
    goOffline: () => {},
  };
  const key = vi.fn(async () => "live-key");
  const session = new LiveSession({
    source: () => ({
      format: { audio_format: "pcm_s16le", sample_rate: 16_000, num_channels: 1 },
      start() {},
      stop() {},
    }),
    clock: () => 10_000,
    firstSession: 1,
    key,
    settings: speechSettings(null),
    words: (w) => words.push(w),
    state: (s) => states.push(s),
    load: async () => ({
      openRealtime: (options: RealtimeOptions) => {
        const connection = new FakeConnection(options);
        connections.push(connection);
        return connection;
      },
    }),
    host: "wss://speech.test",
    network,
    ...over,
  });
  return { session, connections, states, words, key, network };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("the live session", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits 3, 10, 30 and then 60 seconds between failed connections, and a success resets the ladder", async () => {
    const { session, connections, states } = harness();
    session.start();
    await flush();
    const waits: number[] = [];
    for (let i = 0; i < 5; i++) {
      connections.at(-1)!.drop();
      const count = connections.length;
      let waited = 0;
      while (connections.length === count) {
        await vi.advanceTimersByTimeAsync(1_000);
        waited += 1_000;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([3_000, 10_000, 30_000, 60_000, 60_000]);
    connections.at(-1)!.connect();
    expect(states.at(-1)).toBe("live");
    connections.at(-1)!.drop();
    expect(states.at(-1)).toBe("connecting");
    await vi.advanceTimersByTimeAsync(2_999);
    expect(connections).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(1);
    expect(connections).toHaveLength(7);
  });

  it("stops trying after a key refusal", async () => {
    const refusals: unknown[] = [];
    const { session, connections, states, key } = harness({ refused: (r) => refusals.push(r) });
    key.mockRejectedValueOnce(new KeyRefusal({ error: "rate" }));
    session.start();
    await flush();
    expect(states.at(-1)).toBe("unavailable");
    expect(refusals).toEqual([{ error: "rate" }]);
    await vi.advanceTimersByTimeAsync(600_000);
    session.resume();
    await flush();
    expect(connections).toHaveLength(0);
    expect(key).toHaveBeenCalledTimes(1);
  });

  it("tries again when the socket can't be opened with the key", async () => {
    let opens = 0;
    const { session, states } = harness({
      load: async () => ({
        openRealtime: () => {
          opens++;
          throw new SyntaxError("The subprotocol is invalid.");
        },
      }),
    });
    session.start();
    await flush();
    expect([opens, states.at(-1)]).toEqual([1, "connecting"]);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(opens).toBe(2);
  });

  it("tries again after a key request that failed on the network", async () => {
    const { session, connections, key } = harness();
    key.mockRejectedValueOnce(new TypeError("Failed to fetch"));
    session.start();
    await flush();
    expect(connections).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(connections).toHaveLength(1);
  });

  it("gives tokens to the builder and the pending text apart; old connections are ignored", async () => {
    const { session, connections, words } = harness();
    session.start();
    await flush();
    const first = connections[0];
    first.connect();
    first.options.onResult([
      word("Hello", 0, 400),
      { text: " wor", is_final: false },
      { text: "<fin>", is_final: false },
    ]);
    expect(words.at(-1)).toEqual({ settled: [], open: { s: 10_000, e: 10_400, sp: 100, t: "Hello" }, pending: " wor" });
    first.drop();
    expect(words.at(-1)).toEqual({ settled: [{ s: 10_000, e: 10_400, sp: 100, t: "Hello" }], open: null, pending: "" });
    const count = words.length;
    first.options.onResult([word("late", 0, 1)]);
    expect(words).toHaveLength(count);
    await vi.advanceTimersByTimeAsync(3_000);
    connections[1].connect();
    connections[1].options.onResult([word("Hi", 0, 100, "1")]);
    expect(words.at(-1)!.open?.sp).toBe(200);
  });

  it("finalizes on pause, reports off, and connects again on resume", async () => {
    const { session, connections, states } = harness();
    session.start();
    await flush();
    connections[0].connect();
    const paused = session.pause();
    expect(connections[0].finished).toBe(true);
    connections[0].finishAnswer!();
    await paused;
    expect(states.at(-1)).toBe("off");
    session.resume();
    await flush();
    expect(connections).toHaveLength(2);
  });

  it("delivers the open segment when the finish doesn't answer in 4,000 ms", async () => {
    const { session, connections, words, states } = harness();
    session.start();
    await flush();
    connections[0].connect();
    connections[0].options.onResult([word("Last", 0, 300)]);
    let done = false;
    void session.stop(true).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(3_999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
    expect(connections[0].canceled).toBe(true);
    expect(words.at(-1)).toEqual({ settled: [{ s: 10_000, e: 10_300, sp: 100, t: "Last" }], open: null, pending: "" });
    expect(states.at(-1)).toBe("off");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(connections).toHaveLength(1);
  });

  it("reports offline, waits, and connects at once when the machine is back online", async () => {
    const { session, connections, states, network } = harness();
    session.start();
    await flush();
    connections[0].connect();
    network.goOffline();
    expect(states.at(-1)).toBe("offline");
    expect(connections[0].canceled).toBe(true);
    network.goOnline();
    await flush();
    expect(connections).toHaveLength(2);
  });

  it("retries on the ladder when the service finishes a connection by itself", async () => {
    SpeechSocket.opened.length = 0;
    const { session, states } = harness({
      load: async () => ({
        openRealtime: (options: RealtimeOptions) =>
          openRealtime({ ...options, WebSocket: SpeechSocket as unknown as typeof WebSocket }),
      }),
    });
    session.start();
    await flush();
    SpeechSocket.opened[0].accept();
    expect(states.at(-1)).toBe("live");
    // The live key's time is up: the service says it finished, unasked, and closes.
    SpeechSocket.opened[0].answer({ tokens: [], finished: true });
    SpeechSocket.opened[0].hangUp();
    await flush();
    expect(states.at(-1)).toBe("connecting");
    await vi.advanceTimersByTimeAsync(3_000);
    expect(SpeechSocket.opened).toHaveLength(2);
    SpeechSocket.opened[1].hangUp();
    await flush();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(SpeechSocket.opened).toHaveLength(3);
  });

  it("ends a connection it asked to finish without a retry", async () => {
    SpeechSocket.opened.length = 0;
    const { session, states } = harness({
      load: async () => ({
        openRealtime: (options: RealtimeOptions) =>
          openRealtime({ ...options, WebSocket: SpeechSocket as unknown as typeof WebSocket }),
      }),
    });
    session.start();
    await flush();
    SpeechSocket.opened[0].accept();
    const stopped = session.stop(true);
    expect(SpeechSocket.opened[0].sent.at(-1)).toBe("");
    SpeechSocket.opened[0].answer({ tokens: [], finished: true });
    await stopped;
    expect(states.at(-1)).toBe("off");
    await vi.advanceTimersByTimeAsync(120_000);
    expect(SpeechSocket.opened).toHaveLength(1);
  });
});

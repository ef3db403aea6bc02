import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Dictation, joinDictated, type DictationDeps } from "../../src/main/live/dictation";
import { openRealtime, type ConnectionState, type RealtimeOptions } from "../../src/main/live/speech-client";
import { SpeechSocket } from "./speech-socket";
import type { ServiceClient } from "../../src/main/api/schemas";

class FakeConnection {
  state: ConnectionState = "connecting";
  finishAnswer: (() => void) | null = null;
  canceled = false;
  constructor(readonly options: RealtimeOptions) {}
  connect() {
    this.state = "recording";
    this.options.onState("recording");
  }
  finish() {
    return new Promise<void>((resolve) => (this.finishAnswer = resolve));
  }
  cancel() {
    this.canceled = true;
  }
}

function harness(
  keyAnswer: () => unknown = () => ({ id: "d1", key: "dk1", expiresAt: new Date(), maxSeconds: 300 }),
  over: Partial<DictationDeps> = {},
) {
  const used: unknown[] = [];
  const connections: FakeConnection[] = [];
  const client = {
    me: {
      dictationKey: async () => keyAnswer(),
      dictationUsed: async (input: unknown) => {
        used.push(input);
        return { ok: true };
      },
    },
  } as unknown as ServiceClient;
  let now = 1_000;
  const finals: string[] = [];
  const dictation = new Dictation(
    {
      client,
      host: "wss://speech.test",
      load: async () => ({
        openRealtime: (options: RealtimeOptions) => {
          const connection = new FakeConnection(options);
          connections.push(connection);
          return connection;
        },
      }),
      microphone: () => ({
        format: { audio_format: "pcm_s16le", sample_rate: 16_000, num_channels: 1 },
        start() {},
        stop() {},
      }),
      recording: () => false,
      now: () => now,
      ...over,
    },
    (text) => finals.push(text),
  );
  return { dictation, connections, used, finals, advance: (ms: number) => (now += ms) };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("dictation", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [() => Promise.reject(new TypeError("Failed to fetch")), "Couldn't connect. Check the connection and try again."],
    [() => ({ error: "rate" }), "That's a lot of dictating this hour. Try again in a while."],
    [() => ({ error: "unavailable" }), "Dictation isn't connected yet."],
  ])("shows the key refusal's text", async (answer, text) => {
    const { dictation, connections } = harness(answer);
    await dictation.start();
    expect(dictation.message).toBe(text);
    expect(dictation.state).toBe("idle");
    expect(connections).toHaveLength(0);
  });

  it("is off while a recording has the microphone", async () => {
    const { dictation, connections } = harness(undefined, { recording: () => true });
    await dictation.start();
    expect(dictation.message).toBe("Dictation is off while a recording has the microphone.");
    expect(connections).toHaveLength(0);
  });

  it("sends the dictation's configuration, keeps final words and shows the tail", async () => {
    const { dictation, connections } = harness();
    await dictation.start();
    const connection = connections[0];
    expect(connection.options.config).toEqual({
      model: "stt-rt-v5",
      enable_speaker_diarization: false,
      audio_format: "pcm_s16le",
      sample_rate: 16_000,
      num_channels: 1,
    });
    expect(connection.options.apiKey).toBe("dk1");
    connection.connect();
    expect(dictation.state).toBe("listening");
    connection.options.onResult([
      { text: "Hello", is_final: true },
      { text: "<end>", is_final: true },
      { text: " wor", is_final: false },
      { text: "<fin>", is_final: false },
    ]);
    expect([dictation.text, dictation.tail]).toEqual(["Hello", " wor"]);
  });

  it("stops after five minutes, reporting the time used", async () => {
    const { dictation, connections, used, finals, advance } = harness();
    await dictation.start();
    connections[0].connect();
    connections[0].options.onResult([{ text: "Long", is_final: true }]);
    advance(300_000.4);
    await vi.advanceTimersByTimeAsync(300_000);
    expect(dictation.message).toBe("Dictation stops after five minutes.");
    expect(used).toEqual([{ id: "d1", ms: 300_000 }]);
    expect(finals).toEqual(["Long"]);
    expect(connections[0].canceled).toBe(true);
  });

  it.each([
    ["the user stops", "user", null],
    ["the finish doesn't answer", "late", null],
    ["a refused microphone", "permission", "Allow the microphone for this page to dictate."],
    ["a dropped connection", "error", "Dictation stopped: the connection dropped."],
    ["the connection stopping by itself", "stopped", "Dictation stopped."],
  ] as const)("ends once when %s", async (_, how, message) => {
    const { dictation, connections, used } = harness();
    await dictation.start();
    const connection = connections[0];
    connection.connect();
    if (how === "user") {
      const stopping = dictation.stop();
      connection.finishAnswer!();
      await stopping;
    } else if (how === "late") {
      const stopping = dictation.stop();
      await vi.advanceTimersByTimeAsync(4_000);
      await stopping;
      expect(connection.canceled).toBe(true);
    } else if (how === "permission")
      connection.options.onError({ code: null, message: "NotAllowedError: Permission denied" });
    else if (how === "error") connection.options.onError({ code: 503, message: "service unavailable" });
    else connection.options.onState("stopped");
    connection.options.onError({ code: null, message: "again" });
    expect(dictation.message).toBe(message);
    expect(dictation.state).toBe("idle");
    expect(used).toHaveLength(1);
  });

  it("stops as soon as it has started when stop came while starting", async () => {
    const { dictation, connections } = harness();
    const starting = dictation.start();
    void dictation.stop();
    await starting;
    connections[0].connect();
    await flush();
    expect(dictation.state).toBe("stopping");
  });

  it.each([
    ["", "hello", "hello"],
    ["Notes:", "  hello", "Notes: hello"],
    ["Notes: ", "hello", "Notes: hello"],
    ["Notes", "", "Notes"],
  ])("joins %j and %j", (field, said, joined) => {
    expect(joinDictated(field, said)).toBe(joined);
  });

  it('ends with "Dictation stopped." and reports the time used when the service finishes by itself', async () => {
    SpeechSocket.opened.length = 0;
    const { dictation, used, finals, advance } = harness(undefined, {
      load: async () => ({
        openRealtime: (options: RealtimeOptions) =>
          openRealtime({ ...options, WebSocket: SpeechSocket as unknown as typeof WebSocket }),
      }),
    });
    await dictation.start();
    SpeechSocket.opened[0].accept();
    expect(dictation.state).toBe("listening");
    SpeechSocket.opened[0].answer({ tokens: [{ text: "Hello", is_final: true }] });
    advance(2_500);
    SpeechSocket.opened[0].answer({ tokens: [], finished: true });
    SpeechSocket.opened[0].hangUp();
    await flush();
    expect(dictation.state).toBe("idle");
    expect(dictation.message).toBe("Dictation stopped.");
    expect(used).toEqual([{ id: "d1", ms: 2_500 }]);
    expect(finals).toEqual(["Hello"]);
  });
});

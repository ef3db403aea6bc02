// Dictation: typing by voice into the page's text fields with the same speech-to-text service, through
// the page's own microphone, for at most five minutes at a time.
import { isRefusal } from "../api/refusal";
import { api, type ServiceClient } from "../api/schemas";
import { MODEL, type AudioFormat } from "./speech-settings";
import { isSpecial } from "./segments";
import { realTimers, type SpeechModule, type Timers } from "./session";
import type { AudioSource, RealtimeConnection, SpeechError } from "./speech-client";
import { DICTATION_TEXTS } from "./live-texts";
import { ignoring } from "../../shell/ignored";

export const DICTATION_LIMIT_MS = 300_000;
export const DICTATION_FINISH_WAIT_MS = 4_000;

export type DictationState = "idle" | "starting" | "listening" | "stopping";
export interface DictationDeps {
  client: ServiceClient;
  host: string;
  load: () => Promise<SpeechModule>;
  microphone: () => AudioSource & { format: AudioFormat };
  /** Whether a recording has the microphone. */
  recording: () => boolean;
  now?: () => number;
  timers?: Timers;
  countTraffic?: () => void;
}

/** The field's text with the dictated text after it, one space between unless the field ends in white space. */
export function joinDictated(field: string, dictated: string): string {
  const said = dictated.replace(/^\s+/, "");
  if (said === "") return field;
  return field === "" || /\s$/.test(field) ? field + said : `${field} ${said}`;
}

/** A failure that names a refused permission: the microphone was not allowed. */
const refusedPermission = (message: string) => /NotAllowedError|Permission|denied/i.test(message);

export class Dictation {
  state: DictationState = "idle";
  /** The final words dictated so far, and the tentative tail. */
  text = "";
  tail = "";
  message: string | null = null;
  private connection: RealtimeConnection | null = null;
  private id: string | null = null;
  private startedAt = 0;
  private limitTimer: unknown = null;
  private stopAsked = false;
  private ended = true;
  private readonly listeners = new Set<() => void>();
  private readonly timers: Timers;
  private readonly now: () => number;

  constructor(
    private readonly deps: DictationDeps,
    /** Given the final text when a dictation ends. */
    private readonly done: (text: string) => void = () => {},
  ) {
    this.timers = deps.timers ?? realTimers;
    this.now = deps.now ?? (() => performance.now());
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }

  private fail(message: string): void {
    this.state = "idle";
    this.message = message;
    this.changed();
  }

  async start(): Promise<void> {
    if (this.deps.recording()) {
      this.message = DICTATION_TEXTS.recording;
      this.changed();
      return;
    }
    if (this.state !== "idle") return;
    this.state = "starting";
    this.text = "";
    this.tail = "";
    this.message = null;
    this.stopAsked = false;
    this.changed();
    let answer: unknown;
    try {
      answer = await this.deps.client.me.dictationKey();
    } catch {
      return this.fail(DICTATION_TEXTS.cantConnect);
    }
    if (isRefusal(answer))
      return this.fail(answer.error === "rate" ? DICTATION_TEXTS.rate : DICTATION_TEXTS.notConnected);
    const parsed = api.me.dictationKey.answer.safeParse(answer);
    if (!parsed.success) return this.fail(DICTATION_TEXTS.failedStart);
    let speech: SpeechModule;
    try {
      this.deps.countTraffic?.();
      speech = await this.deps.load();
    } catch (reason) {
      return this.fail(reason instanceof Error && reason.message ? reason.message : DICTATION_TEXTS.failedStart);
    }
    const source = this.deps.microphone();
    this.id = parsed.data.id;
    this.startedAt = this.now();
    this.ended = false;
    let connection: RealtimeConnection;
    try {
      connection = this.open(speech, parsed.data.key, source);
    } catch {
      this.ended = true;
      return this.fail(DICTATION_TEXTS.failedStart);
    }
    this.connection = connection;
    this.limitTimer = this.timers.set(() => this.end(DICTATION_TEXTS.limit), DICTATION_LIMIT_MS);
  }

  private open(speech: SpeechModule, key: string, source: AudioSource & { format: AudioFormat }): RealtimeConnection {
    const connection: RealtimeConnection = speech.openRealtime({
      host: this.deps.host,
      apiKey: key,
      config: {
        model: MODEL,
        enable_speaker_diarization: false,
        audio_format: source.format.audio_format,
        sample_rate: source.format.sample_rate,
        num_channels: source.format.num_channels,
      },
      source,
      onResult: (tokens) => {
        if (this.connection !== connection || this.ended) return;
        for (const token of tokens) if (token.is_final && !isSpecial(token.text)) this.text += token.text;
        this.tail = tokens
          .filter((token) => !token.is_final && !isSpecial(token.text))
          .map((token) => token.text)
          .join("");
        this.changed();
      },
      onError: (error: SpeechError) => {
        if (this.connection !== connection || this.ended) return;
        this.end(refusedPermission(error.message) ? DICTATION_TEXTS.allowMicrophone : DICTATION_TEXTS.dropped);
      },
      onState: (state) => {
        if (this.connection !== connection || this.ended) return;
        if (state === "recording") {
          this.state = "listening";
          this.changed();
          if (this.stopAsked) void this.stop();
        } else if ((state === "stopped" || state === "canceled") && this.state !== "stopping") {
          this.end(DICTATION_TEXTS.stopped);
        }
      },
    });
    return connection;
  }

  /** The user stops: the service is asked for its last words, at most 4,000 ms. */
  async stop(): Promise<void> {
    if (this.state === "starting") {
      this.stopAsked = true;
      return;
    }
    const connection = this.connection;
    if (this.state !== "listening" || !connection) return;
    this.state = "stopping";
    this.changed();
    let timer: unknown = null;
    await Promise.race([
      connection.finish(),
      new Promise<void>((resolve) => (timer = this.timers.set(resolve, DICTATION_FINISH_WAIT_MS))),
    ]);
    this.timers.clear(timer);
    this.end(null);
  }

  /** The one end of a dictation, whatever came first. */
  private end(message: string | null): void {
    if (this.ended) return;
    this.ended = true;
    if (this.limitTimer !== null) this.timers.clear(this.limitTimer);
    this.limitTimer = null;
    this.connection?.cancel();
    this.connection = null;
    const id = this.id;
    const ms = Math.max(0, Math.round(this.now() - this.startedAt));
    if (id) this.deps.client.me.dictationUsed({ id, ms }).catch(ignoring("dictation use"));
    this.tail = "";
    this.message = message;
    this.state = "idle";
    const text = this.text;
    this.changed();
    this.done(text);
  }
}

/** The page's own microphone as 16 kHz mono 16-bit audio, captured in the page without a separate module. */
export class MicrophoneSource {
  readonly format = { audio_format: "pcm_s16le", sample_rate: 16_000, num_channels: 1 } as const;
  private stream: MediaStream | null = null;
  private context: AudioContext | null = null;
  private stopped = false;

  async start(handlers: { onData: (bytes: Uint8Array) => void }): Promise<void> {
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
    });
    if (this.stopped) {
      for (const track of stream.getTracks()) track.stop();
      return;
    }
    this.stream = stream;
    const context = new AudioContext({ sampleRate: this.format.sample_rate });
    this.context = context;
    const input = context.createMediaStreamSource(stream);
    const processor = context.createScriptProcessor(4096, 1, 1);
    processor.onaudioprocess = (event) => {
      const samples = event.inputBuffer.getChannelData(0);
      const bytes = new Uint8Array(samples.length * 2);
      const view = new DataView(bytes.buffer);
      for (let i = 0; i < samples.length; i++)
        view.setInt16(i * 2, Math.round(Math.max(-1, Math.min(1, samples[i])) * 32_767), true);
      handlers.onData(bytes);
    };
    input.connect(processor);
    processor.connect(context.destination);
  }

  stop(): void {
    this.stopped = true;
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    this.stream = null;
    void this.context?.close().catch(ignoring("audio context close"));
    this.context = null;
  }
}

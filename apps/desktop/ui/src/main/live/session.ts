// The live transcription session of one recording: connects to the speech-to-text service with a key
// from the key source, feeds the recorder's audio, turns the answers into segments, retries on a ladder
// after failures, and pauses, resumes and stops with the recording. Nothing here may disturb the
// recording itself: every failure ends in a retry or, after a refusal, in no live words.
import type { Refusal } from "../api/refusal";
import type { Segment } from "../api/schemas";
import { SegmentBuilder, isSpecial, type Token } from "./segments";
import { connectionConfig, type AudioFormat, type SpeechSettings } from "./speech-settings";
import type { AudioSource, RealtimeConnection, RealtimeOptions, SpeechError } from "./speech-client";

export const RETRY_LADDER_MS = [3_000, 10_000, 30_000, 60_000] as const;
export const FINISH_WAIT_MS = 4_000;

export type LiveState = "off" | "connecting" | "live" | "offline" | "unavailable";

/** The maker's service declined the recording, its registration or its live key: no more tries. */
export class KeyRefusal extends Error {
  constructor(readonly refusal: Refusal) {
    super(`refused: ${refusal.error}`);
    this.name = "KeyRefusal";
  }
}

export interface Words {
  settled: Segment[];
  open: Segment | null;
  pending: string;
}

export interface Timers {
  set: (run: () => void, ms: number) => unknown;
  clear: (timer: unknown) => void;
}

export const realTimers: Timers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

export interface Network {
  online: () => boolean;
  /** Listens to the browser's online and offline events; answers the function that stops listening. */
  listen: (online: () => void, offline: () => void) => () => void;
}

export const browserNetwork: Network = {
  online: () => typeof navigator === "undefined" || navigator.onLine !== false,
  listen: (online, offline) => {
    if (typeof window === "undefined") return () => {};
    window.addEventListener("online", online);
    window.addEventListener("offline", offline);
    return () => {
      window.removeEventListener("online", online);
      window.removeEventListener("offline", offline);
    };
  },
};

export interface SpeechModule {
  openRealtime: (options: RealtimeOptions) => RealtimeConnection;
}

export interface SessionDeps {
  /** A new audio source for each connection. */
  source: () => AudioSource & { format: AudioFormat };
  /** The recording's position in ms. */
  clock: () => number;
  firstSession: number;
  /** The key of one connection; fails with a `KeyRefusal` when the service declines. */
  key: () => Promise<string>;
  settings: SpeechSettings;
  words: (words: Words) => void;
  state: (state: LiveState) => void;
  /** Told the refusal that ended the live words. */
  refused?: (refusal: Refusal) => void;
  load: () => Promise<SpeechModule>;
  host: string;
  timers?: Timers;
  network?: Network;
  /** Makes sure the speech traffic is counted. */
  countTraffic?: () => void;
}

interface Connection {
  builder: SegmentBuilder;
  client: RealtimeConnection | null;
  closing: boolean;
  settled: boolean;
  ending: Promise<void> | null;
}

export class LiveSession {
  private stopped = false;
  private resting = false;
  private refused = false;
  private retries = 0;
  private retryTimer: unknown = null;
  private current: Connection | null = null;
  private session: number;
  private readonly timers: Timers;
  private readonly network: Network;
  private unlisten: (() => void) | null = null;

  constructor(private readonly deps: SessionDeps) {
    this.session = deps.firstSession - 1;
    this.timers = deps.timers ?? realTimers;
    this.network = deps.network ?? browserNetwork;
    this.unlisten = this.network.listen(
      () => this.onOnline(),
      () => this.onOffline(),
    );
  }

  /** Connects unless stopped, refused, resting or already connected. */
  start(): void {
    void this.connect();
  }

  private async connect(): Promise<void> {
    if (this.stopped || this.refused || this.resting || this.current) return;
    if (!this.network.online()) {
      this.deps.state("offline");
      return;
    }
    this.session++;
    const conn: Connection = {
      builder: new SegmentBuilder(this.deps.clock(), this.session),
      client: null,
      closing: false,
      settled: false,
      ending: null,
    };
    this.current = conn;
    this.deps.state("connecting");
    this.deps.countTraffic?.();
    let speech: SpeechModule;
    try {
      speech = await this.deps.load();
    } catch (reason) {
      console.warn("[live] the speech client didn't load", reason);
      if (this.current === conn) {
        this.current = null;
        this.retry();
      }
      return;
    }
    if (this.current !== conn || this.stopped || this.resting) return;
    let key: string;
    try {
      key = await this.deps.key();
    } catch (reason) {
      if (this.current === conn && !conn.closing) this.fail(conn, reason);
      return;
    }
    if (this.current !== conn || conn.closing || this.stopped || this.resting) return;
    const source = this.deps.source();
    try {
      conn.client = this.open(speech, conn, key, source);
    } catch (reason) {
      // A key the socket refuses to carry, for one: the next connection asks for another.
      if (this.current === conn) this.fail(conn, reason);
    }
  }

  private open(
    speech: SpeechModule,
    conn: Connection,
    key: string,
    source: AudioSource & { format: AudioFormat },
  ): RealtimeConnection {
    return speech.openRealtime({
      host: this.deps.host,
      apiKey: key,
      config: connectionConfig(this.deps.settings, source.format),
      source,
      onResult: (tokens) => {
        if (this.current === conn) this.onResult(conn, tokens);
      },
      onError: (error: SpeechError) => {
        if (this.current !== conn || conn.closing) return;
        console.warn(`[live] the speech service failed: ${error.code ?? ""} ${error.message}`);
        this.fail(conn, error);
      },
      onState: (state) => {
        if (this.current !== conn) return;
        if (state === "recording") {
          this.retries = 0;
          this.deps.state("live");
        } else if ((state === "stopped" || state === "canceled") && !conn.closing && !this.stopped && !this.resting) {
          this.fail(conn, new Error(`the connection ${state}`));
        }
      },
    });
  }

  private onResult(conn: Connection, tokens: Token[]): void {
    conn.builder.add(tokens.filter((token) => token.is_final));
    const pending = tokens
      .filter((token) => !token.is_final && !isSpecial(token.text))
      .map((token) => token.text)
      .join("");
    this.deps.words({ settled: conn.builder.takeClosed(), open: conn.builder.openSegment(), pending });
  }

  /** The connection is no longer current; its open segment is delivered as closed. */
  private settle(conn: Connection): void {
    if (this.current === conn) this.current = null;
    if (conn.settled) return;
    conn.settled = true;
    conn.builder.close();
    this.deps.words({ settled: conn.builder.takeClosed(), open: null, pending: "" });
  }

  private fail(conn: Connection, reason: unknown): void {
    this.settle(conn);
    conn.client?.cancel();
    if (reason instanceof KeyRefusal) {
      this.refused = true;
      this.deps.refused?.(reason.refusal);
      this.deps.state("unavailable");
      return;
    }
    this.retry();
  }

  private retry(): void {
    if (this.stopped || this.resting || this.refused) return;
    this.deps.state(this.network.online() ? "connecting" : "offline");
    const delay = RETRY_LADDER_MS[Math.min(this.retries, RETRY_LADDER_MS.length - 1)];
    this.retries++;
    this.clearRetry();
    this.retryTimer = this.timers.set(() => {
      this.retryTimer = null;
      this.start();
    }, delay);
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) this.timers.clear(this.retryTimer);
    this.retryTimer = null;
  }

  private onOnline(): void {
    if (this.current || this.stopped || this.refused || this.resting) return;
    this.clearRetry();
    this.retries = 0;
    this.start();
  }

  private onOffline(): void {
    if (this.stopped || this.refused || this.resting) return;
    // The socket may take long to notice; its words cannot arrive anyway.
    if (this.current) this.fail(this.current, new Error("offline"));
    else this.deps.state("offline");
  }

  /** Ends a connection, asking for its last words first when `finalize`; a second call joins the first. */
  private end(conn: Connection | null, finalize: boolean): Promise<void> {
    if (!conn) return Promise.resolve();
    if (conn.ending) return conn.ending;
    conn.closing = true;
    conn.ending = (async () => {
      const client = conn.client;
      if (finalize && client && client.state === "recording") {
        let timer: unknown = null;
        const late = new Promise<boolean>((resolve) => (timer = this.timers.set(() => resolve(true), FINISH_WAIT_MS)));
        const timedOut = await Promise.race([client.finish().then(() => false), late]);
        this.timers.clear(timer);
        if (timedOut) client.cancel();
      } else {
        client?.cancel();
      }
      this.settle(conn);
    })();
    return conn.ending;
  }

  async pause(): Promise<void> {
    this.resting = true;
    this.clearRetry();
    await this.end(this.current, true);
    if (this.stopped) return;
    if (!this.resting) this.start();
    else if (!this.refused) this.deps.state("off");
  }

  resume(): void {
    if (this.stopped) return;
    this.resting = false;
    this.retries = 0;
    this.start();
  }

  async stop(finalize: boolean): Promise<void> {
    this.stopped = true;
    this.unlisten?.();
    this.unlisten = null;
    this.clearRetry();
    await this.end(this.current, finalize);
    if (!this.refused) this.deps.state("off");
  }
}

// Our client of the real-time speech-to-text service, loaded on demand: one WebSocket per connection at
// "/transcribe-websocket" of the speech host, the key in the subprotocol pair, the configuration as the
// first text message, the audio as binary messages, and an empty text message to ask for the last words.
// It never reconnects by itself; the session decides what happens after a failure.
import type { Token } from "./segments";
import { logIgnored } from "../../shell/ignored";

export const TRANSCRIBE_PATH = "/transcribe-websocket";
export const KEY_PROTOCOL = "soniox-api-key";

export type ConnectionState = "connecting" | "recording" | "finishing" | "finished" | "stopped" | "canceled" | "failed";

export interface AudioHandlers {
  onData: (bytes: Uint8Array) => void;
}

export interface AudioSource {
  start(handlers: AudioHandlers): void | Promise<void>;
  stop(): void;
}

export interface SpeechError {
  code: number | null;
  message: string;
}

export interface RealtimeOptions {
  /** The speech host's address, "wss://…" without a path. */
  host: string;
  apiKey: string;
  /** The first message, sent as it is. */
  config: Record<string, unknown>;
  source: AudioSource;
  onResult: (tokens: Token[]) => void;
  onError: (error: SpeechError) => void;
  onState: (state: ConnectionState) => void;
  WebSocket?: typeof WebSocket;
}

export interface RealtimeConnection {
  readonly state: ConnectionState;
  /** Asks for the last words; resolves when the service says it finished or the connection ends. */
  finish(): Promise<void>;
  /** Ends the connection at once. */
  cancel(): void;
}

const ended = (state: ConnectionState) =>
  state === "finished" || state === "stopped" || state === "canceled" || state === "failed";

function readTokens(value: unknown): Token[] {
  if (!Array.isArray(value)) return [];
  const tokens: Token[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const raw = item as Record<string, unknown>;
    if (typeof raw.text !== "string") continue;
    tokens.push({
      text: raw.text,
      start_ms: typeof raw.start_ms === "number" ? raw.start_ms : null,
      end_ms: typeof raw.end_ms === "number" ? raw.end_ms : null,
      speaker: typeof raw.speaker === "string" || typeof raw.speaker === "number" ? raw.speaker : null,
      is_final: raw.is_final === true,
    });
  }
  return tokens;
}

export function openRealtime(options: RealtimeOptions): RealtimeConnection {
  const Socket = options.WebSocket ?? WebSocket;
  let state: ConnectionState = "connecting";
  let finishing: Promise<void> | null = null;
  let settleFinish: (() => void) | null = null;
  let sourceOn = false;

  const setState = (next: ConnectionState) => {
    if (state === next || ended(state)) return;
    state = next;
    if (ended(next)) {
      if (sourceOn) options.source.stop();
      sourceOn = false;
      settleFinish?.();
    }
    options.onState(next);
  };

  const socket = new Socket(options.host.replace(/\/+$/, "") + TRANSCRIBE_PATH, [KEY_PROTOCOL, options.apiKey]);
  socket.binaryType = "arraybuffer";

  socket.addEventListener("open", () => {
    if (state !== "connecting") {
      socket.close();
      return;
    }
    socket.send(JSON.stringify(options.config));
    sourceOn = true;
    void Promise.resolve(
      options.source.start({
        onData: (bytes) => {
          if (state === "recording" && socket.readyState === Socket.OPEN) socket.send(bytes as Uint8Array<ArrayBuffer>);
        },
      }),
    ).catch((reason) => {
      if (ended(state)) return;
      options.onError({
        code: null,
        message: reason instanceof Error ? `${reason.name}: ${reason.message}` : String(reason),
      });
      setState("failed");
      socket.close();
    });
    setState("recording");
  });

  socket.addEventListener("message", (event) => {
    if (ended(state) || typeof event.data !== "string") return;
    let answer: Record<string, unknown>;
    try {
      const value = JSON.parse(event.data);
      if (typeof value !== "object" || value === null) return;
      answer = value;
    } catch (reason) {
      logIgnored("speech message", reason);
      return;
    }
    if (answer.error_code !== undefined || answer.error_message !== undefined) {
      options.onError({
        code: typeof answer.error_code === "number" ? answer.error_code : null,
        message: String(answer.error_message ?? ""),
      });
      setState("failed");
      socket.close();
      return;
    }
    const tokens = readTokens(answer.tokens);
    if (tokens.length > 0) options.onResult(tokens);
    if (answer.finished === true) {
      // Only an asked-for finish is the end the page wanted; one the service sends by itself (the key's
      // time is up, say) is the connection stopping, which the session retries.
      setState(state === "finishing" ? "finished" : "stopped");
      socket.close();
    }
  });

  socket.addEventListener("error", () => {
    if (ended(state)) return;
    options.onError({ code: null, message: "the connection failed" });
    setState("failed");
  });

  socket.addEventListener("close", () => setState("stopped"));

  return {
    get state() {
      return state;
    },
    finish() {
      if (ended(state)) return Promise.resolve();
      if (!finishing) {
        finishing = new Promise<void>((resolve) => (settleFinish = resolve));
        if (sourceOn) options.source.stop();
        sourceOn = false;
        if (socket.readyState === Socket.OPEN) socket.send("");
        state = "finishing";
        options.onState("finishing");
      }
      return finishing;
    },
    cancel() {
      if (ended(state)) return;
      setState("canceled");
      socket.close();
    },
  };
}

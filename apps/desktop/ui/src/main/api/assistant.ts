// The assistant's event stream: one POST per question, answered as server-sent event frames.
import { z } from "zod";
import type { Category } from "../store/meter";
import { ignoring, logIgnored } from "../../shell/ignored";

const momentSchema = z.object({ fromMs: z.number(), toMs: z.number(), who: z.string().nullable(), words: z.string() });

export const assistantEventSchema = z.discriminatedUnion("type", [
  z.object({ type: z.literal("text"), text: z.string() }),
  z.object({ type: z.literal("step"), label: z.string() }),
  z.object({
    type: z.literal("card"),
    card: z.object({
      kind: z.enum(["recording", "event", "todo", "search", "record"]),
      id: z.string().nullable(),
      title: z.string(),
      body: z.string().optional(),
      moments: z.array(momentSchema).optional(),
    }),
  }),
  z.object({
    type: z.literal("action"),
    actionId: z.string(),
    label: z.string(),
    needsConfirm: z.boolean(),
    tool: z.string().optional(),
  }),
  z.object({ type: z.literal("done") }),
  z.object({
    type: z.literal("error"),
    message: z.string(),
    code: z.enum(["allowance", "rate", "cut_off", "too_long", "questions"]).optional(),
  }),
]);

export type AssistantEvent = z.output<typeof assistantEventSchema>;

export const chatRequestSchema = z.object({
  message: z.string().min(1).max(8_000),
  recordingId: z.string().nullable(),
  chatId: z.string().optional(),
  questionId: z.string().optional(),
  scope: z
    .object({ organizationId: z.string().default("all"), placeId: z.string().nullable().default(null) })
    .optional(),
  history: z
    .array(z.object({ role: z.enum(["user", "assistant"]), text: z.string() }))
    .max(40)
    .default([]),
  recipe: z.object({ name: z.string().trim().min(1).max(60), over: z.enum(["recording", "recordings"]) }).optional(),
  citations: z.boolean().optional(),
  dictated: z.boolean().optional(),
});

export type ChatRequest = z.input<typeof chatRequestSchema>;

export const STREAM_TEXTS = {
  noConnection: "Couldn't connect. Check the connection and try again.",
  signedOut: "You're signed out.",
  failed: "Something went wrong. Try again in a moment.",
  cutOff: "The answer was cut off. Try again.",
} as const;

/** Splits event-stream text into frames and hands out the data of each frame. */
export class FrameReader {
  private buffer = "";

  /** Adds text; answers the data texts of the frames it completed. */
  push(text: string): string[] {
    this.buffer += text;
    const frames = this.buffer.split(/\r?\n\r?\n/);
    this.buffer = frames.pop() ?? "";
    return frames.flatMap((frame) => frameData(frame));
  }

  /** The data of a last frame that was not closed by an empty line. */
  end(): string[] {
    const rest = this.buffer;
    this.buffer = "";
    return frameData(rest);
  }
}

function frameData(frame: string): string[] {
  const data = frame
    .split(/\r?\n/)
    .filter((line) => line.startsWith("data:"))
    .map((line) => line.slice(5).replace(/^ /, ""));
  return data.length === 0 ? [] : [data.join("\n")];
}

/** The event a data text carries, or null when it is not JSON or not one of the event kinds. */
export function parseEvent(data: string): AssistantEvent | null {
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch (reason) {
    logIgnored("assistant event", reason);
    return null;
  }
  const parsed = assistantEventSchema.safeParse(value);
  return parsed.success ? parsed.data : null;
}

export interface StreamOptions {
  base: string;
  sessionToken: () => Promise<string | null>;
  onUnauthorized: () => void;
  count: (category: Category, up: number, down: number) => void;
  fetch?: typeof fetch;
}

const failure = (message: string): AssistantEvent => ({ type: "error", message });

/** Asks the assistant one question; yields its events, ending with "done" or "error" unless aborted. */
export async function* askAssistant(
  request: ChatRequest,
  signal: AbortSignal,
  options: StreamOptions,
): AsyncGenerator<AssistantEvent> {
  const doFetch = options.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const body = JSON.stringify(request);
  const up = new TextEncoder().encode(body).length;
  let down = 0;
  const token = await options.sessionToken();
  const headers: Record<string, string> = { "content-type": "application/json", accept: "text/event-stream" };
  if (token) headers.authorization = `Bearer ${token}`;
  try {
    let response: Response;
    try {
      response = await doFetch(`${options.base}/assistant/chat`, {
        method: "POST",
        headers,
        body,
        credentials: token ? "omit" : "include",
        signal,
      });
    } catch {
      if (!signal.aborted) yield failure(STREAM_TEXTS.noConnection);
      return;
    }
    if (response.status === 401) {
      options.onUnauthorized();
      yield failure(STREAM_TEXTS.signedOut);
      return;
    }
    if (!response.ok || !response.body) {
      yield failure(STREAM_TEXTS.failed);
      return;
    }
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const frames = new FrameReader();
    let ended = false;
    const emit = function* (datas: string[]) {
      for (const data of datas) {
        const event = parseEvent(data);
        if (!event) continue;
        yield event;
        if (event.type === "done" || event.type === "error") {
          ended = true;
          return;
        }
      }
    };
    for (;;) {
      let chunk: ReadableStreamReadResult<Uint8Array>;
      try {
        chunk = await reader.read();
      } catch {
        if (!signal.aborted) yield failure(STREAM_TEXTS.cutOff);
        return;
      }
      if (chunk.done) break;
      down += chunk.value.byteLength;
      yield* emit(frames.push(decoder.decode(chunk.value, { stream: true })));
      if (ended) {
        reader.cancel().catch(ignoring("stream cancel"));
        return;
      }
    }
    yield* emit(frames.push(decoder.decode()));
    if (!ended) yield* emit(frames.end());
    if (!ended && !signal.aborted) yield failure(STREAM_TEXTS.cutOff);
  } finally {
    options.count("assistant", up, down);
  }
}

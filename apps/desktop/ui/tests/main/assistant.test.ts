import { describe, expect, it, vi } from "vitest";
import { FrameReader, STREAM_TEXTS, askAssistant, type AssistantEvent } from "../../src/main/api/assistant";

describe("event-stream framing", () => {
  it.each([
    ["one data line", ['data: {"type":"text","text":"hi"}\n\n'], ['{"type":"text","text":"hi"}']],
    ["CR LF line ends", ['data: {"type":"done"}\r\n\r\n'], ['{"type":"done"}']],
    ["data lines joined by line feeds", ["data: a\ndata:b\n\n"], ["a\nb"]],
    ["only event lines", ["event: ping\nid: 3\n\n"], []],
    ["a frame split across chunks", ["da", "ta: x\n", "\n"], ["x"]],
    ["one space dropped, not two", ["data:  x\n\n"], [" x"]],
  ])("%s", (_, chunks, datas) => {
    const reader = new FrameReader();
    expect(chunks.flatMap((chunk) => reader.push(chunk))).toEqual(datas);
  });
});

function streamOf(chunks: string[], fail = false): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  const left = [...chunks];
  return new ReadableStream({
    pull(controller) {
      const chunk = left.shift();
      if (chunk !== undefined) controller.enqueue(encoder.encode(chunk));
      else if (fail) controller.error(new Error("reset"));
      else controller.close();
    },
  });
}

async function ask(answer: () => Promise<Response>, signal = new AbortController().signal) {
  const counts: Array<[string, number, number]> = [];
  const onUnauthorized = vi.fn();
  const events: AssistantEvent[] = [];
  const options = {
    base: "https://api.example",
    sessionToken: async () => "tok",
    onUnauthorized,
    count: (category: string, up: number, down: number) => counts.push([category, up, down]),
    fetch: vi.fn(answer) as unknown as typeof fetch,
  };
  for await (const event of askAssistant({ message: "Hi", recordingId: null }, signal, options)) events.push(event);
  return { events, counts, onUnauthorized };
}

const text = (t: string) => `data: ${JSON.stringify({ type: "text", text: t })}\n\n`;
const ok =
  (chunks: string[], fail = false) =>
  async () =>
    new Response(streamOf(chunks, fail), { status: 200 });

describe("assistant stream", () => {
  it.each([
    ["ends with done", ok([text("a"), 'data: {"type":"done"}\n\n']), [{ type: "text", text: "a" }, { type: "done" }]],
    [
      "skips frames that are not events",
      ok(["data: nope\n\n", 'data: {"type":"odd"}\n\n', 'data: {"type":"done"}\n\n']),
      [{ type: "done" }],
    ],
    [
      "made-up end when cut short",
      ok([text("a"), text("b")]),
      [
        { type: "text", text: "a" },
        { type: "text", text: "b" },
        { type: "error", message: STREAM_TEXTS.cutOff },
      ],
    ],
    [
      "made-up end when reading fails",
      ok([text("a")], true),
      [
        { type: "text", text: "a" },
        { type: "error", message: STREAM_TEXTS.cutOff },
      ],
    ],
    [
      "no connection",
      async () => {
        throw new TypeError("down");
      },
      [{ type: "error", message: STREAM_TEXTS.noConnection }],
    ],
    [
      "a failed status",
      async () => new Response("x", { status: 502 }),
      [{ type: "error", message: STREAM_TEXTS.failed }],
    ],
    ["a 401", async () => new Response("", { status: 401 }), [{ type: "error", message: STREAM_TEXTS.signedOut }]],
    [
      "a last frame without an empty line",
      ok([text("a"), 'data: {"type":"done"}']),
      [{ type: "text", text: "a" }, { type: "done" }],
    ],
  ])("%s", async (_, answer, events) => {
    expect((await ask(answer)).events).toEqual(events);
  });

  it("signs out on a 401 and counts the bytes once at the end", async () => {
    const { onUnauthorized } = await ask(async () => new Response("", { status: 401 }));
    expect(onUnauthorized).toHaveBeenCalledTimes(1);
    const body = [text("a"), 'data: {"type":"done"}\n\n'];
    const { counts } = await ask(ok(body));
    const down = new TextEncoder().encode(body.join("")).length;
    expect(counts).toEqual([["assistant", JSON.stringify({ message: "Hi", recordingId: null }).length, down]]);
  });

  it("ends an aborted question without an event", async () => {
    const abort = new AbortController();
    abort.abort();
    const { events } = await ask(async () => {
      throw new DOMException("aborted", "AbortError");
    }, abort.signal);
    expect(events).toEqual([]);
    const cut = new AbortController();
    const aborted = await ask(async () => {
      cut.abort();
      return new Response(streamOf([text("a")]), { status: 200 });
    }, cut.signal);
    expect(aborted.events).toEqual([{ type: "text", text: "a" }]);
  });
});

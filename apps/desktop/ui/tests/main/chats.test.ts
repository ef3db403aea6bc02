import { describe, expect, it, vi } from "vitest";
import { randomUUID } from "node:crypto";
import {
  applyEvent,
  chatFileType,
  emptyAnswer,
  errorText,
  fileRefusal,
  joinCards,
  joinMessages,
  CHAT_TEXTS,
  FILE_TEXTS,
  type Card,
} from "../../src/main/chats/answer";
import { ChatStore, SEND_WORDS_MS, type ChatDeps } from "../../src/main/chats/chat-model";
import { attachFile } from "../../src/main/chats/attach";
import { uuidv7 } from "../../src/main/api/ids";
import { STREAM_TEXTS, type AssistantEvent } from "../../src/main/api/assistant";
import type { ChatMessage } from "../../src/main/api/schemas";

/** A stream that hands out the given events, then waits for `release` before ending. */
function scripted(events: AssistantEvent[], hold?: Promise<void>) {
  return async function* (_: unknown, signal: AbortSignal) {
    for (const event of events) yield event;
    if (hold) await Promise.race([hold, new Promise((resolve) => signal.addEventListener("abort", resolve))]);
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function store(ask: ChatDeps["ask"]) {
  const refresh = vi.fn();
  const stop = vi.fn(async () => ({ ok: true }));
  let n = 0;
  return { chats: new ChatStore({ ask, refresh, stop, newId: () => `id-${n++}` }), refresh, stop };
}

describe("asking", () => {
  it('builds "Hello" in state done from "Hel", "lo", "done"', async () => {
    const { chats, refresh } = store(
      scripted([{ type: "text", text: "Hel" }, { type: "text", text: "lo" }, { type: "done" }]),
    );
    expect(chats.ask("c", "  hi  ")).toBe(true);
    await settle();
    const live = chats.liveOf("c")!;
    expect(live.question.text).toBe("hi");
    expect(live.answer).toMatchObject({ text: "Hello", state: "done" });
    expect(live.phase).toBe("ended");
    expect(refresh).toHaveBeenCalledWith("c");
  });

  it("sends no second question while the chat streams, nor an empty one", async () => {
    let release!: () => void;
    const ask = vi.fn(scripted([{ type: "text", text: "a" }], new Promise<void>((r) => (release = r))));
    const { chats } = store(ask);
    expect(chats.ask("c", "first")).toBe(true);
    expect(chats.ask("c", "second")).toBe(false);
    expect(chats.ask("d", "   ")).toBe(false);
    expect(ask).toHaveBeenCalledTimes(1);
    release();
    await settle();
    expect(chats.ask("c", "second")).toBe(true);
  });

  it("gives stopped when stopped while streaming", async () => {
    const { chats, stop } = store(scripted([{ type: "text", text: "par" }], new Promise(() => {})));
    chats.ask("c", "q");
    await settle();
    chats.stop("c");
    await settle();
    expect(chats.liveOf("c")!.answer).toMatchObject({ text: "par", state: "stopped" });
    expect(stop).toHaveBeenCalledWith("c");
  });

  it("marks a question that never reached the service unsent", async () => {
    const { chats } = store(scripted([{ type: "error", message: STREAM_TEXTS.noConnection }]));
    chats.ask("c", "q");
    await settle();
    expect(chats.liveOf("c")).toMatchObject({
      phase: "failed",
      answer: { error: CHAT_TEXTS.unreachable, unsent: true },
    });
    const offline = store(null).chats;
    offline.ask("c", "q");
    await settle();
    expect(offline.liveOf("c")!.answer.error).toBe(CHAT_TEXTS.notConnected);
  });

  it("asks again under the same question id", async () => {
    const ask = vi.fn(scripted([{ type: "done" }]));
    const { chats } = store(ask);
    chats.ask("c", "q", { recipe: { name: "Brief", over: "recording" } });
    await settle();
    const id = chats.liveOf("c")!.question.id;
    chats.ask("c", "q", { again: id });
    expect(ask.mock.calls[1][0]).toMatchObject({
      questionId: id,
      recipe: { name: "Brief", over: "recording" },
      history: [],
      citations: true,
    });
  });

  it("sends a recording's live words before its question, waiting at most 1,500 ms", async () => {
    vi.useFakeTimers();
    try {
      const ask = vi.fn(scripted([{ type: "done" }]));
      let sent!: () => void;
      const sendWords = vi.fn(() => new Promise<void>((resolve) => (sent = resolve)));
      const chats = new ChatStore({ ask, refresh: vi.fn(), stop: vi.fn(async () => ({ ok: true })), sendWords });
      chats.ask("c", "What was said so far?", { recordingId: "r1" });
      expect(sendWords).toHaveBeenCalledWith("r1", SEND_WORDS_MS);
      await vi.advanceTimersByTimeAsync(100);
      expect(ask).not.toHaveBeenCalled();
      sent();
      await vi.advanceTimersByTimeAsync(0);
      expect(ask).toHaveBeenCalledTimes(1);
      expect(ask.mock.calls[0][0]).toMatchObject({ recordingId: "r1", message: "What was said so far?" });

      // Words that never go out hold the question back 1,500 ms, no longer.
      const stuck = vi.fn(() => new Promise<void>(() => {}));
      const slow = new ChatStore({ ask, refresh: vi.fn(), stop: vi.fn(async () => ({ ok: true })), sendWords: stuck });
      slow.ask("d", "And now?", { recordingId: "r1" });
      await vi.advanceTimersByTimeAsync(SEND_WORDS_MS - 1);
      expect(ask).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(ask).toHaveBeenCalledTimes(2);

      // A question about no recording goes at once; one stopped while the words go out is never sent.
      slow.ask("e", "Anything?");
      expect(stuck).toHaveBeenCalledTimes(1);
      expect(ask).toHaveBeenCalledTimes(3);
      slow.ask("f", "Stop me", { recordingId: "r1" });
      slow.stop("f");
      await vi.advanceTimersByTimeAsync(SEND_WORDS_MS);
      expect(ask).toHaveBeenCalledTimes(3);
      expect(slow.liveOf("f")!.answer.state).toBe("stopped");
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the prepared chat id until a chat takes it, and one chat per recording", () => {
    const { chats } = store(scripted([]));
    const prepared = chats.preparedId;
    expect(chats.chatForAsk()).toBe(prepared);
    chats.ask(prepared, "q");
    expect(chats.preparedId).not.toBe(prepared);
    chats.openPanel("shown");
    expect(chats.chatForAsk()).toBe("shown");
    chats.closePanel();
    expect(chats.chatForAsk()).toBe(chats.preparedId);
    expect(chats.chatForRecording("r1")).toBe(chats.chatForRecording("r1"));
    expect(chats.chatForRecording("r2")).not.toBe(chats.chatForRecording("r1"));
  });
});

describe("events and texts", () => {
  it.each([
    [{ message: "x", code: "rate" }, CHAT_TEXTS.rate],
    [{ message: "x", code: "cut_off" }, CHAT_TEXTS.cut_off],
    [{ message: "x", code: "too_long" }, CHAT_TEXTS.too_long],
    [{ message: "Your allowance is used up.", code: "allowance" }, "Your allowance is used up."],
    [{ message: "plain" }, "plain"],
  ])("error %o reads %s", (event, text) => {
    expect(errorText(event)).toBe(text);
  });

  it("adds steps, cards and actions", () => {
    let answer = emptyAnswer("q");
    answer = applyEvent(answer, { type: "step", label: "Reading" });
    answer = applyEvent(answer, { type: "action", actionId: "a1", label: "Add to-do", needsConfirm: true });
    answer = applyEvent(answer, {
      type: "action",
      actionId: "a2",
      label: "Made it",
      needsConfirm: false,
      tool: "todo",
    });
    expect(answer.steps).toEqual(["Reading"]);
    expect(answer.actions.map((a) => a.state)).toEqual(["waiting", "done"]);
  });

  it("joins cards of one recording with their moments by start", () => {
    const moment = (fromMs: number) => ({ fromMs, toMs: fromMs + 1000, who: null, words: String(fromMs) });
    const cards: Card[] = [
      { kind: "recording", id: "r", title: "A", moments: [moment(5000)] },
      { kind: "todo", id: "t", title: "T" },
      { kind: "recording", id: "r", title: "A again", body: "later body", moments: [moment(1000), moment(5000)] },
      { kind: "recording", id: null, title: "no id" },
    ];
    expect(joinCards(cards)).toEqual([
      { kind: "recording", id: "r", title: "A", body: "later body", moments: [moment(1000), moment(5000)] },
      { kind: "todo", id: "t", title: "T" },
      { kind: "recording", id: null, title: "no id" },
    ]);
  });

  it("joins stored and live messages", () => {
    const at = new Date();
    const stored: ChatMessage[] = [
      { id: "u1", role: "user", text: "one", recordingId: null, at },
      {
        id: "m1",
        role: "assistant",
        questionId: "u1",
        text: "stored",
        steps: [],
        cards: [],
        actions: [{ actionId: "x", label: "Do", needsConfirm: true, state: "proposed" }],
        state: "done",
        error: null,
        at,
      },
    ];
    const live = (id: string, phase: "streaming" | "ended") => ({
      question: { id, role: "user" as const, text: "q", recordingId: null },
      answer: { ...emptyAnswer(id), text: "live" },
      phase,
    });
    expect(joinMessages(stored, live("u2", "streaming")).map((m) => m.text)).toEqual(["one", "stored", "q", "live"]);
    expect(joinMessages(stored, live("u1", "streaming")).map((m) => m.text)).toEqual(["one", "live"]);
    expect(joinMessages(stored, live("u1", "ended")).map((m) => m.text)).toEqual(["one", "stored"]);
    const shown = joinMessages(
      stored,
      null,
      new Map([["x", { id: "x", label: "Do", needsConfirm: true, state: "done" as const }]]),
    );
    expect(shown[1]).toMatchObject({ actions: [{ id: "x", state: "done" }] });
    expect(joinMessages(stored, null)[1]).toMatchObject({ actions: [{ state: "waiting" }] });
  });
});

describe("attachments", () => {
  it.each([
    ["notes.pdf", "application/pdf", "application/pdf"],
    ["notes.bin", "application/pdf", "application/pdf"],
    ["notes.docx", "", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ["notes.txt", "", "text/plain"],
    ["notes.md", "", "text/markdown"],
    ["notes.markdown", "text/x-markdown", "text/markdown"],
    ["notes.MARKDOWN", "", "text/markdown"],
    ["picture.png", "image/png", null],
    ["noext", "", null],
  ])("%s of type %j attaches as %s", (name, type, mime) => {
    expect(chatFileType(name, type)).toBe(mime);
  });

  it("refuses a 25 MB PDF before any call", async () => {
    const client = new Proxy(
      {},
      {
        get: () => {
          throw new Error("no call may be made");
        },
      },
    );
    const bytes = vi.fn();
    const result = await attachFile(
      "c",
      { name: "big.pdf", type: "application/pdf", size: 25_000_000, bytes },
      { client: client as never },
    );
    expect(result).toEqual({ ok: false, title: FILE_TEXTS.failed, text: FILE_TEXTS.size });
    expect(bytes).not.toHaveBeenCalled();
    expect(fileRefusal("a.png", "image/png", 1)).toBe(FILE_TEXTS.type);
  });
});

describe("ids", () => {
  it("makes version 7 ids in time order", () => {
    const a = uuidv7(1_700_000_000_000);
    const b = uuidv7(1_700_000_000_001);
    expect(a).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(a < b).toBe(true);
    expect(randomUUID()).not.toBe(a);
  });
});

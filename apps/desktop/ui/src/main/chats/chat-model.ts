// The chats' live answers: one question at a time per chat, each answer built from its stream, and the
// chat ids the page hands out (the prepared new chat, one chat per recording asked about).
import { STREAM_TEXTS, type AssistantEvent, type ChatRequest } from "../api/assistant";
import {
  applyEvent,
  CHAT_TEXTS,
  emptyAnswer,
  endAnswer,
  MAX_QUESTION_CHARS,
  type Live,
  type ShownAction,
} from "./answer";
import { uuidv7 } from "../api/ids";

export interface AskOptions {
  recordingId?: string | null;
  scope?: { organizationId: string; placeId: string | null };
  recipe?: { name: string; over: "recording" | "recordings" };
  dictated?: boolean;
  /** Asks a failed question again under its own id. */
  again?: string;
}

export interface ChatDeps {
  ask: ((request: ChatRequest, signal: AbortSignal) => AsyncIterable<AssistantEvent>) | null;
  stop: (chatId: string) => Promise<unknown>;
  /** Reads the chat and the chat list again. */
  refresh: (chatId: string) => void;
  /** Sends the unsent live words of a recording, when it is the one in progress, within `ms`. */
  sendWords?: (recordingId: string, ms: number) => Promise<void>;
  newId?: () => string;
}

/** How long a question about the recording in progress waits for its live words to reach the service. */
export const SEND_WORDS_MS = 1_500;

interface Running extends Live {
  controller: AbortController;
  recipe?: AskOptions["recipe"];
  recordingId: string | null;
}

export class ChatStore {
  private readonly live = new Map<string, Running>();
  private readonly listeners = new Set<() => void>();
  private readonly byRecording = new Map<string, string>();
  readonly acted = new Map<string, ShownAction>();
  private prepared: string;
  private version = 0;
  /** The chat shown in the side panel. */
  panelChat: string | null = null;

  constructor(private readonly deps: ChatDeps) {
    this.prepared = this.newId();
  }

  private newId(): string {
    return (this.deps.newId ?? uuidv7)();
  }

  get snapshot(): number {
    return this.version;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.listeners]) listener();
  }

  liveOf(chatId: string): Live | null {
    return this.live.get(chatId) ?? null;
  }

  streaming(chatId: string): boolean {
    return this.live.get(chatId)?.phase === "streaming";
  }

  /** The id the next new chat takes; the same until a chat takes it. */
  get preparedId(): string {
    return this.prepared;
  }

  /** The chat of the panel, else the prepared new chat. */
  chatForAsk(): string {
    return (this.panelOpen ? this.panelChat : null) ?? this.prepared;
  }

  /** One chat per recording for the page's life. */
  chatForRecording(recordingId: string): string {
    let chatId = this.byRecording.get(recordingId);
    if (!chatId) {
      chatId = this.newId();
      this.byRecording.set(recordingId, chatId);
    }
    return chatId;
  }

  newChat(): string {
    return this.newId();
  }

  /** Whether the side panel is open, and the recording its chat is about. */
  panelOpen = false;
  panelRecording: string | null = null;

  /** Opens the side panel on a chat (or on the ask box of a new one). */
  openPanel(chatId: string | null, recordingId: string | null = null): void {
    this.panelOpen = true;
    this.panelChat = chatId;
    this.panelRecording = recordingId;
    this.changed();
  }

  closePanel(): void {
    this.panelOpen = false;
    this.changed();
  }

  setAction(action: ShownAction): void {
    this.acted.set(action.id, action);
    this.changed();
  }

  /** Sends a question; false when the text is empty or the chat is still answering. */
  ask(chatId: string, text: string, options: AskOptions = {}): boolean {
    const message = text.trim().slice(0, MAX_QUESTION_CHARS);
    if (message === "" || this.streaming(chatId)) return false;
    if (chatId === this.prepared) this.prepared = this.newId();
    const previous = this.live.get(chatId);
    const questionId = options.again ?? this.newId();
    const recipe =
      options.again && previous?.question.id === options.again ? (previous.recipe ?? options.recipe) : options.recipe;
    const recordingId = options.recordingId ?? null;
    const running: Running = {
      question: { id: questionId, role: "user", text: message, recordingId },
      answer: emptyAnswer(questionId),
      phase: "streaming",
      controller: new AbortController(),
      recipe,
      recordingId,
    };
    this.live.set(chatId, running);
    this.changed();
    const request: ChatRequest = {
      message,
      recordingId,
      chatId,
      questionId,
      scope: options.scope,
      history: [],
      citations: true,
      ...(recipe ? { recipe } : {}),
      ...(options.dictated ? { dictated: true } : {}),
    };
    void this.run(chatId, running, request);
    return true;
  }

  private update(chatId: string, running: Running, change: Partial<Running>): void {
    Object.assign(running, change);
    if (this.live.get(chatId) === running) this.changed();
  }

  /** Lets the words heard so far reach the service first, so the answer can use them; never longer than the limit. */
  private async sendWords(recordingId: string, send: NonNullable<ChatDeps["sendWords"]>): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => (timer = setTimeout(resolve, SEND_WORDS_MS)));
    const sent = send(recordingId, SEND_WORDS_MS).catch((error: unknown) =>
      console.warn("the live words were not sent before the question:", error),
    );
    await Promise.race([sent, limit]);
    clearTimeout(timer);
  }

  private async run(chatId: string, running: Running, request: ChatRequest): Promise<void> {
    const { signal } = running.controller;
    let first = true;
    try {
      if (running.recordingId && this.deps.sendWords) {
        await this.sendWords(running.recordingId, this.deps.sendWords);
        if (signal.aborted) {
          this.update(chatId, running, { answer: endAnswer(running.answer, true), phase: "ended" });
          return;
        }
      }
      if (!this.deps.ask) {
        this.update(chatId, running, {
          answer: { ...running.answer, error: CHAT_TEXTS.notConnected, state: "done", unsent: true },
          phase: "failed",
        });
        return;
      }
      for await (const event of this.deps.ask(request, signal)) {
        if (event.type === "error" && event.code === undefined && event.message === STREAM_TEXTS.noConnection) {
          this.update(chatId, running, {
            answer: { ...running.answer, error: CHAT_TEXTS.unreachable, state: "done", unsent: true },
            phase: "failed",
          });
          return;
        }
        if (first) {
          first = false;
          this.deps.refresh(chatId);
        }
        this.update(chatId, running, { answer: applyEvent(running.answer, event) });
      }
      this.update(chatId, running, { answer: endAnswer(running.answer, signal.aborted), phase: "ended" });
    } catch {
      if (signal.aborted) this.update(chatId, running, { answer: endAnswer(running.answer, true), phase: "ended" });
      else
        this.update(chatId, running, {
          answer: { ...running.answer, error: CHAT_TEXTS.unreachable, state: "done", unsent: true },
          phase: "failed",
        });
    } finally {
      this.deps.refresh(chatId);
    }
  }

  /** Stops a chat's answer: the service is told (a failure ignored) and the request ends. */
  stop(chatId: string): void {
    const running = this.live.get(chatId);
    running?.controller.abort();
    void this.deps
      .stop(chatId)
      .catch((error: unknown) => console.warn("the assistant was not told to stop:", error))
      .finally(() => this.deps.refresh(chatId));
  }

  /** Leaving the page ends every running request. */
  abortAll(): void {
    for (const running of this.live.values()) running.controller.abort();
  }
}

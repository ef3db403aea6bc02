// The stand-in service's assistant: chats kept per account, scripted answers on the assistant stream
// (pieces with delays, a stream held open until stopped), actions confirmed and undone, and attachments
// whose sealed key and bytes it opens with its own private key, as an independent reader of the page's
// sealing.
import { randomUUID } from "node:crypto";
import type { ServerResponse } from "node:http";
import { openObject, type RecordingsWorld } from "./recordings";

export interface Frame {
  /** An event object (sent as JSON) or raw data text. */
  data: unknown;
  delayMs?: number;
}

export interface StoredChat {
  id: string;
  owner: string;
  title: string;
  recordingId: string | null;
  /** The place the chat's first question was asked about, if any. */
  placeId?: string | null;
  messages: Record<string, unknown>[];
  createdAt: Date;
  updatedAt: Date;
}

export interface Attachment {
  id: string;
  chatId: string;
  owner: string;
  name: string;
  mime: string;
  bytes: number;
  sealedBytes: number;
  sealedKey: string;
  keyVersion: number;
  token: string;
  headers: Record<string, string>;
  plain: Buffer | null;
  error: string | null;
  state: "uploading" | "ready" | "failed";
}

export class AssistantWorld {
  readonly chats = new Map<string, StoredChat>();
  readonly attachments = new Map<string, Attachment>();
  readonly actions = new Map<string, "proposed" | "done" | "undone">();
  /** The frames of the next answers; none: one short answer. */
  script: Frame[] | null = null;
  /** Keeps the stream open after the frames until the page stops it. */
  hold = false;
  /** What finishAttach answers for the next file. */
  finishAs: { state: "ready" | "failed"; error: string | null } = { state: "ready", error: null };
  readonly stops: string[] = [];

  constructor(private readonly recordings: RecordingsWorld) {}

  async stream(body: string, owner: string, response: ServerResponse, fallback: string[]): Promise<void> {
    let parsed: Record<string, unknown> = {};
    try {
      parsed = JSON.parse(body) as Record<string, unknown>;
    } catch {
      // The page's body is checked by the page's own tests; a bad one gets an empty chat.
    }
    const chatId = String(parsed.chatId ?? randomUUID());
    const questionId = String(parsed.questionId ?? randomUUID());
    const scope = (parsed.scope ?? null) as { placeId?: string | null } | null;
    const chat = this.chats.get(chatId) ?? {
      id: chatId,
      owner,
      title: String(parsed.message ?? "").slice(0, 60),
      recordingId: (parsed.recordingId as string | null) ?? null,
      placeId: scope?.placeId ?? null,
      messages: [],
      createdAt: new Date(),
      updatedAt: new Date(),
    };
    this.chats.set(chatId, chat);
    if (!chat.messages.some((m) => m.id === questionId))
      chat.messages.push({
        id: questionId,
        role: "user",
        text: String(parsed.message ?? ""),
        recordingId: chat.recordingId,
        at: new Date(),
      });
    const stored: Record<string, unknown> = {
      id: `stored-${questionId}`,
      role: "assistant",
      questionId,
      text: "",
      steps: [],
      cards: [],
      actions: [],
      state: "working",
      error: null,
      at: new Date(),
    };
    chat.messages = chat.messages.filter((m) => m.questionId !== questionId);
    chat.messages.push(stored);
    let closed = false;
    response.on("close", () => (closed = true));
    const frames: Frame[] = this.script ?? fallback.map((frame) => ({ data: frame.replace(/^data: /, "").trim() }));
    for (const frame of frames) {
      if (frame.delayMs) await new Promise((resolve) => setTimeout(resolve, frame.delayMs));
      if (closed) break;
      const data = typeof frame.data === "string" ? frame.data : JSON.stringify(frame.data);
      response.write(`data: ${data}\n\n`);
      this.record(stored, frame.data);
    }
    if (this.hold && !closed) await new Promise<void>((resolve) => response.on("close", resolve));
    // A body that ends without "done" is kept as cut off; one the page closed as stopped.
    if (stored.state === "working")
      Object.assign(stored, closed ? { state: "stopped" } : { state: "done", error: "cut off", errorCode: "cut_off" });
    chat.updatedAt = new Date();
    response.end();
  }

  private record(stored: Record<string, unknown>, data: unknown): void {
    const event = (typeof data === "string" ? safeJson(data) : data) as Record<string, unknown> | null;
    if (!event) return;
    if (event.type === "text") stored.text = String(stored.text) + String(event.text);
    if (event.type === "step") (stored.steps as string[]).push(String(event.label));
    if (event.type === "card") (stored.cards as unknown[]).push(event.card);
    if (event.type === "action") {
      this.actions.set(String(event.actionId), event.needsConfirm ? "proposed" : "done");
      (stored.actions as unknown[]).push({
        actionId: event.actionId,
        label: event.label,
        needsConfirm: event.needsConfirm,
        state: event.needsConfirm ? "proposed" : "done",
      });
    }
    if (event.type === "done") stored.state = "done";
    if (event.type === "error")
      Object.assign(stored, { state: "done", error: event.message, ...(event.code ? { errorCode: event.code } : {}) });
  }

  private chatOut(chat: StoredChat) {
    return {
      id: chat.id,
      title: chat.title,
      recordingId: chat.recordingId,
      scope: { organizationId: null, placeId: chat.placeId ?? null },
      answering: false,
      createdAt: chat.createdAt,
      updatedAt: chat.updatedAt,
    };
  }

  private fileOut(file: Attachment) {
    return {
      id: file.id,
      chatId: file.chatId,
      name: file.name,
      mime: file.mime,
      bytes: file.bytes,
      state: file.state,
      error: file.state === "failed" ? file.error : null,
      pages: null,
      createdAt: new Date(),
    };
  }

  /** Answers an assistant.* call; undefined for a method it does not know. */
  answer(key: string, input: Record<string, unknown>, owner: string, base: string): unknown {
    const ok = { ok: true };
    const gone = { error: "not_found" };
    const chat = this.chats.get(String(input.id ?? input.chatId ?? ""));
    const mine = chat && chat.owner === owner ? chat : undefined;
    switch (key) {
      case "assistant.chats": {
        const q = String(input.q ?? "").toLowerCase();
        const since = input.since instanceof Date ? input.since.getTime() : null;
        const all = [...this.chats.values()].filter(
          (c) =>
            c.owner === owner &&
            c.title.toLowerCase().includes(q) &&
            (input.about !== "recording" || c.recordingId !== null) &&
            (input.about !== "place" || (c.placeId ?? null) !== null) &&
            (since === null || c.updatedAt.getTime() >= since),
        );
        all.sort((a, b) => b.updatedAt.getTime() - a.updatedAt.getTime());
        return { items: all.slice(0, Number(input.limit ?? 30)).map((c) => this.chatOut(c)), nextCursor: null };
      }
      case "assistant.chat":
        if (!mine) return gone;
        return {
          ...this.chatOut(mine),
          messages: mine.messages.map((m) =>
            m.role === "assistant"
              ? {
                  ...m,
                  actions: (m.actions as Record<string, unknown>[]).map((a) => ({
                    ...a,
                    state: this.actions.get(String(a.actionId)) ?? a.state,
                  })),
                }
              : m,
          ),
        };
      case "assistant.renameChat":
        if (!mine) return gone;
        mine.title = String(input.title);
        return ok;
      case "assistant.deleteChat":
        if (!mine) return gone;
        this.chats.delete(mine.id);
        return ok;
      case "assistant.stop":
        this.stops.push(String(input.chatId));
        for (const m of mine?.messages ?? []) if (m.role === "assistant" && m.state === "working") m.state = "stopped";
        return ok;
      case "assistant.confirm":
      case "assistant.undo": {
        const id = String(input.actionId);
        if (!this.actions.has(id)) return gone;
        this.actions.set(id, key === "assistant.confirm" ? "done" : "undone");
        return ok;
      }
      case "assistant.attach": {
        const id = String(input.id);
        const token = randomUUID();
        const headers = { "content-type": "application/octet-stream", "x-quon-object": token.slice(0, 8) };
        const sealedKey = input.sealedKey as { keyVersion: number; sealed: string };
        this.attachments.set(id, {
          id,
          chatId: String(input.chatId),
          owner,
          name: String(input.name),
          mime: String(input.mime),
          bytes: Number(input.bytes),
          sealedBytes: Number(input.sealed),
          sealedKey: sealedKey.sealed,
          keyVersion: sealedKey.keyVersion,
          token,
          headers,
          plain: null,
          error: null,
          state: "uploading",
        });
        return { url: `${base}/store/attach/${token}`, headers };
      }
      case "assistant.finishAttach": {
        const file = this.attachments.get(String(input.id));
        if (!file || file.owner !== owner) return gone;
        if (!file.plain) return { error: "invalid", message: "nothing uploaded" };
        file.state = this.finishAs.state;
        file.error = this.finishAs.error;
        return this.fileOut(file);
      }
      case "assistant.detach":
        this.attachments.delete(String(input.id));
        return ok;
      case "assistant.files":
        return [...this.attachments.values()]
          .filter((f) => f.owner === owner && f.chatId === String(input.chatId) && f.plain)
          .map((f) => this.fileOut(f));
      default:
        return undefined;
    }
  }

  /** A PUT of an attachment: exactly the handed-out headers and size; opened with the account's private key. */
  store(token: string, headers: Record<string, string | string[] | undefined>, body: Buffer): number | null {
    const file = [...this.attachments.values()].find((f) => f.token === token);
    if (!file) return null;
    for (const [name, value] of Object.entries(file.headers)) if (headers[name] !== value) return 403;
    if (body.length !== file.sealedBytes) return 400;
    try {
      const key = this.recordings.openSealedKey(Buffer.from(file.sealedKey, "base64"), file.id);
      file.plain = openObject(body, key, { recordingId: file.id, deviceId: file.id, run: 0, seq: 0 });
    } catch (reason) {
      file.error = (reason as Error).message;
      return 400;
    }
    return 200;
  }
}

function safeJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

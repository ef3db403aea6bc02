// The assistant's answers as the page shows them: a live answer built from the stream's events, stored
// and live messages joined, cards of one recording joined with their moments, and the action states.
import type { AssistantEvent } from "../api/assistant";
import type { ChatMessage } from "../api/schemas";

export type Card = Extract<AssistantEvent, { type: "card" }>["card"];
export type Moment = NonNullable<Card["moments"]>[number];

export type ActionState = "waiting" | "working" | "done" | "undone" | "failed";

export interface ShownAction {
  id: string;
  label: string;
  needsConfirm: boolean;
  tool?: string;
  state: ActionState;
  note?: string;
}

export interface Answer {
  id: string;
  role: "assistant";
  questionId: string;
  text: string;
  steps: string[];
  cards: Card[];
  actions: ShownAction[];
  error: string | null;
  errorCode?: string;
  state: "working" | "done" | "stopped";
  unsent?: boolean;
}

export interface Question {
  id: string;
  role: "user";
  text: string;
  recordingId: string | null;
}

export type Shown = Question | Answer;

export const CHAT_TEXTS = {
  rate: "That's a lot of questions for one hour. Try again a little later.",
  cut_off: "This answer was cut off. Ask again.",
  too_long: "That took too long, so it stopped here. Ask again to carry on.",
  notConnected: "The assistant isn't connected yet. It answers here as soon as the server does.",
  unreachable: "Couldn't reach the assistant. Check the connection and ask again.",
  serverUnreachable: "Couldn't reach the server",
} as const;

export const MAX_QUESTION_CHARS = 8_000;

export const emptyAnswer = (questionId: string): Answer => ({
  id: `answer-${questionId}`,
  role: "assistant",
  questionId,
  text: "",
  steps: [],
  cards: [],
  actions: [],
  error: null,
  state: "working",
});

/** The error text of an "error" event: the page's own for a known code, else the event's message. */
export function errorText(event: { message: string; code?: string }): string {
  const code = event.code as keyof typeof CHAT_TEXTS | undefined;
  return code === "rate" || code === "cut_off" || code === "too_long" ? CHAT_TEXTS[code] : event.message;
}

/** The answer after one event of the stream. */
export function applyEvent(answer: Answer, event: AssistantEvent): Answer {
  switch (event.type) {
    case "step":
      return { ...answer, steps: [...answer.steps, event.label] };
    case "text":
      return { ...answer, text: answer.text + event.text };
    case "card":
      return { ...answer, cards: [...answer.cards, event.card] };
    case "action":
      return {
        ...answer,
        actions: [
          ...answer.actions,
          {
            id: event.actionId,
            label: event.label,
            needsConfirm: event.needsConfirm,
            tool: event.tool,
            state: event.needsConfirm ? "waiting" : "done",
          },
        ],
      };
    case "error":
      return { ...answer, error: errorText(event), errorCode: event.code, state: "done" };
    case "done":
      return { ...answer, state: "done" };
  }
}

/** The answer when its stream ends: still working, it was stopped (aborted) or is done. */
export const endAnswer = (answer: Answer, aborted: boolean): Answer =>
  answer.state === "working" ? { ...answer, state: aborted ? "stopped" : "done" } : answer;

const STORED_ACTION: Record<string, ActionState> = {
  proposed: "waiting",
  applying: "working",
  done: "done",
  undone: "undone",
};

/** A stored message as shown. */
export function shownOf(message: ChatMessage): Shown {
  if (message.role === "user")
    return { id: message.id, role: "user", text: message.text, recordingId: message.recordingId };
  return {
    id: message.id,
    role: "assistant",
    questionId: message.questionId,
    text: message.text,
    steps: message.steps,
    cards: message.cards,
    actions: message.actions.map((action) => ({
      id: action.actionId,
      label: action.label,
      needsConfirm: action.needsConfirm,
      tool: action.tool,
      state: STORED_ACTION[action.state] ?? "done",
    })),
    error: message.error === null ? null : errorText({ message: message.error, code: message.errorCode }),
    errorCode: message.errorCode,
    state: message.state,
  };
}

export interface Live {
  question: Question;
  answer: Answer;
  phase: "streaming" | "ended" | "failed";
}

/** Stored messages with the live answer joined in. */
export function joinMessages(
  stored: readonly ChatMessage[],
  live: Live | null,
  acted: ReadonlyMap<string, ShownAction> = new Map(),
): Shown[] {
  const shown = stored.map(shownOf);
  if (live) {
    const hasQuestion = stored.some(
      (message) =>
        (message.role === "user" && message.id === live.question.id) ||
        (message.role === "assistant" && message.questionId === live.question.id),
    );
    if (!hasQuestion) shown.push(live.question, live.answer);
    else if (live.phase === "streaming") {
      const at = shown.findIndex((message) => message.role === "assistant" && message.questionId === live.question.id);
      if (at >= 0) shown[at] = live.answer;
      else {
        const questionAt = shown.findIndex((message) => message.role === "user" && message.id === live.question.id);
        shown.splice(questionAt + 1, 0, live.answer);
      }
    }
  }
  return shown.map((message) =>
    message.role === "assistant" && message.actions.some((action) => acted.has(action.id))
      ? { ...message, actions: message.actions.map((action) => acted.get(action.id) ?? action) }
      : message,
  );
}

/** Cards of one recording (or search) joined: the first keeps its place and body, moments joined by start. */
export function joinCards(cards: readonly Card[]): Card[] {
  const joined: Card[] = [];
  for (const card of cards) {
    const same =
      (card.kind === "recording" || card.kind === "search") && card.id !== null
        ? joined.findIndex((c) => c.kind === card.kind && c.id === card.id)
        : -1;
    if (same < 0) {
      joined.push(card.moments ? { ...card, moments: [...card.moments].sort((a, b) => a.fromMs - b.fromMs) } : card);
      continue;
    }
    const first = joined[same];
    const moments: Moment[] = [];
    for (const moment of [...(first.moments ?? []), ...(card.moments ?? [])])
      if (!moments.some((m) => m.fromMs === moment.fromMs)) moments.push(moment);
    moments.sort((a, b) => a.fromMs - b.fromMs);
    joined[same] = { ...first, body: first.body ?? card.body, moments };
  }
  return joined;
}

// Files attached to a chat.

export const CHAT_FILE_MAX_BYTES = 20_000_000;
export const FILE_TEXTS = {
  failed: "Couldn't attach it",
  type: "Attach a PDF, a Word document, or a text or Markdown file",
  size: "A file can be up to 20 MB",
  noText: "There's no text to read in it (a scan?)",
  tooLong: "It's too long: about 600 pages at most",
  unreadable: "Couldn't read this file",
  connection: "Check the connection and try again.",
} as const;

export type ChatFileMime =
  | "application/pdf"
  | "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
  | "text/plain"
  | "text/markdown";

const BY_TYPE: Record<string, ChatFileMime> = {
  "application/pdf": "application/pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document":
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "text/plain": "text/plain",
  "text/markdown": "text/markdown",
  "text/x-markdown": "text/markdown",
};
const BY_EXTENSION: Record<string, ChatFileMime> = {
  ".pdf": "application/pdf",
  ".docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  ".txt": "text/plain",
  ".md": "text/markdown",
  ".markdown": "text/markdown",
};

/** The type a file is attached as: by its type, else by its extension; null when it can't be attached. */
export function chatFileType(name: string, type: string): ChatFileMime | null {
  const byType = BY_TYPE[type.split(";")[0].trim().toLowerCase()];
  if (byType) return byType;
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? (BY_EXTENSION[name.slice(dot).toLowerCase()] ?? null) : null;
}

/** Why a file can't be attached, checked before anything is sent; null when it can. */
export function fileRefusal(name: string, type: string, size: number): string | null {
  if (!chatFileType(name, type)) return FILE_TEXTS.type;
  if (size > CHAT_FILE_MAX_BYTES) return FILE_TEXTS.size;
  return null;
}

export const fileName = (name: string): string => name.slice(0, 200) || "File";

export function fileErrorText(error: string | null): string {
  return error === "no_text" ? FILE_TEXTS.noText : error === "too_long" ? FILE_TEXTS.tooLong : FILE_TEXTS.unreadable;
}

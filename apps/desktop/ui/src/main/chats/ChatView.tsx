// One chat: its stored and live messages, the streamed answer, cards, proposed actions, attached files
// and the ask box.
import { useRef, useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusal, isRefusalAnswer, refusalText } from "../api/refusal";
import { pageLanguage } from "../store/settings";
import { meter } from "../store/meter";
import { useShell } from "../ui/common";
import { NotesText } from "../notes/NotesText";
import { formatElapsed } from "../../recorder";
import { DictateButton, useDictation } from "../recording/Dictate";
import type { Chat, ChatFile, ChatMessage } from "../api/schemas";
import { CHAT_TEXTS, joinCards, joinMessages, type Answer, type Card, type ShownAction } from "./answer";
import { attachFile } from "./attach";
import { useChatStore, useChats } from "./chat-store";
import { Rating } from "../ui/Rating";
import { openRecordingAt } from "../ui/player-control";

type StoredChat = Chat & { messages: ChatMessage[] };

function CardView({ card }: { card: Card }) {
  const { router } = useServices();
  const open = (fromMs?: number) => {
    if (card.kind !== "recording" || !card.id) return;
    if (fromMs === undefined) router.push(`/app/recordings/${encodeURIComponent(card.id)}`);
    else openRecordingAt(card.id, fromMs, (path) => router.push(path));
  };
  return (
    <div data-card={card.kind} className="flex flex-col gap-1 rounded-card bg-band p-3 text-meta">
      <button type="button" className="self-start font-medium text-fg" onClick={() => open()} dir="auto">
        {card.title}
      </button>
      {card.body && <NotesText text={card.body} className="text-soft" />}
      {card.moments?.map((moment) => (
        <button
          key={moment.fromMs}
          type="button"
          data-moment={moment.fromMs}
          className="flex gap-2 text-start text-soft"
          onClick={() => open(moment.fromMs)}
        >
          <span className="tabular-nums">{formatElapsed(moment.fromMs)}</span>
          {moment.who && <span className="font-medium">{moment.who}</span>}
          <span dir="auto">{moment.words}</span>
        </button>
      ))}
    </div>
  );
}

function ActionView({ action }: { action: ShownAction }) {
  const { cache, client } = useServices();
  const chats = useChatStore();
  const act = async (undo: boolean) => {
    chats.setAction({ ...action, state: "working", note: undefined });
    try {
      const answer = undo
        ? await client.assistant.undo({ actionId: action.id })
        : await client.assistant.confirm({ actionId: action.id });
      if (isRefusal(answer))
        return chats.setAction({ ...action, state: "failed", note: refusalText(answer, pageLanguage()) });
      chats.setAction({ ...action, state: undo ? "undone" : "done" });
      for (const prefix of ["recordings.", "todos.", "calendar."]) cache.invalidate(prefix);
    } catch {
      chats.setAction({ ...action, state: "failed", note: CHAT_TEXTS.serverUnreachable });
    }
  };
  return (
    <div
      data-action={action.id}
      data-state={action.state}
      className="flex flex-wrap items-center gap-2 rounded-control bg-chip px-3 py-2 text-meta"
    >
      <span dir="auto" className="text-fg">
        {action.label}
      </span>
      {action.state === "waiting" && (
        <Button size="xs" variant="primary" onClick={() => void act(false)}>
          Confirm
        </Button>
      )}
      {action.state === "working" && <span className="text-soft">Working…</span>}
      {action.state === "done" && (
        <>
          <span className="text-soft">Done</span>
          <Button size="xs" variant="ghost" onClick={() => void act(true)}>
            Undo
          </Button>
        </>
      )}
      {action.state === "undone" && <span className="text-soft">Undone</span>}
      {action.state === "failed" && <span className="text-record">{action.note}</span>}
    </div>
  );
}

function AnswerView({
  chatId,
  answer,
  streaming,
  question,
}: {
  chatId: string;
  answer: Answer;
  streaming: boolean;
  question: string | null;
}) {
  const { router } = useServices();
  const chats = useChatStore();
  return (
    <div data-answer={answer.questionId} data-state={answer.state} className="flex flex-col gap-2">
      {answer.steps.length > 0 && (
        <ul className="text-meta text-muted">
          {answer.steps.map((step, i) => (
            <li key={i}>{step}</li>
          ))}
        </ul>
      )}
      {answer.text !== "" && (
        <NotesText
          text={answer.text}
          streaming={streaming}
          onCite={(cited) => openRecordingAt(cited.recordingId, cited.fromMs, (path) => router.push(path))}
        />
      )}
      {streaming && answer.text === "" && <span className="text-meta text-muted">Thinking…</span>}
      {joinCards(answer.cards).map((card, i) => (
        <CardView key={i} card={card} />
      ))}
      {answer.actions.map((action) => (
        <ActionView key={action.id} action={action} />
      ))}
      {answer.error && (
        <p role="alert" className="text-meta text-record">
          {answer.error}
        </p>
      )}
      {answer.state === "stopped" && <span className="text-meta text-muted">Stopped</span>}
      {!streaming && answer.id !== `answer-${answer.questionId}` && answer.state === "done" && !answer.error && (
        <Rating kind="answer" targetId={answer.id} />
      )}
      {(answer.unsent || answer.error) && question !== null && !streaming && (
        <Button
          size="xs"
          className="self-start"
          onClick={() => chats.ask(chatId, question, { again: answer.questionId })}
        >
          Ask again
        </Button>
      )}
    </div>
  );
}

function Files({ chatId }: { chatId: string }) {
  const { cache, client } = useServices();
  const shell = useShell();
  const input = useRef<HTMLInputElement>(null);
  const [reading, setReading] = useState<string[]>([]);
  const files = useQuery(`assistant.files.${chatId}`, () => client.assistant.files({ chatId }));
  const list: ChatFile[] = files.status === "ready" && Array.isArray(files.data) ? files.data : [];
  const [removed, setRemoved] = useState<string[]>([]);
  const attach = async (picked: File[]) => {
    await Promise.all(
      picked.map(async (file) => {
        const result = await attachFile(
          chatId,
          {
            name: file.name,
            type: file.type,
            size: file.size,
            bytes: async () => new Uint8Array(await file.arrayBuffer()),
          },
          {
            client,
            count: (up) => meter.count("files", up, 0),
            started: (id) => setReading((all) => [...all, `${id}:${file.name}`]),
          },
        );
        setReading((all) => all.filter((entry) => !entry.endsWith(`:${file.name}`)));
        if (!result.ok) shell.note(result.title, result.text);
      }),
    );
    cache.invalidate(`assistant.files.${chatId}`);
  };
  const remove = async (id: string) => {
    setRemoved((all) => [...all, id]);
    try {
      const answer = await client.assistant.detach({ id });
      if (isRefusal(answer)) shell.note("Couldn't attach it", refusalText(answer, pageLanguage()));
    } catch {
      shell.note("Couldn't attach it", CHAT_TEXTS.serverUnreachable);
    }
    cache.invalidate(`assistant.files.${chatId}`);
  };
  return (
    <div className="flex flex-wrap items-center gap-2 text-meta">
      {list
        .filter((file) => !removed.includes(file.id))
        .map((file) => (
          <span
            key={file.id}
            data-file={file.state}
            className="flex items-center gap-1 rounded-control bg-chip px-2 py-1"
          >
            <span dir="auto">{file.name}</span>
            <button type="button" aria-label={`Remove ${file.name}`} onClick={() => void remove(file.id)}>
              ×
            </button>
          </span>
        ))}
      {reading.map((entry) => (
        <span key={entry} className="rounded-control bg-chip px-2 py-1 text-muted">
          Reading {entry.slice(entry.indexOf(":") + 1)}…
        </span>
      ))}
      <input
        ref={input}
        type="file"
        multiple
        hidden
        data-attach
        accept=".pdf,.docx,.txt,.md,.markdown,application/pdf,text/plain,text/markdown"
        onChange={(event) => {
          const picked = [...(event.target.files ?? [])];
          event.target.value = "";
          void attach(picked);
        }}
      />
      <Button size="xs" variant="ghost" onClick={() => input.current?.click()}>
        Attach a file
      </Button>
    </div>
  );
}

/** The ask box of a chat; `onAsk` picks the chat it goes to. */
export function AskBox({
  onAsk,
  streaming,
  onStop,
  placeholder = "Ask about your recordings",
}: {
  onAsk: (text: string) => boolean;
  streaming: boolean;
  onStop?: () => void;
  placeholder?: string;
}) {
  const [text, setText] = useState("");
  const { dictation, shown, toggle } = useDictation(text, setText);
  const dictating = dictation.state !== "idle";
  return (
    <div className="flex w-full flex-col gap-1">
      <form
        data-ask
        className="flex w-full gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          if (!dictating && onAsk(text)) setText("");
        }}
      >
        <input
          aria-label="Ask the assistant"
          dir="auto"
          value={shown}
          readOnly={dictating}
          maxLength={8_000}
          placeholder={placeholder}
          onChange={(e) => setText(e.target.value)}
          className="flex-1 rounded-control bg-field px-3 py-2 text-body"
        />
        <DictateButton state={dictation.state} toggle={toggle} />
        {streaming && onStop ? (
          <Button variant="secondary" onClick={onStop}>
            Stop
          </Button>
        ) : (
          <Button type="submit" variant="primary" disabled={text.trim() === "" || streaming || dictating}>
            Ask
          </Button>
        )}
      </form>
      {dictation.message && (
        <p role="status" className="text-meta text-soft">
          {dictation.message}
        </p>
      )}
    </div>
  );
}

export function ChatView({ chatId, recordingId = null }: { chatId: string; recordingId?: string | null }) {
  const { client } = useServices();
  const chats = useChats();
  const stored = useQuery(`assistant.chat.${chatId}`, () => client.assistant.chat({ id: chatId }));
  const chat = stored.status === "ready" && !isRefusalAnswer(stored.data) ? (stored.data as StoredChat) : null;
  const live = chats.liveOf(chatId);
  const streaming = chats.streaming(chatId);
  const messages = joinMessages(chat?.messages ?? [], live, chats.acted);
  return (
    <div data-chat={chatId} className="flex flex-col gap-4">
      {chat && (
        <h2 dir="auto" className="text-summary font-semibold text-fg">
          {chat.title}
        </h2>
      )}
      <ol className="flex flex-col gap-4">
        {messages.map((message, i) => (
          <li key={message.id} data-role={message.role}>
            {message.role === "user" ? (
              <p dir="auto" className="ms-auto w-fit max-w-[80%] rounded-card bg-chip px-3 py-2 text-body text-fg">
                {message.text}
              </p>
            ) : (
              <AnswerView
                chatId={chatId}
                answer={message}
                streaming={streaming && live?.answer.id === message.id}
                question={messages[i - 1]?.role === "user" ? messages[i - 1].text : null}
              />
            )}
          </li>
        ))}
      </ol>
      <Files chatId={chatId} />
      <AskBox
        streaming={streaming}
        onStop={() => chats.stop(chatId)}
        onAsk={(text) => chats.ask(chatId, text, { recordingId })}
      />
    </div>
  );
}

// The chats screens, the ask box on Home with its panel, and "Ask about this one" on a recording.
import { useState } from "react";
import { Button } from "../ui/kit";
import { useServices } from "../services/context";
import { useQuery } from "../services/hooks";
import { isRefusalAnswer } from "../api/refusal";
import { Link, Loading } from "../ui/common";
import type { Chat } from "../api/schemas";
import { AskBox, ChatView } from "./ChatView";
import { useChatStore, useChats } from "./chat-store";
import { Robot } from "../ui/Robot";

export const CHATS_FIRST = 30;
export const CHATS_MORE = 30;
export const CHATS_MOST = 100;

export function ChatsScreen() {
  const { client, router } = useServices();
  const chats = useChatStore();
  const [limit, setLimit] = useState(CHATS_FIRST);
  const [q, setQ] = useState("");
  const [about, setAbout] = useState<"" | "recording" | "place">("");
  const [recent, setRecent] = useState<"" | "7" | "30">("");
  const key = `assistant.chats:${limit}:${about}:${recent}:${q}`;
  const since = recent === "" ? undefined : new Date(Date.now() - Number(recent) * 86_400_000);
  const entry = useQuery(key, () =>
    client.assistant.chats({ limit, q, ...(about ? { about } : {}), ...(since ? { since } : {}) }),
  );
  return (
    <section data-screen="chats" className="flex flex-1 flex-col gap-4 px-10 pt-10">
      <div className="flex items-center justify-between gap-2">
        <h1 className="flex items-center gap-3 text-title font-semibold text-fg">
          <Robot size={36} /> Chats
        </h1>
        <Button variant="primary" onClick={() => router.push(`/app/chats/${chats.newChat()}`)}>
          New chat
        </Button>
      </div>
      <div className="flex gap-2 text-meta">
        <input
          aria-label="Search chats"
          value={q}
          maxLength={200}
          onChange={(e) => setQ(e.target.value)}
          placeholder="Search"
          className="rounded-control bg-field px-2 py-1"
        />
        <select
          aria-label="About"
          value={about}
          onChange={(e) => setAbout(e.target.value as typeof about)}
          className="rounded-control bg-field px-2 py-1"
        >
          <option value="">All chats</option>
          <option value="recording">About a recording</option>
          <option value="place">About a place</option>
        </select>
        <select
          aria-label="How recent"
          value={recent}
          onChange={(e) => setRecent(e.target.value as typeof recent)}
          className="rounded-control bg-field px-2 py-1"
        >
          <option value="">Any time</option>
          <option value="7">Past week</option>
          <option value="30">Past month</option>
        </select>
      </div>
      <Loading state={entry} retry={() => undefined}>
        {(answer) => {
          if (isRefusalAnswer(answer)) return null;
          const items = (answer as { items: Chat[]; nextCursor: string | null }).items;
          return (
            <>
              <ul className="flex flex-col gap-1">
                {items.map((chat) => (
                  <li key={chat.id}>
                    <Link
                      to={`/app/chats/${encodeURIComponent(chat.id)}`}
                      className="flex flex-col rounded-control px-2 py-1.5 hover:bg-hover"
                    >
                      <span dir="auto" className="text-body text-fg">
                        {chat.title || "New chat"}
                      </span>
                      {chat.recordingTitle && (
                        <span dir="auto" className="text-meta text-soft">
                          {chat.recordingTitle}
                        </span>
                      )}
                    </Link>
                  </li>
                ))}
              </ul>
              {items.length >= limit && limit < CHATS_MOST && (
                <Button
                  size="sm"
                  className="self-start"
                  onClick={() => setLimit(Math.min(CHATS_MOST, limit + CHATS_MORE))}
                >
                  Show more
                </Button>
              )}
            </>
          );
        }}
      </Loading>
    </section>
  );
}

export function ChatScreen({ id }: { id: string }) {
  return (
    <section data-screen="chat" className="flex flex-1 flex-col gap-4 px-10 pt-10">
      <Link to="/app/chats" className="self-start text-meta text-soft underline">
        All chats
      </Link>
      <ChatView chatId={id} />
    </section>
  );
}

/** The ask box of Home; the chat asked in shows in the side panel. */
export function HomeAsk() {
  const chats = useChatStore();
  return (
    <div className="flex w-full max-w-2xl flex-col gap-4">
      <AskBox
        streaming={false}
        onAsk={(text) => {
          const chatId = chats.chatForAsk();
          if (!chats.ask(chatId, text)) return false;
          chats.openPanel(chatId);
          return true;
        }}
      />
    </div>
  );
}

/** "Ask about this one": one chat per recording, shown in the side panel. */
export function AskAboutRecording({ recordingId }: { recordingId: string }) {
  const chats = useChatStore();
  return (
    <Button
      size="xs"
      className="self-start"
      onClick={() => chats.openPanel(chats.chatForRecording(recordingId), recordingId)}
    >
      Ask about this one
    </Button>
  );
}

/** The assistant's side panel beside any screen. */
export function AssistantPanel() {
  const { router } = useServices();
  const chats = useChats();
  if (!chats.panelOpen) return null;
  const shown = chats.panelChat;
  return (
    <aside
      data-assistant-panel
      className="flex w-96 shrink-0 flex-col gap-3 overflow-y-auto border-s border-line bg-surface p-4"
    >
      <div className="flex items-center justify-between gap-2">
        <span className="flex items-center gap-2 font-semibold text-fg">
          <Robot expression={shown !== null && chats.streaming(shown) ? "happy" : "idle"} size={28} /> Assistant
        </span>
        <div className="flex gap-1">
          {shown !== null && (
            <Button
              size="xs"
              variant="ghost"
              onClick={() => {
                chats.closePanel();
                router.push(`/app/chats/${encodeURIComponent(shown)}`);
              }}
            >
              Open
            </Button>
          )}
          <Button size="xs" variant="ghost" onClick={() => chats.openPanel(null)}>
            New chat
          </Button>
          <Button size="xs" variant="ghost" onClick={() => chats.closePanel()}>
            Close
          </Button>
        </div>
      </div>
      {shown !== null ? (
        <ChatView chatId={shown} recordingId={chats.panelRecording} />
      ) : (
        <AskBox
          streaming={false}
          onAsk={(text) => {
            const chatId = chats.chatForAsk();
            if (!chats.ask(chatId, text)) return false;
            chats.openPanel(chatId);
            return true;
          }}
        />
      )}
    </aside>
  );
}

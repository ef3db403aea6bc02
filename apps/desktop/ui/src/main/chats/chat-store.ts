// The page's one chat store, wired to the assistant stream and the query cache, made when a chat first shows.
import { useSyncExternalStore } from "react";
import { useServices, type Services } from "../services/context";
import { live as recording } from "../recording/live-adapter";
import { ChatStore } from "./chat-model";

type ChatServices = Pick<Services, "assistant" | "cache" | "client">;

const stores = new WeakMap<ChatServices, ChatStore>();

function makeChatStore({ assistant, cache, client }: ChatServices): ChatStore {
  const chats = new ChatStore({
    ask: assistant,
    stop: (chatId) => client.assistant.stop({ chatId }),
    // A question about the recording in progress goes after the words heard so far.
    sendWords: (recordingId, ms) => recording.sendWordsNow(recordingId, ms),
    refresh: (chatId) => {
      cache.invalidate(`assistant.chat.${chatId}`);
      cache.invalidate("assistant.chats");
    },
  });
  // Leaving the page ends every running request.
  if (typeof window !== "undefined") window.addEventListener("pagehide", () => chats.abortAll());
  return chats;
}

/** The chat store of the page's services; one for the page. */
export function useChatStore(): ChatStore {
  const services = useServices();
  let chats = stores.get(services);
  if (!chats) {
    chats = makeChatStore(services);
    stores.set(services, chats);
  }
  return chats;
}

/** The chat store, showing again when it changes. */
export function useChats(): ChatStore {
  const chats = useChatStore();
  useSyncExternalStore(
    (listener) => chats.subscribe(listener),
    () => chats.snapshot,
  );
  return chats;
}

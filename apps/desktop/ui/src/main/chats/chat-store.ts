// The page's one chat store, wired to the assistant stream and the query cache.
import { useSyncExternalStore } from "react";
import { assistant, cache, client } from "../services/host";
import { live as recording } from "../recording/live-adapter";
import { ChatStore } from "./chat-model";

export const chats = new ChatStore({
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

export const useChats = () =>
  useSyncExternalStore(
    (listener) => chats.subscribe(listener),
    () => chats.snapshot,
  );

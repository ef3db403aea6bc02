// Texts of the live words, the live notes and dictation.
import { PRODUCT_NAME } from "../../brand";

export const LIVE_TEXTS = {
  unavailable:
    "No live words for this recording. Everything is still recorded; the transcript is written when you finish.",
  rate: "Too many live transcripts this hour. Everything is still recorded; the transcript is written when you finish.",
  paused: "Paused. Nothing is heard until you resume.",
  listening: "Listening. The words appear here as they're said.",
  offline: "Offline. Everything is still recorded; the live words come back with the connection.",
  connecting: "Connecting the live transcript…",
  noLiveWordsDesktop: `Live words aren't on the desktop yet. Everything is recorded and kept on this computer, encrypted; ${PRODUCT_NAME} writes the transcript when the recording finishes and uploads.`,
  noteUnavailable: "No live words",
  notePaused: "Paused",
  noteOffline: "Offline",
  noteReconnecting: "Reconnecting",
} as const;

export const DICTATION_TEXTS = {
  cantConnect: "Couldn't connect. Check the connection and try again.",
  rate: "That's a lot of dictating this hour. Try again in a while.",
  notConnected: "Dictation isn't connected yet.",
  allowMicrophone: "Allow the microphone for this page to dictate.",
  dropped: "Dictation stopped: the connection dropped.",
  stopped: "Dictation stopped.",
  limit: "Dictation stops after five minutes.",
  recording: "Dictation is off while a recording has the microphone.",
  failedStart: "Couldn't start dictating. Try again.",
} as const;

/** A position on the recording's clock as minutes and seconds, with hours from the first hour on. */
export function clockText(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}` : `${minutes}:${seconds}`;
}

// The desktop `live` adapter the screens record through, and the upload road it sends with. Made once
// when the main page starts.
import { useCallback, useSyncExternalStore } from "react";
import { inShell, type Started } from "../../recorder";
import { hasService } from "../api/config";
import { cache, client } from "../services/host";
import { onSessionChange, sessionToken } from "../auth/tokens";
import { meter } from "../store/meter";
import { markQueue } from "../upload/mark-queue";
import * as native from "../upload/native";
import { createDesktopStore } from "../upload/desktop-store";
import { createPass } from "../upload/pass";
import { createUploader, type Uploader } from "../upload/uploader";
import type { ServiceClient } from "../api/schemas";
import {
  addRecordingNote,
  configureDriver,
  finish,
  liveWordsWriting,
  liveSummary,
  recordingSeconds,
  recordingState,
  start,
  subscribeRecording,
  togglePause,
  voiceLevel,
  waitingOf,
  watchWaiting,
  type StartOptions,
  type WaitingCounts,
} from "./driver";
import { driverText } from "./recording-texts";
import { SPEECH_URL } from "../api/config";
import { DesktopLiveWords, useHeardPlans, useLiveInsights, useLiveNotes, useLiveTranscript } from "./live-words";

async function put(url: string, headers: Record<string, string>, body: Uint8Array): Promise<number> {
  const response = await fetch(url, { method: "PUT", headers, body: body as BodyInit });
  return response.status;
}

function makeUploader(serviceClient: ServiceClient): Uploader {
  const store = createDesktopStore({ client: serviceClient, native });
  const pass = createPass({
    client: serviceClient,
    store,
    put,
    count: (bytes) => meter.count("recordings", bytes, 0),
    busy: liveWordsWriting,
  });
  return createUploader({
    client: serviceClient,
    pass,
    queue: markQueue,
    native,
    signedIn: async () => (await sessionToken.get()) !== null,
  });
}

/** The uploader, when the page runs in the shell with a service. */
export const uploader: Uploader | null = inShell && hasService() ? makeUploader(client) : null;

if (uploader) {
  // A new session sends what waits at once.
  onSessionChange((token) => {
    if (token) void uploader.kick();
  });
  // An upload changes what the recording lists show.
  uploader.onOutcome((outcome) => {
    if (outcome.result === "uploaded") cache.invalidate("recordings.");
  });
}

export interface RecordingInfo {
  title: string;
  source: string;
  language: string;
  speakerCount: number;
  place: string;
  emptyTranscript: string;
  transcriptNote: string | null;
}

export function recordingInfo(started: Started | null): RecordingInfo {
  const summary = liveSummary();
  const apps = started?.origin.kind === "meeting" ? started.origin.apps : [];
  const title = started?.title
    ? started.title
    : apps.length > 0
      ? `${apps.map((app) => app.name).join(" and ")} call`
      : driverText("live.newTitle");
  return {
    title,
    source: started?.source === "mic" ? driverText("live.microphone") : driverText("live.microphoneAndComputer"),
    language: "Auto",
    speakerCount: summary.speakers,
    place: driverText("live.placeNotSet"),
    emptyTranscript: summary.empty ?? driverText("live.noLiveWordsDesktop"),
    transcriptNote: summary.note,
  };
}

const useStore = <T>(read: () => T) => useSyncExternalStore(subscribeRecording, read);

function useWaiting(recordingId: string | null): WaitingCounts | null {
  // One subscription per recording: a new one each render would start the watch over every time.
  const subscribe = useCallback(
    (listener: () => void) => (recordingId ? watchWaiting(recordingId, listener) : () => {}),
    [recordingId],
  );
  return useSyncExternalStore(subscribe, () => (recordingId ? waitingOf(recordingId) : null));
}

export function createDesktopLive(options: {
  sendWaiting: () => void;
  beforeSignOut?: (limitMs: number) => Promise<number>;
}) {
  return {
    start: (startOptions?: StartOptions) => start(startOptions),
    finish,
    togglePause,
    voiceLevel,
    useSeconds: () => useStore(recordingSeconds),
    usePaused: () => useStore(() => recordingState().paused),
    useActive: () => useStore(() => recordingState().started !== null),
    useRecordingId: () => useStore(() => recordingState().started?.recordingId ?? null),
    useInfo: () => recordingInfo(useStore(() => recordingState().started)),
    addNote: addRecordingNote,
    useWaiting,
    recordsMore: inShell,
    meetingSound: () => "computer" as const,
    useUpload: () => null,
    ...liveWordsMembers(),
    sendWaiting: options.sendWaiting,
    ...(options.beforeSignOut ? { beforeSignOut: options.beforeSignOut } : {}),
  };
}

/** The live words of a running recording, when the page runs in the shell with a service. */
export const liveWords: DesktopLiveWords | null =
  inShell && hasService() ? new DesktopLiveWords({ client, queue: markQueue, host: SPEECH_URL }) : null;

configureDriver({
  client: hasService() ? client : null,
  sendWaiting: () => void uploader?.kick(),
  queue: markQueue,
  live: liveWords,
});

export const live = createDesktopLive({
  sendWaiting: () => void uploader?.kick(),
  ...(uploader ? { beforeSignOut: (limitMs: number) => uploader.beforeSignOut(limitMs) } : {}),
});

export type DesktopLive = typeof live;

const NO_WORDS = { turns: [], turn: null };

/** What the screens read of the live words; empty without them. The choice is made once, so each hook
 * calls the same hooks on every render. */
function liveWordsMembers() {
  const words = liveWords;
  if (!words) {
    return {
      useTranscript: () => NO_WORDS.turns,
      useTurn: () => NO_WORDS.turn,
      useInsights: (_enabled = true) => null,
      useHeardPlans: (): ReturnType<typeof useHeardPlans> => [],
      useNotes: (): ReturnType<typeof useLiveNotes> => [],
      sendWordsNow: (_id: string, _ms?: number) => Promise.resolve(),
      nameSpeaker: (_speakerId: string, _name: string) => Promise.resolve(false),
    };
  }
  return {
    useTranscript: () => useLiveTranscript(words).turns,
    useTurn: () => useLiveTranscript(words).turn,
    useInsights: (enabled = true) => useLiveInsights(words, enabled),
    useHeardPlans: () => useHeardPlans(words),
    useNotes: () => useLiveNotes(words),
    sendWordsNow: (id: string, ms?: number) => words.notes.sendNow(id, ms),
    nameSpeaker: (speakerId: string, name: string) => words.notes.nameSpeaker(speakerId, name),
  };
}

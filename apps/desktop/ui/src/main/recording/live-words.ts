// The live words of the desktop recording: the live transcription session and the live notes of the
// running recording, started and stopped by the recording driver, keeping what they gather in the
// recording folder's upload state through the mark queue.
import { useEffect, useSyncExternalStore } from "react";
import { getDeviceId, type Started } from "../../recorder";
import { isRefusal } from "../api/refusal";
import { api, type Prefs, type Segment, type ServiceClient } from "../api/schemas";
import { DesktopAudioSource, liveWordsChanged, recordingState, takeWorkspaceChoice, type LiveWords } from "./driver";
import { addNote, type MarkQueue } from "../upload/mark-queue";
import { sealRecordingKeyOf } from "../upload/native";
import { installWebSocketMeter } from "../store/websocket-meter";
import { createKeySource } from "../live/keys";
import { LiveNotes, type HeardPlan, type Insights, type Turn, type SpokenLine } from "../live/notes";
import { firstSessionNumber } from "../live/segments";
import { LiveSession, type SessionDeps } from "../live/session";
import { speechSettings } from "../live/speech-settings";
import { logIgnored } from "../../shell/ignored";

export interface LiveWordsDeps {
  client: ServiceClient;
  queue: MarkQueue;
  host: string;
  /** Overrides for tests. */
  session?: Partial<SessionDeps>;
  mayLook?: () => boolean;
}

const looking = () =>
  (typeof document === "undefined" || document.visibilityState !== "hidden") &&
  (typeof navigator === "undefined" || navigator.onLine !== false);

export class DesktopLiveWords implements LiveWords {
  readonly notes: LiveNotes;
  session: LiveSession | null = null;
  private starting: string | null = null;
  private target: { id: string; dir: string } | null = null;
  /** The end of the last recording's words while it runs. */
  private ending: Promise<void> | null = null;
  private readonly registeredIds = new Set<string>();
  private readonly registrations = new Map<string, Promise<void>>();
  private readonly listeners = new Set<() => void>();
  version = 0;

  constructor(private readonly deps: LiveWordsDeps) {
    this.notes = new LiveNotes(deps.client, {
      addSegments: (id, segments) =>
        this.write(id, (state) => ({ ...state, segments: [...(state.segments ?? []), ...segments] })),
      setStored: (id, stored) => this.write(id, (state) => ({ ...state, stored })),
      addNote: (id, note) => this.write(id, addNote(note)),
      setNotesSent: (id, text) => this.write(id, (state) => ({ ...state, notesOnServer: text })),
      emit: () => this.changed(),
      mayLook: deps.mayLook ?? looking,
    });
  }

  private write(id: string, change: Parameters<MarkQueue["write"]>[1]): Promise<void> | undefined {
    const target = this.target;
    if (!target || target.id !== id) return undefined;
    return this.deps.queue.write(target.dir, change);
  }

  private changed(): void {
    this.version++;
    for (const listener of [...this.listeners]) listener();
    liveWordsChanged();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  begin(started: Started, earlier: { segments: Segment[]; notes: string[] }): void {
    const id = started.recordingId;
    if (this.session || this.starting === id) return;
    this.starting = id;
    const ending = this.ending;
    if (ending) {
      // The last recording's words still end (its last words, its last sync) in the same live notes and
      // folder target; this one begins right after, unless it was ended or replaced meanwhile.
      void ending.then(() => {
        if (this.starting !== id || this.ending) return;
        this.starting = null;
        if (recordingState().started?.recordingId === id) this.begin(started, earlier);
      });
      return;
    }
    this.target = { id, dir: started.dir };
    let last = started.fromMs ?? 0;
    const clock = () => {
      const state = recordingState();
      if (state.started?.recordingId === id) last = (state.started.fromMs ?? 0) + state.elapsedMs;
      return last;
    };
    const paused = () => recordingState().started?.recordingId === id && recordingState().paused;
    // A page loaded again during the recording takes up what its live words kept in the folder, so that
    // the next sync goes on from there instead of sending the recording's words over again from the start.
    const kept = earlier.segments.length === 0 ? this.deps.queue.peek(started.dir) : {};
    const keptSegments = kept.segments ?? [];
    // A continued recording's folder starts with the words the service already holds, stored: the live
    // notes count stored words across all runs, and the late sync sends from that count, so the folder's
    // list must hold the same words at the same positions (or the late sync would skip this run's words).
    if (earlier.segments.length > 0) {
      const held = earlier.segments;
      void this.deps.queue.write(started.dir, (state) =>
        state.segments === undefined ? { ...state, segments: [...held], stored: held.length } : state,
      );
    }
    this.notes.begin({
      id,
      clock,
      paused,
      fromMs: started.fromMs ?? 0,
      earlier: keptSegments.length > 0 ? keptSegments : earlier.segments,
      earlierNotes: kept.notes ?? earlier.notes,
      ...(keptSegments.length > 0 ? { stored: kept.stored ?? 0 } : {}),
      // Kept notes the service has not confirmed are sent again.
      ...(kept.notes !== undefined ? { notesOnServer: kept.notesOnServer ?? "" } : {}),
    });
    void this.open(started, clock, keptSegments.length > 0 ? keptSegments : earlier.segments);
  }

  private async open(started: Started, clock: () => number, earlier: Segment[]): Promise<void> {
    const id = started.recordingId;
    let prefs: Prefs | null = null;
    try {
      const answer = await this.deps.client.me.prefs();
      if (!isRefusal(answer)) prefs = api.me.prefs.answer.parse(answer);
    } catch (reason) {
      logIgnored("speech preferences", reason);
      prefs = null;
    }
    if (recordingState().started?.recordingId !== id || this.session || this.starting !== id) {
      if (this.starting === id) this.starting = null;
      return;
    }
    const session = new LiveSession({
      source: () => new DesktopAudioSource(),
      clock,
      firstSession: firstSessionNumber(earlier),
      key: createKeySource({
        client: this.deps.client,
        recording: started,
        registered: this.registeredIds,
        registrations: this.registrations,
        deviceId: getDeviceId,
        seal: sealRecordingKeyOf,
        takeWorkspace: takeWorkspaceChoice,
      }),
      settings: speechSettings(prefs),
      words: (words) => this.notes.onWords(id, words),
      state: (state) => this.notes.setState(id, state),
      refused: (refusal) => this.notes.setRefusal(id, refusal.error),
      load: () => import("../live/speech-client"),
      host: this.deps.host,
      countTraffic: () => installWebSocketMeter(),
      ...this.deps.session,
    });
    this.session = session;
    this.starting = null;
    if (recordingState().paused) void session.pause();
    else session.start();
    this.changed();
  }

  end(finalize: boolean): Promise<void> {
    const session = this.session;
    this.session = null;
    this.starting = null;
    const previous = this.ending;
    const ending = (async () => {
      if (previous) await previous;
      if (session) await session.stop(finalize);
      await this.notes.idle();
      await this.notes.syncLive();
      await this.notes.idle();
      this.notes.end();
      if (this.target) await this.deps.queue.idle(this.target.dir);
      this.target = null;
      this.changed();
    })();
    this.ending = ending;
    const done = () => {
      if (this.ending === ending) this.ending = null;
    };
    ending.then(done, done);
    return ending;
  }

  paused(paused: boolean): void {
    if (!this.session) return;
    if (paused) void this.session.pause();
    else this.session.resume();
    this.changed();
  }

  registered(id: string): boolean {
    return this.registeredIds.has(id);
  }

  summary(): { speakers: number; empty: string | null; note: string | null } {
    const running = this.session !== null;
    return {
      speakers: this.notes.speakers(),
      empty: running ? this.notes.empty() : null,
      note: running ? this.notes.note() : null,
    };
  }

  pieceMade(id: string): void {
    this.notes.pieceMade(id);
  }

  addNote(id: string, text: string): boolean {
    if (this.notes.recordingId !== id) return false;
    this.notes.addNote(text);
    return true;
  }

  // What the recording screen reads.

  private insightsCache: { version: number; value: Insights | null } = { version: -1, value: null };
  private plansCache: { version: number; value: HeardPlan[] } = { version: -1, value: [] };

  readInsights = (): Insights | null => {
    if (this.insightsCache.version !== this.version)
      this.insightsCache = { version: this.version, value: this.notes.insights() };
    return this.insightsCache.value;
  };

  readPlans = (): HeardPlan[] => {
    if (this.plansCache.version !== this.version)
      this.plansCache = { version: this.version, value: this.notes.plans() };
    return this.plansCache.value;
  };
}

export function useLiveTranscript(words: DesktopLiveWords): { turns: Turn[]; turn: SpokenLine | null } {
  const turns = useSyncExternalStore(words.subscribe, () => words.notes.turns);
  const turn = useSyncExternalStore(words.subscribe, () => words.notes.turn);
  return { turns, turn };
}

export function useLiveInsights(words: DesktopLiveWords, enabled = true): Insights | null {
  useEffect(() => {
    if (!enabled) return;
    words.notes.watching(1);
    return () => words.notes.watching(-1);
  }, [words, enabled]);
  return useSyncExternalStore(words.subscribe, words.readInsights);
}

export const useHeardPlans = (words: DesktopLiveWords): HeardPlan[] =>
  useSyncExternalStore(words.subscribe, words.readPlans);

export const useLiveNotes = (words: DesktopLiveWords): string[] =>
  useSyncExternalStore(words.subscribe, () => words.notes.notes);

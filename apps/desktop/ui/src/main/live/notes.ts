// The live notes of the recording in progress: the segments the live session settles, kept through the
// page's keep hooks and sent to the maker's service in batches; the turns shown while recording, the
// speakers as shown and their names, the talk share, key points, plans heard and the user's typed notes.
// Every service failure is swallowed; the next timer tries again.
import { isRefusal } from "../api/refusal";
import { api, sentSegments, type Segment, type ServiceClient } from "../api/schemas";
import type { LiveState, Words } from "./session";
import { LIVE_TEXTS, clockText } from "./live-texts";
import { ignoring, logIgnored } from "../../shell/ignored";

export const SYNC_QUIET_MS = 35_000;
export const DUE_CHECK_MS = 5_000;
export const HEARTBEAT_MS = 30_000;
export const NOTES_DEBOUNCE_MS = 2_000;
export const POINTS_CHECK_MS = 15_000;
export const POINTS_LEAST_SPEECH_MS = 60_000;
export const POINTS_LEAST_GAP_MS = 120_000;
export const PLANS_CHECK_MS = 5_000;
export const PLANS_LEAST_GAP_MS = 300_000;
export const PLANS_LOOK_BACK_MS = 60_000;
export const SEGMENTS_PER_SYNC = 500;
export const IDLE_WAIT_MS = 5_000;
export const TURN_WINDOW_MS = 60_000;
export const NAME_LIMIT = 60;
export const MAX_POINTS = 8;

export interface InProgress {
  id: string;
  /** The recording's position in ms, earlier runs included. */
  clock: () => number;
  paused: () => boolean;
  fromMs: number;
  earlier: Segment[];
  earlierNotes: string[];
  notesOnServer?: string;
  /** How many of the earlier segments the service has; all of them when not given. */
  stored?: number;
}

export interface KeepHooks {
  addSegments: (id: string, segments: Segment[]) => unknown;
  setStored: (id: string, stored: number) => unknown;
  addNote: (id: string, note: string) => unknown;
  setNotesSent?: (id: string, text: string) => unknown;
  /** Something the screens show changed. */
  emit: () => void;
  /** The page is visible and the machine online. */
  mayLook: () => boolean;
}

export interface NotesTimers {
  set: (run: () => void, ms: number) => unknown;
  clear: (timer: unknown) => void;
  every: (run: () => void, ms: number) => unknown;
  stopEvery: (timer: unknown) => void;
}

const globalTimers: NotesTimers = {
  set: (run, ms) => setTimeout(run, ms),
  clear: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
  every: (run, ms) => setInterval(run, ms),
  stopEvery: (timer) => clearInterval(timer as ReturnType<typeof setInterval>),
};

export interface Turn {
  /** "live-<number>", or "unknown". */
  id: string;
  speaker: string;
  initial: string;
  time: string;
  text: string;
  sp: number | null;
  s: number;
  /** Arabic-script text, shown right to left. */
  rtl: boolean;
}

export interface SpokenLine {
  text: string;
  mutedFrom: number;
}

export interface HeardPlan {
  eventId: string | null;
  title: string;
  day: string;
  time: string | null;
  saidAtMs: number;
  added: boolean;
  calledOff: boolean;
}

export interface Insights {
  keyPoints: { updated: string | null; items: string[] };
  talkShare: Array<{ speaker: number; name: string; share: number }>;
}

const ARABIC_SCRIPT = /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF]/;
const LIVE_ID = /^live-(\d+)$/;

const planKey = (plan: Pick<HeardPlan, "eventId" | "title" | "day" | "time">) =>
  plan.eventId ?? `${plan.title}|${plan.day}|${plan.time ?? ""}`;

interface Group {
  first: number; // index into segments, -1 for the open segment
  sp: number | null;
  s: number;
  texts: string[];
}

export class LiveNotes {
  recording: InProgress | null = null;
  liveState: LiveState = "off";
  refusal: "rate" | "other" | null = null;
  segments: Segment[] = [];
  stored = 0;
  open: Segment | null = null;
  pending = "";
  turns: Turn[] = [];
  turn: SpokenLine | null = null;
  frozen: Turn[] = [];
  tail = 0;
  heardOrder: number[] = [];
  names = new Map<number, string>();
  heardMs = 0;
  spoken = new Map<number, number>();
  notes: string[] = [];
  notesSent = "";
  points: string[] = [];
  pointsAt: string | null = null;
  since = 0;
  plansSince = 0;
  heardPlans = new Map<string, HeardPlan>();
  watchers = 0;
  private live: Turn[] = [];
  private lastSync = 0;
  private lastTry = 0;
  private lastPiece = 0;
  private lastPointsAsk = Number.NEGATIVE_INFINITY;
  private lastPlansAsk = 0;
  private syncing: Promise<void> | null = null;
  private askingPoints = false;
  private askingPlans = false;
  private notesTimer: unknown = null;
  private againTimer: unknown = null;
  private loops: unknown[] = [];
  private readonly timers: NotesTimers;
  private readonly now: () => number;

  constructor(
    private readonly client: ServiceClient,
    private readonly hooks: KeepHooks,
    options: { timers?: NotesTimers; now?: () => number } = {},
  ) {
    this.timers = options.timers ?? globalTimers;
    this.now = options.now ?? (() => Date.now());
  }

  get recordingId(): string | null {
    return this.recording?.id ?? null;
  }

  begin(recording: InProgress): void {
    this.forget();
    this.recording = recording;
    this.segments = [...recording.earlier];
    this.stored = Math.min(recording.stored ?? this.segments.length, this.segments.length);
    this.tail = this.segments.length;
    const now = this.now();
    this.lastSync = this.lastTry = this.lastPiece = now;
    this.notes = [...recording.earlierNotes];
    this.notesSent = recording.notesOnServer ?? this.notes.join("\n");
    this.since = this.plansSince = recording.fromMs;
    this.lastPlansAsk = now;
    this.loops = [
      this.timers.every(() => this.dueCheck(), DUE_CHECK_MS),
      this.timers.every(() => void this.askPoints(), POINTS_CHECK_MS),
      this.timers.every(() => void this.askPlans(), PLANS_CHECK_MS),
    ];
    this.hooks.emit();
  }

  /** Stops the timers; what was gathered stays readable until the next `begin`. */
  end(): void {
    for (const loop of this.loops) this.timers.stopEvery(loop);
    this.loops = [];
    if (this.notesTimer !== null) this.timers.clear(this.notesTimer);
    if (this.againTimer !== null) this.timers.clear(this.againTimer);
    this.notesTimer = this.againTimer = null;
    this.recording = null;
    this.liveState = "off";
    this.hooks.emit();
  }

  forget(): void {
    this.end();
    this.refusal = null;
    this.segments = [];
    this.stored = 0;
    this.open = null;
    this.pending = "";
    this.turns = [];
    this.live = [];
    this.turn = null;
    this.frozen = [];
    this.tail = 0;
    this.heardOrder = [];
    this.names = new Map();
    this.heardMs = 0;
    this.spoken = new Map();
    this.notes = [];
    this.notesSent = "";
    this.points = [];
    this.pointsAt = null;
    this.heardPlans = new Map();
    this.lastPointsAsk = Number.NEGATIVE_INFINITY;
  }

  private current(id: string): boolean {
    return this.recording !== null && this.recording.id === id;
  }

  setState(id: string, state: LiveState): void {
    if (!this.current(id)) return;
    this.liveState = state;
    this.hooks.emit();
  }

  setRefusal(id: string, error: string): void {
    if (!this.current(id)) return;
    this.refusal = error === "rate" ? "rate" : "other";
  }

  onWords(id: string, words: Words): void {
    if (!this.current(id)) return;
    if (words.settled.length > 0) {
      this.segments.push(...words.settled);
      try {
        void Promise.resolve(this.hooks.addSegments(id, words.settled)).catch(ignoring("live notes: keep segments"));
      } catch {
        // The keep hooks' failures are theirs to log.
      }
      for (const segment of words.settled) {
        const length = Math.max(0, segment.e - segment.s);
        this.heardMs += length;
        if (segment.sp !== null) this.spoken.set(segment.sp, (this.spoken.get(segment.sp) ?? 0) + length);
      }
    }
    for (const segment of [...words.settled, ...(words.open ? [words.open] : [])]) {
      if (segment.sp !== null && !this.heardOrder.includes(segment.sp)) this.heardOrder.push(segment.sp);
    }
    this.open = words.open;
    this.pending = words.pending;
    this.rebuild();
    this.hooks.emit();
  }

  pieceMade(id: string): void {
    if (!this.current(id)) return;
    this.lastPiece = this.now();
    void this.syncLive();
  }

  // Speakers.

  /** The speaker as shown: its name, "Speaker <n>" among the unnamed, or "Someone". */
  label(sp: number | null): { speaker: string; initial: string } {
    if (sp === null) return { speaker: "Someone", initial: "?" };
    const name = this.names.get(sp);
    if (name) return { speaker: name, initial: name.charAt(0).toUpperCase() };
    const unnamed = this.heardOrder.filter((n) => !this.names.has(n));
    const at = unnamed.indexOf(sp);
    const n = at < 0 ? unnamed.length + 1 : at + 1;
    return { speaker: `Speaker ${n}`, initial: String(n) };
  }

  speakers(): number {
    return this.heardOrder.length;
  }

  async nameSpeaker(speakerId: string, name: string): Promise<boolean> {
    const recording = this.recording;
    const match = LIVE_ID.exec(speakerId);
    const trimmed = name.trim().slice(0, NAME_LIMIT);
    if (!recording || !match || trimmed === "") return false;
    const number = Number(match[1]);
    let answer: unknown;
    try {
      answer = await this.client.recordings.setSpeakers({ id: recording.id, names: { [String(number)]: trimmed } });
    } catch (reason) {
      logIgnored("speaker name", reason);
      return false;
    }
    if (isRefusal(answer)) return false;
    if (this.recording === recording) {
      this.names.set(number, trimmed);
      this.relabel();
      this.hooks.emit();
    }
    return true;
  }

  private relabel(): void {
    const fix = (turn: Turn) => {
      const shown = this.label(turn.sp);
      return shown.speaker === turn.speaker && shown.initial === turn.initial ? turn : { ...turn, ...shown };
    };
    this.frozen = this.frozen.map(fix);
    this.live = this.live.map(fix);
    this.turns = [...this.frozen, ...this.live];
  }

  // Turns.

  private makeTurn(sp: number | null, s: number, text: string): Turn {
    return {
      id: sp === null ? "unknown" : `live-${sp}`,
      ...this.label(sp),
      time: clockText(s),
      text,
      sp,
      s,
      rtl: ARABIC_SCRIPT.test(text),
    };
  }

  private rebuild(): void {
    const groups: Group[] = [];
    const add = (segment: Segment, index: number) => {
      const last = groups.at(-1);
      if (last && last.sp === segment.sp && segment.s - last.s < TURN_WINDOW_MS) last.texts.push(segment.t);
      else groups.push({ first: index, sp: segment.sp, s: segment.s, texts: [segment.t] });
    };
    for (let i = this.tail; i < this.segments.length; i++) add(this.segments[i], i);
    if (this.open) add(this.open, -1);
    let made = groups.map((g) => this.makeTurn(g.sp, g.s, g.texts.join(" ")));
    if (made.length === 0 && this.pending.trim() !== "") made = [this.makeTurn(null, this.recording?.clock() ?? 0, "")];
    // A turn unchanged from the one shown at the same place stays the same object.
    made = made.map((turn, i) => {
      const before = this.live[i];
      return before &&
        before.s === turn.s &&
        before.text === turn.text &&
        before.sp === turn.sp &&
        before.speaker === turn.speaker
        ? before
        : turn;
    });
    const settledStarts = groups.map((g, i) => ({ g, i })).filter(({ g }) => g.first >= 0);
    if (settledStarts.length > 1) {
      const keep = settledStarts.at(-1)!;
      this.frozen = [...this.frozen, ...made.slice(0, keep.i)];
      made = made.slice(keep.i);
      this.tail = keep.g.first;
    }
    this.live = made;
    this.turns = [...this.frozen, ...made];
    const last = this.turns.at(-1);
    if (!last) {
      this.turn = null;
      return;
    }
    const pending = last.text === "" ? this.pending.replace(/^\s+/, "") : this.pending;
    this.turn = { text: last.text + pending, mutedFrom: last.text.length };
  }

  // Insights.

  insights(): Insights | null {
    const known = [...this.spoken.entries()];
    const total = known.reduce((sum, [, ms]) => sum + ms, 0);
    const talkShare = known
      .map(([speaker, ms]) => ({ speaker, name: this.label(speaker).speaker, share: total > 0 ? ms / total : 0 }))
      .sort((a, b) => b.share - a.share);
    if (this.points.length === 0 && this.heardOrder.length === 0) return null;
    return { keyPoints: { updated: this.pointsAt, items: [...this.points] }, talkShare };
  }

  watching(delta: 1 | -1): void {
    this.watchers = Math.max(0, this.watchers + delta);
  }

  plans(): HeardPlan[] {
    return [...this.heardPlans.values()];
  }

  // Texts.

  empty(): string {
    if (this.liveState === "unavailable") return this.refusal === "rate" ? LIVE_TEXTS.rate : LIVE_TEXTS.unavailable;
    if (this.recording?.paused()) return LIVE_TEXTS.paused;
    if (this.liveState === "live") return LIVE_TEXTS.listening;
    if (this.liveState === "offline") return LIVE_TEXTS.offline;
    return LIVE_TEXTS.connecting;
  }

  note(): string | null {
    if (this.liveState === "unavailable") return LIVE_TEXTS.noteUnavailable;
    if (this.recording?.paused()) return LIVE_TEXTS.notePaused;
    if (this.liveState === "offline") return LIVE_TEXTS.noteOffline;
    if (this.liveState === "connecting" && this.turns.length > 0) return LIVE_TEXTS.noteReconnecting;
    return null;
  }

  // Notes.

  addNote(text: string): void {
    const recording = this.recording;
    if (!recording || this.notes.includes(text)) return;
    this.notes = [...this.notes, text];
    try {
      void Promise.resolve(this.hooks.addNote(recording.id, text)).catch(ignoring("live notes: keep a note"));
    } catch {
      // As above.
    }
    this.hooks.emit();
    if (this.notesTimer !== null) this.timers.clear(this.notesTimer);
    this.notesTimer = this.timers.set(() => {
      this.notesTimer = null;
      void this.syncLive();
    }, NOTES_DEBOUNCE_MS);
  }

  // Sync.

  private dueCheck(): void {
    if (this.now() - Math.max(this.lastTry, this.lastPiece) >= SYNC_QUIET_MS) void this.syncLive();
  }

  /** Sends what the service has not stored yet, the notes when they changed, or a heartbeat. */
  syncLive(): Promise<void> {
    const recording = this.recording;
    if (!recording || this.syncing) return this.syncing ?? Promise.resolve();
    const base = this.stored;
    const batch = this.segments.slice(base, base + SEGMENTS_PER_SYNC);
    const notesText = this.notes.join("\n");
    const notesChanged = notesText !== this.notesSent;
    if (batch.length === 0 && !notesChanged && this.now() - this.lastSync < HEARTBEAT_MS) return Promise.resolve();
    this.lastTry = this.now();
    const run = (async () => {
      let answer: unknown;
      try {
        answer = await this.client.recordings.sync({
          id: recording.id,
          base,
          segments: sentSegments(batch),
          ...(notesChanged ? { yourNotes: notesText } : {}),
          durationMs: Math.round(recording.clock()),
        });
      } catch (reason) {
        logIgnored("live sync", reason);
        return;
      }
      if (isRefusal(answer) || this.recording !== recording) return;
      const parsed = api.recordings.sync.answer.safeParse(answer);
      if (!parsed.success) return;
      this.lastSync = this.now();
      this.stored = Math.min(parsed.data.stored, this.segments.length);
      try {
        void Promise.resolve(this.hooks.setStored(recording.id, this.stored)).catch(
          ignoring("live notes: keep the stored count"),
        );
      } catch {
        // As above.
      }
      if (notesChanged && parsed.data.stored >= base) {
        this.notesSent = notesText;
        try {
          void Promise.resolve(this.hooks.setNotesSent?.(recording.id, notesText)).catch(
            ignoring("live notes: mark notes sent"),
          );
        } catch {
          // As above.
        }
      }
      const notesWaiting = this.notesTimer === null && this.notes.join("\n") !== this.notesSent;
      if (notesWaiting || parsed.data.stored < base) {
        if (this.againTimer !== null) this.timers.clear(this.againTimer);
        this.againTimer = this.timers.set(() => {
          this.againTimer = null;
          void this.syncLive();
        }, NOTES_DEBOUNCE_MS);
      }
    })();
    this.syncing = run.finally(() => {
      this.syncing = null;
    });
    return this.syncing;
  }

  /** Waits while a sync is in flight, at most `ms`. */
  async idle(ms = IDLE_WAIT_MS): Promise<void> {
    const started = this.now();
    while (this.syncing) {
      const left = ms - (this.now() - started);
      if (left <= 0) return;
      let timer: unknown = null;
      await Promise.race([this.syncing, new Promise<void>((resolve) => (timer = this.timers.set(resolve, left)))]);
      this.timers.clear(timer);
    }
  }

  /** Waits for a sync in flight, then syncs, all within `ms`. */
  async sendNow(id: string, ms = IDLE_WAIT_MS): Promise<void> {
    if (!this.current(id)) return;
    const started = this.now();
    await this.idle(ms);
    const left = ms - (this.now() - started);
    if (left <= 0) return;
    let timer: unknown = null;
    await Promise.race([this.syncLive(), new Promise<void>((resolve) => (timer = this.timers.set(resolve, left)))]);
    this.timers.clear(timer);
  }

  private storedEnd(): number {
    return this.stored > 0 ? this.segments[this.stored - 1].e : 0;
  }

  // Key points and plans.

  async askPoints(): Promise<void> {
    const recording = this.recording;
    if (!recording || this.watchers === 0 || recording.paused() || !this.hooks.mayLook() || this.askingPoints) return;
    if (this.now() - this.lastPointsAsk < POINTS_LEAST_GAP_MS || this.heardMs < POINTS_LEAST_SPEECH_MS) return;
    this.askingPoints = true;
    try {
      await this.syncLive();
      const t = this.storedEnd();
      if (t <= this.since || this.recording !== recording) return;
      this.lastPointsAsk = this.now();
      const answer = await this.client.recordings.highlight({ id: recording.id, sinceMs: this.since });
      if (isRefusal(answer) || this.recording !== recording) return;
      const parsed = api.recordings.highlight.answer.safeParse(answer);
      if (!parsed.success) return;
      this.since = t;
      const fresh = parsed.data.points.filter(
        (point, i, all) => !this.points.includes(point) && all.indexOf(point) === i,
      );
      this.points = [...this.points, ...fresh].slice(-MAX_POINTS);
      this.pointsAt = clockText(recording.clock());
      this.hooks.emit();
    } catch (reason) {
      // Tried again on the next check.
      logIgnored("key points", reason);
    } finally {
      this.askingPoints = false;
    }
  }

  async askPlans(): Promise<void> {
    const recording = this.recording;
    if (!recording || recording.paused() || !this.hooks.mayLook() || this.askingPlans) return;
    if (this.now() - this.lastPlansAsk < PLANS_LEAST_GAP_MS) return;
    this.askingPlans = true;
    try {
      await this.syncLive();
      const t = this.storedEnd();
      if (t <= this.plansSince || this.recording !== recording) return;
      this.lastPlansAsk = this.now();
      const answer = await this.client.recordings.eventsSoFar({
        id: recording.id,
        sinceMs: Math.max(0, this.plansSince - PLANS_LOOK_BACK_MS),
      });
      if (isRefusal(answer) || this.recording !== recording) return;
      const parsed = api.recordings.eventsSoFar.answer.safeParse(answer);
      if (!parsed.success) return;
      this.plansSince = t;
      this.mergePlans(parsed.data.events);
      this.hooks.emit();
    } catch (reason) {
      // Tried again on the next check.
      logIgnored("heard plans", reason);
    } finally {
      this.askingPlans = false;
    }
  }

  mergePlans(events: HeardPlan[]): void {
    const next = new Map(this.heardPlans);
    for (const event of events) {
      const key = planKey(event);
      if (event.calledOff && !event.added) next.delete(key);
      else next.set(key, event);
    }
    this.heardPlans = next;
  }
}

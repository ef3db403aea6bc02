// The screens' keyed cache of RPC answers: one entry per call and scope, loaded by a reader, newest load wins.
import { isRefusal, refusalText } from "./refusal";
import type { PageLanguage } from "../i18n/languages";

export type EntryState<T> =
  | { status: "loading" }
  | { status: "ready"; data: T }
  | { status: "refused"; text: string; error: string }
  | { status: "failed"; error: unknown };

export type Reader<T> = () => Promise<T>;

interface Entry {
  state: EntryState<unknown>;
  listeners: Set<() => void>;
  loading: boolean;
  reader: Reader<unknown> | null;
  run: number;
  loadingTimer: unknown;
}

interface Poll {
  timer: unknown;
  pollers: number;
}

export const LOADING_FLAG_MS = 20_000;

export interface CacheOptions {
  language?: () => PageLanguage;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
  setRepeat?: (run: () => void, ms: number) => unknown;
  clearRepeat?: (timer: unknown) => void;
  /** Whether the document is hidden; polling skips ticks while it is. */
  hidden?: () => boolean;
}

const LOADING: EntryState<never> = { status: "loading" };

/** A refusal counts as data when it carries an `id` too (a record whose own field is named `error`). */
const refusedAnswer = (answer: unknown) => isRefusal(answer) && !("id" in (answer as object));

export class QueryCache {
  private readonly entries = new Map<string, Entry>();
  private readonly polls = new Map<string, Poll>();
  private readonly language: () => PageLanguage;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;
  private readonly setRepeat: (run: () => void, ms: number) => unknown;
  private readonly clearRepeat: (timer: unknown) => void;
  private readonly hidden: () => boolean;

  constructor(options: CacheOptions = {}) {
    this.language = options.language ?? (() => "en");
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer = options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
    this.setRepeat = options.setRepeat ?? ((run, ms) => setInterval(run, ms));
    this.clearRepeat = options.clearRepeat ?? ((timer) => clearInterval(timer as ReturnType<typeof setInterval>));
    this.hidden = options.hidden ?? (() => typeof document !== "undefined" && document.visibilityState === "hidden");
  }

  get<T>(key: string): EntryState<T> {
    return (this.entries.get(key)?.state ?? LOADING) as EntryState<T>;
  }

  subscribe(key: string, listener: () => void): () => void {
    const entry = this.entry(key);
    entry.listeners.add(listener);
    return () => entry.listeners.delete(listener);
  }

  async load<T>(key: string, reader: Reader<T>, force = false): Promise<void> {
    const entry = this.entry(key);
    entry.reader = reader as Reader<unknown>;
    if (!force && (entry.loading || entry.state.status === "ready" || entry.state.status === "refused")) return;
    if (force && entry.state.status === "failed") this.change(entry, LOADING);
    const run = ++entry.run;
    entry.loading = true;
    if (entry.loadingTimer !== null) this.clearTimer(entry.loadingTimer);
    entry.loadingTimer = this.setTimer(() => {
      entry.loading = false;
      entry.loadingTimer = null;
    }, LOADING_FLAG_MS);
    let next: EntryState<unknown>;
    try {
      const answer = await reader();
      next = refusedAnswer(answer)
        ? {
            status: "refused",
            text: refusalText(answer as { error: string; message?: string }, this.language()),
            error: (answer as { error: string }).error,
          }
        : { status: "ready", data: answer };
    } catch (error) {
      next = entry.state.status === "ready" ? entry.state : { status: "failed", error };
    }
    if (run !== entry.run) return;
    entry.loading = false;
    if (entry.loadingTimer !== null) this.clearTimer(entry.loadingTimer);
    entry.loadingTimer = null;
    this.change(entry, next);
  }

  /** Changes the data of a ready entry; other entries stay as they are. */
  set<T>(key: string, change: (data: T) => T): void {
    const entry = this.entries.get(key);
    if (!entry || entry.state.status !== "ready") return;
    this.change(entry, { status: "ready", data: change(entry.state.data as T) });
  }

  setAll<T>(prefix: string, change: (data: T) => T): void {
    for (const key of this.keysWith(prefix)) this.set(key, change);
  }

  /** Reloads the key every `periodMs` while someone polls it; answers the function that stops this poller. */
  poll(key: string, periodMs: number): () => void {
    let poll = this.polls.get(key);
    if (!poll) {
      const tick = () => {
        const entry = this.entries.get(key);
        if (!entry || entry.listeners.size === 0 || !entry.reader || entry.loading || this.hidden()) return;
        void this.load(key, entry.reader, true);
      };
      poll = { timer: this.setRepeat(tick, periodMs), pollers: 0 };
      this.polls.set(key, poll);
    }
    poll.pollers++;
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      const current = this.polls.get(key);
      if (!current || --current.pollers > 0) return;
      this.clearRepeat(current.timer);
      this.polls.delete(key);
    };
  }

  /** Called when the document becomes visible: polled keys are reloaded at once. */
  visible(): void {
    for (const key of this.polls.keys()) {
      const entry = this.entries.get(key);
      if (entry?.reader && entry.listeners.size > 0 && !entry.loading) void this.load(key, entry.reader, true);
    }
  }

  /** Reloads every watched entry under the prefix and drops the unwatched ones. */
  invalidate(prefix: string): void {
    for (const key of this.keysWith(prefix)) {
      const entry = this.entries.get(key)!;
      if (entry.listeners.size > 0 && entry.reader) void this.load(key, entry.reader, true);
      else if (entry.listeners.size === 0) this.entries.delete(key);
    }
  }

  private keysWith(prefix: string): string[] {
    return [...this.entries.keys()].filter((key) => key.startsWith(prefix));
  }

  private entry(key: string): Entry {
    let entry = this.entries.get(key);
    if (!entry) {
      entry = { state: LOADING, listeners: new Set(), loading: false, reader: null, run: 0, loadingTimer: null };
      this.entries.set(key, entry);
    }
    return entry;
  }

  private change(entry: Entry, state: EntryState<unknown>): void {
    entry.state = state;
    for (const listener of [...entry.listeners]) listener();
  }
}

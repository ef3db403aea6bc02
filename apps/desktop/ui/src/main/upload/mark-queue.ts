// Writes of a folder's upload state while it is being recorded: one queue per folder, each write applied
// to the queue's copy of the state and sent whole. The copy is also kept in the window's session storage,
// so a reload during a recording (or the web process's crash, which reloads the page) starts from what was
// written before instead of replacing the file with only what comes after.
import { session, type GuardedStorage } from "../store/storage";
import { uploadMark, type UploadState } from "./native";
import { logIgnored } from "../../shell/ignored";

export type Change = (state: UploadState) => UploadState;

const SESSION_PREFIX = "quon:upload-state:";

export interface MarkQueueOptions {
  mark?: (dir: string, state: UploadState) => Promise<void>;
  storage?: GuardedStorage;
  now?: () => number;
}

export class MarkQueue {
  private readonly states = new Map<string, UploadState>();
  private readonly tails = new Map<string, Promise<void>>();
  private readonly mark: (dir: string, state: UploadState) => Promise<void>;
  private readonly storage: GuardedStorage;
  private readonly now: () => number;

  constructor(options: MarkQueueOptions = {}) {
    this.mark = options.mark ?? uploadMark;
    this.storage = options.storage ?? session;
    this.now = options.now ?? Date.now;
  }

  private kept(dir: string): UploadState {
    const text = this.storage.get(SESSION_PREFIX + dir);
    if (!text) return {};
    try {
      const value = JSON.parse(text);
      return typeof value === "object" && value !== null && !Array.isArray(value) ? value : {};
    } catch (reason) {
      logIgnored("kept upload state", reason);
      return {};
    }
  }

  /** Applies a change after the folder's earlier writes; a failing write is ignored. */
  write(dir: string, change: Change): Promise<void> {
    const previous = this.tails.get(dir) ?? Promise.resolve();
    const next = previous.then(async () => {
      const current = this.states.get(dir) ?? this.kept(dir);
      const state = { ...change(current), atMs: this.now() };
      this.states.set(dir, state);
      this.storage.set(SESSION_PREFIX + dir, JSON.stringify(state));
      try {
        await this.mark(dir, state);
      } catch (reason) {
        console.warn("[upload] the upload state of a recording wasn't written", reason);
      }
    });
    this.tails.set(dir, next);
    return next;
  }

  /** The folder's state as the queue last wrote it (or as kept over a reload); a copy. */
  peek(dir: string): UploadState {
    return structuredClone(this.states.get(dir) ?? this.kept(dir));
  }

  /** Waits for the folder's queued writes. */
  idle(dir: string): Promise<void> {
    return this.tails.get(dir) ?? Promise.resolve();
  }

  /** The folder no longer records: its kept copy is not needed after a reload. */
  forget(dir: string): void {
    this.storage.remove(SESSION_PREFIX + dir);
  }
}

export const markQueue = new MarkQueue();

/** `notes` gains the note at the end unless it is already there. */
export const addNote =
  (note: string): Change =>
  (state) => ({ ...state, notes: (state.notes ?? []).includes(note) ? state.notes : [...(state.notes ?? []), note] });

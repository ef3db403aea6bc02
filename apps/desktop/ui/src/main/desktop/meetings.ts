// The meeting settings as the Recording section shows them: a change shows at once, the whole settings go
// to the native side, and a failed save puts back what showed before. `alwaysAskApps` is never shown and
// goes back as it came.
import type { Settings } from "../../recorder";

export const MEETING_TEXTS = {
  readFailed: "Couldn't read the meeting settings",
  notSaved: "Not saved. Try again",
  description: "When a call starts in another app, Quon asks whether to record it.",
  none: "None",
} as const;

export interface MeetingsState {
  settings: Settings | null;
  error: string | null;
}

export type Switch = "detectMeetings" | "respectFocus";

export interface MeetingsDeps {
  read: () => Promise<Settings>;
  save: (settings: Settings) => Promise<unknown>;
}

export class MeetingsModel {
  state: MeetingsState = { settings: null, error: null };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: MeetingsDeps) {}

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(next: MeetingsState): void {
    this.state = next;
    for (const listener of this.listeners) listener();
  }

  async load(): Promise<void> {
    try {
      const settings = await this.deps.read();
      if (!isSettings(settings)) throw new Error("malformed meeting settings");
      // Settings that arrived by event meanwhile are newer.
      if (this.state.settings === null) this.set({ settings, error: null });
    } catch (reason) {
      console.warn("[settings] the meeting settings weren't read", reason);
      if (this.state.settings === null) this.set({ settings: null, error: MEETING_TEXTS.readFailed });
    }
  }

  /** Every "meeting:settings" replaces the shown settings. */
  heard(settings: Settings): void {
    this.set({ settings, error: null });
  }

  async change(key: Switch, value: boolean): Promise<void> {
    const before = this.state.settings;
    if (!before) return;
    const merged: Settings = { ...before, [key]: value };
    this.set({ settings: merged, error: null });
    try {
      const saved = await this.deps.save(merged);
      this.set({ settings: isSettings(saved) ? saved : merged, error: null });
    } catch (reason) {
      console.warn("[settings] the meeting settings weren't saved", reason);
      this.set({ settings: before, error: MEETING_TEXTS.notSaved });
    }
  }
}

function isSettings(value: unknown): value is Settings {
  if (typeof value !== "object" || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.detectMeetings === "boolean" &&
    typeof v.respectFocus === "boolean" &&
    Array.isArray(v.ignoredApps) &&
    Array.isArray(v.alwaysAskApps)
  );
}

/** The section's rows as shown: "Quiet during Focus" is off-limits while meetings aren't noticed. */
export function meetingRows(settings: Settings) {
  return {
    detect: { checked: settings.detectMeetings, disabled: false },
    focus: { checked: settings.respectFocus, disabled: !settings.detectMeetings },
    ignored:
      settings.ignoredApps.length > 0 ? settings.ignoredApps.map((app) => app.name).join(", ") : MEETING_TEXTS.none,
  };
}

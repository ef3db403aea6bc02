// The prompt card as the native prompt sends it, and the rule for applying its state answers.
import type { InstalledApp } from "../recorder/recorder";

export type Card =
  | { kind: "ask"; apps: InstalledApp[] }
  | { kind: "starting"; apps: InstalledApp[] }
  | { kind: "recording"; apps: InstalledApp[] }
  | { kind: "failed"; error: string }
  | { kind: "silent"; channel: "mic" | "system" }
  | { kind: "ended"; apps: InstalledApp[] }
  | { kind: "saved"; durationMs: number; dir: string };

export interface PromptState {
  seq: number;
  card: Card | null;
}

export const INITIAL_STATE: PromptState = { seq: 0, card: null };

/**
 * Applies the answer to `prompt_state`. It may have been computed before an event the page already
 * applied, so it counts only when its number is not older; a tie accepts it. Events always apply.
 */
export function applyStateAnswer(held: PromptState, answer: PromptState): PromptState {
  return answer.seq >= held.seq ? answer : held;
}

/** Milliseconds before a card of this kind acts by itself, or null for kinds that stay. */
export function countdownOf(kind: string): number | null {
  switch (kind) {
    case "ask":
      return 15_000;
    case "recording":
      return 4_000;
    case "saved":
      return 6_000;
    case "ended":
      return 60_000;
    default:
      return null;
  }
}

/** The command a finished countdown sends: "ended" stops the recording, the others only close. */
export function countdownCommand(kind: string): "prompt_stop" | "prompt_dismiss" {
  return kind === "ended" ? "prompt_stop" : "prompt_dismiss";
}

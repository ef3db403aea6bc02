// The arrival greeting on Home: played once per page instance when Home first shows, and again each time
// the desktop window is opened anew while the page rests on Home.
import { session } from "../store/storage";
import { SESSION_KEYS } from "../store/settings";

export interface ArrivalCheck {
  /** The window was opened again ("window-opened"): replay even when played before. */
  again: boolean;
  /** The route's screen the page shows. */
  screen: string;
  recording: boolean;
  onboarded: boolean;
  /** The greeting was already played in this page instance. */
  opened: boolean;
}

/** Whether the arrival greeting plays now. */
export function arrivalDue(check: ArrivalCheck): boolean {
  if (check.screen !== "home" || check.recording || !check.onboarded) return false;
  return check.again || !check.opened;
}

/** Runs the arrival check; answers true when the greeting is to play, and remembers that it played. */
export function arrive(check: Omit<ArrivalCheck, "opened">): boolean {
  if (!arrivalDue({ ...check, opened: session.get(SESSION_KEYS.opened) === "1" })) return false;
  session.set(SESSION_KEYS.opened, "1");
  return true;
}

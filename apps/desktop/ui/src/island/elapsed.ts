/** The island's time moves only when a level event reaches another whole second. */
export function nextElapsed(current: number, eventMs: number): number {
  return Math.floor(current / 1000) === Math.floor(eventMs / 1000) ? current : eventMs;
}

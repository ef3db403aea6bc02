// Loads the page-side modules afresh against a new stand-in of the native side.
import { vi } from "vitest";
import { installStandIn, type StandInOptions } from "../test-support/stand-in-bridge.js";

export type { StandIn } from "../test-support/stand-in-bridge.js";

export async function freshShell(options: StandInOptions = {}) {
  vi.resetModules();
  const standIn = installStandIn(globalThis, options);
  const bridge = await import("../src/shell/bridge");
  const recorder = await import("../src/recorder/recorder");
  return { standIn, bridge, recorder };
}

export function leaveShell() {
  const global = globalThis as Record<string, unknown>;
  delete global.__quonShell;
  delete global.webkit;
  delete global.__standIn;
}

/** Lets pending promise callbacks run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The stand-in's reply handler, for spying on what the page sends. */
export function replyHandler(): { postMessage(message: string): Promise<unknown> } {
  return (globalThis as unknown as Window).webkit!.messageHandlers!.quon!;
}

// Preview mode: the prompt page opened outside the shell (in a browser during design work) shows a
// sample card named by the address's `card` parameter and logs the commands it would send.
import type { Card, PromptState } from "./card";

const zoom = { id: "us.zoom.xos", name: "zoom.us" };
const chrome = { id: "com.google.Chrome", name: "Google Chrome" };

export const PREVIEW_SAMPLES: Record<string, Card> = {
  ask: { kind: "ask", apps: [zoom, chrome] },
  starting: { kind: "starting", apps: [zoom] },
  recording: { kind: "recording", apps: [zoom] },
  failed: { kind: "failed", error: "No input device is available." },
  silent: { kind: "silent", channel: "system" },
  ended: { kind: "ended", apps: [chrome] },
  saved: { kind: "saved", durationMs: 2_520_000, dir: "/tmp" },
};

export function previewState(search: string): PromptState {
  const name = new URLSearchParams(search).get("card") ?? "ask";
  return { seq: 1, card: Object.hasOwn(PREVIEW_SAMPLES, name) ? PREVIEW_SAMPLES[name] : null };
}

export async function previewCall(command: string): Promise<unknown> {
  if (command === "prompt_state") return previewState(window.location.search);
  console.info("preview:", command);
  return undefined;
}

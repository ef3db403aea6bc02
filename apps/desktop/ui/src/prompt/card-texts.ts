// The texts of the prompt cards.
import type { InstalledApp } from "../recorder/recorder";

export type Platform = "mac" | "windows" | "linux";

export function platformFromUserAgent(userAgent: string): Platform {
  if (userAgent.includes("Mac")) return "mac";
  if (userAgent.includes("Windows")) return "windows";
  return "linux";
}

/** The applications' names in card order: "An app", "A", "A and B", "A, B and C". */
export function appsText(apps: InstalledApp[]): string {
  const names = apps.map((app) => app.name);
  if (names.length === 0) return "An app";
  if (names.length === 1) return names[0];
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function appsVerb(apps: InstalledApp[]): "is" | "are" {
  return apps.length > 1 ? "are" : "is";
}

const roundHalfUp = (value: number) => Math.floor(value + 0.5);

/** "{n} min" from half a minute on, else "{n} s" (at least 1); no hours. */
export function durationText(durationMs: number): string {
  const minutes = roundHalfUp(durationMs / 60_000);
  if (minutes >= 1) return `${minutes} min`;
  return `${Math.max(1, roundHalfUp(durationMs / 1000))} s`;
}

export function silentMicText(platform: Platform, product: string): string {
  switch (platform) {
    case "mac":
      return `Ten seconds of silence. Allow the microphone for ${product} in System Settings;`;
    case "windows":
      return "Ten seconds of silence. Check that the microphone isn't muted and that Windows lets desktop apps use it (Settings \u203a Privacy & security \u203a Microphone);";
    case "linux":
      return "Ten seconds of silence. Check the input in your sound settings and that it isn't muted;";
  }
}

export function silentSystemText(product: string): string {
  return `Ten seconds of silence from this computer. Allow System Audio Recording for ${product} in System Settings;`;
}

/** The settings button of the "silent" card, or null where the platform has none to open. */
export function silentSettingsLabel(platform: Platform): string | null {
  switch (platform) {
    case "windows":
      return "Open Windows Settings";
    case "mac":
      return "Open System Settings";
    case "linux":
      return null;
  }
}

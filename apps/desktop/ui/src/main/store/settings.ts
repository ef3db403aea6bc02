// The display settings and remembered choices the main page keeps in local storage. They apply before
// the account answers, so the first screen already has the user's theme, text size and language.
import { THEME_KEY, applyTheme } from "../../theme";
import { resolveLanguage, type PageLanguage } from "../i18n/languages";
import { local } from "./storage";

export const KEYS = {
  theme: THEME_KEY,
  textSize: "quon:text-size",
  appLanguage: "quon:app-lang",
  onboardingLanguage: "quon:onboarding-lang",
  onboarded: "quon:onboarded",
  passkeyOffer: "quon:passkey-offer",
  pickTip: "quon.pickTip",
  recordMeeting: "quon:record-meeting",
  floatShape: "quon:float-shape",
  autoPictures: "quon:auto-pictures",
  deviceId: "quon:device-id",
} as const;

// The desktop keeps no "quon:from-welcome" or "quon:after-sign-in": its welcome flow and the app are one
// page with an in-memory router, so the hand-over never crosses a page load, and no share path ("/s/…")
// reaches this page before sign-in (its deep links carry only the sign-in code).
export const SESSION_KEYS = {
  networkTab: "quon:network:tab",
  opened: "quon:opened",
} as const;

type Listener = () => void;
const listeners = new Set<Listener>();
const notify = () => {
  for (const listener of [...listeners]) listener();
};

/** Calls `listener` after every change made through this module; answers the function that stops it. */
export function subscribeSettings(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Theme.

export type ThemeChoice = "light" | "dark" | "system";

export function themeChoice(): ThemeChoice {
  const stored = local.get(KEYS.theme);
  return stored === "light" || stored === "dark" ? stored : "system";
}

export function setThemeChoice(choice: ThemeChoice): void {
  if (choice === "system") local.remove(KEYS.theme);
  else local.set(KEYS.theme, choice);
  if (typeof document !== "undefined") applyTheme();
  notify();
}

// Text size.

export const TEXT_SIZES = { small: 0.9, default: 1, large: 1.12, larger: 1.25 } as const;
export type TextSize = keyof typeof TEXT_SIZES;

export function textSize(): TextSize {
  const stored = local.get(KEYS.textSize);
  return stored !== null && stored in TEXT_SIZES ? (stored as TextSize) : "default";
}

export function applyTextSize(root: HTMLElement = document.documentElement): void {
  const size = textSize();
  if (size === "default") root.removeAttribute("data-text-size");
  else root.setAttribute("data-text-size", size);
}

export function setTextSize(size: TextSize): void {
  local.set(KEYS.textSize, size);
  if (typeof document !== "undefined") applyTextSize();
  notify();
}

// Page language.

/** The page language: the one chosen in the app, else the one picked on the welcome screen, else the system's. */
export function pageLanguage(systemLanguage: string | undefined = globalThis.navigator?.language): PageLanguage {
  return resolveLanguage(local.get(KEYS.appLanguage) ?? local.get(KEYS.onboardingLanguage) ?? systemLanguage);
}

export function setAppLanguage(language: PageLanguage): void {
  local.set(KEYS.appLanguage, language);
  notify();
}

/** Whether the app has a language of its own; until it does, the welcome screen offers the choice. */
export const hasAppLanguage = (): boolean => local.get(KEYS.appLanguage) !== null;

/** The language picked on the welcome screen, used until the app has one of its own. */
export function setOnboardingLanguage(language: PageLanguage): void {
  local.set(KEYS.onboardingLanguage, language);
  notify();
}

// Welcome flow.

export const onboarded = (): boolean => local.get(KEYS.onboarded) === "1";
export const markOnboarded = (): void => void local.set(KEYS.onboarded, "1");

// Start dialog.

/** Whether to record the meeting's sound too; without a stored choice, on when the host offers computer sound. */
export function recordMeeting(hostOffersComputerSound: boolean): boolean {
  const stored = local.get(KEYS.recordMeeting);
  if (stored === "1") return true;
  if (stored === "0") return false;
  return hostOffersComputerSound;
}

export const setRecordMeeting = (on: boolean): void => void local.set(KEYS.recordMeeting, on ? "1" : "0");

// The floating recorder's shape.

export const FLOAT_SHAPES = ["wide", "tall", "compact"] as const;
export type FloatShape = (typeof FLOAT_SHAPES)[number];

export function floatShape(): FloatShape {
  const stored = local.get(KEYS.floatShape);
  return (FLOAT_SHAPES as readonly string[]).includes(stored ?? "") ? (stored as FloatShape) : "wide";
}

export const autoPictures = (): boolean => local.get(KEYS.autoPictures) !== "0";

// The profile menu's choices: theme, text size and page language apply here at once, then go to the
// account; a save that fails says which choice stayed on this computer only.
import { isRefusal, refusalText, UNREACHABLE_TITLE, type Refusal } from "../api/refusal";
import type { PageLanguage } from "../i18n/languages";
import type { TextSize, ThemeChoice } from "./settings";

export const PROFILE_TEXTS = {
  theme: "The theme wasn't saved to your account",
  textSize: "The text size wasn't saved to your account",
  language: "The language wasn't saved to your account",
} as const;

export type ProfileChoice =
  | { kind: "theme"; value: ThemeChoice }
  | { kind: "textSize"; value: TextSize }
  | { kind: "language"; value: PageLanguage };

export interface ProfileDeps {
  apply: (choice: ProfileChoice) => void;
  savePrefs: (input: { theme: ThemeChoice } | { textSize: TextSize }) => Promise<{ ok: true } | Refusal>;
  updateProfile: (input: { language: string }) => Promise<{ ok: true } | Refusal>;
  language: () => PageLanguage;
}

/** Applies the choice, then saves it; answers the failure's title and reason, or null. */
export async function chooseProfile(
  choice: ProfileChoice,
  deps: ProfileDeps,
): Promise<{ title: string; reason: string } | null> {
  deps.apply(choice);
  try {
    const answer =
      choice.kind === "theme"
        ? await deps.savePrefs({ theme: choice.value })
        : choice.kind === "textSize"
          ? await deps.savePrefs({ textSize: choice.value })
          : await deps.updateProfile({ language: choice.value });
    if (!isRefusal(answer)) return null;
    return { title: PROFILE_TEXTS[choice.kind], reason: refusalText(answer, deps.language()) };
  } catch {
    return { title: PROFILE_TEXTS[choice.kind], reason: UNREACHABLE_TITLE };
  }
}

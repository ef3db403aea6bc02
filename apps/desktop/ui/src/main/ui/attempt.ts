// One call of a screen's action: its value, or the text to show for a refusal or a failure.
import { isRefusal, refusalText, UNREACHABLE_TITLE } from "../api/refusal";
import { pageLanguage } from "../store/settings";

export async function attempt<T>(
  call: () => Promise<T>,
): Promise<{ value: Exclude<T, { error: string }> } | { error: string }> {
  try {
    const answer = await call();
    if (isRefusal(answer) && !("id" in (answer as object))) return { error: refusalText(answer, pageLanguage()) };
    return { value: answer as Exclude<T, { error: string }> };
  } catch {
    return { error: UNREACHABLE_TITLE };
  }
}

/** An address that may leave the page: web and mail only. */
export const isOutsideAddress = (address: string): boolean => /^(https?:\/\/|mailto:)/i.test(address);

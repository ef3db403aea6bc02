// The global handler: failures nothing else caught are reported and a short note is shown.
import { ignoredFailure as ignored } from "../../shell/report";
import { report } from "./reporter";
import { errorText } from "../../shell/error-text";

export const UNHANDLED_TEXTS = {
  title: "Something went wrong.",
  recording: "Your recording carries on.",
  idle: "Try that again.",
} as const;

export function installGlobalHandler(
  showNote: (title: string, body: string) => void,
  recording: () => boolean,
): () => void {
  const handle = (error: unknown, message: string, source?: string) => {
    if (ignored(error, message, source)) return;
    report(error ?? new Error(message), { boundary: "unhandled" });
    showNote(UNHANDLED_TEXTS.title, recording() ? UNHANDLED_TEXTS.recording : UNHANDLED_TEXTS.idle);
  };
  const onError = (event: ErrorEvent) => handle(event.error, event.message ?? "", event.filename);
  const onRejection = (event: PromiseRejectionEvent) => {
    const reason = event.reason;
    handle(reason, errorText(reason));
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}

/** Checks that a style element added at run time applies (the page's policy must allow it). */
export function checkRuntimeStyles(): void {
  const probe = document.createElement("div");
  probe.className = "quon-csp-probe";
  probe.hidden = true;
  const style = document.createElement("style");
  style.textContent = ".quon-csp-probe{--quon-csp-probe:1}";
  document.head.append(style);
  document.body.append(probe);
  const applied = getComputedStyle(probe).getPropertyValue("--quon-csp-probe").trim() === "1";
  probe.remove();
  style.remove();
  if (!applied) report(new Error("A <style> added at runtime was blocked (the CSP's style-src)"), { boundary: "csp" });
}

// What every page needs to report its failures: the report host and the event tags, the failures not worth
// reporting, and a small reporter for the prompt and island pages. Those two stay light, so they send
// the error-report protocol's event envelope themselves; the main page uses the full client
// (src/main/errors/reporter.ts) for its breadcrumbs and failure boundaries. Events are scrubbed either way.
import { scrubEvent } from "./scrub";
import { logIgnored } from "./ignored";
import { errorText } from "./error-text";

/** Where error events go: the error-report host, project 3, with the project's public key as user part. */
export const ERROR_REPORT_DSN =
  import.meta.env.VITE_QUON_ERRORS_DSN ?? "https://4f0c2a9e7d1b4e3a8c6f5d2b9a0e1c7f@errors.quon.app/3";

/** The version of the desktop user interface, the same as the program's. */
export const UI_VERSION = "0.2.0";

/** The window tag: which page this is, from the page's file name. */
export function windowTag(pathname: string): "prompt" | "island" | "main" {
  if (pathname.endsWith("prompt.html")) return "prompt";
  if (pathname.endsWith("island.html")) return "island";
  return "main";
}

export function osTag(userAgent: string): "macos" | "windows" | "linux" | "other" {
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Windows")) return "windows";
  if (userAgent.includes("Linux")) return "linux";
  return "other";
}

export const IGNORED_ERRORS = [/^AbortError/, /ResizeObserver loop/];
export const IGNORED_SOURCES = [
  /^chrome-extension:\/\//,
  /^moz-extension:\/\//,
  /^safari-extension:\/\//,
  /^safari-web-extension:\/\//,
];

/** Failures of a page that nobody can act on: aborted work, layout-loop notices, foreign scripts. */
export function ignoredFailure(error: unknown, message: string, source: string | undefined): boolean {
  const name = error instanceof Error ? error.name : "";
  if (name === "AbortError" || IGNORED_ERRORS.some((pattern) => pattern.test(message))) return true;
  if (/^Script error\.?$/.test(message) && !error) return true;
  return source !== undefined && IGNORED_SOURCES.some((pattern) => pattern.test(source));
}

interface Frame {
  filename: string;
  function: string;
  lineno?: number;
  colno?: number;
}

// "    at name (address:line:column)" or "    at address:line:column"
const STACK_LINE = /^\s*at (?:(.+?) \()?(.+?):(\d+):(\d+)\)?$/;
const MAX_FRAMES = 50;

/** The stack's frames, outermost call first as the protocol wants them. */
function framesOf(stack: string | undefined): Frame[] {
  const frames: Frame[] = [];
  for (const line of (stack ?? "").split("\n").slice(1, MAX_FRAMES + 1)) {
    const found = STACK_LINE.exec(line);
    if (found)
      frames.push({ filename: found[2], function: found[1] ?? "?", lineno: Number(found[3]), colno: Number(found[4]) });
  }
  return frames.reverse();
}

function eventId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

/** The envelope address of a DSN "<scheme>://<key>@<host>[/<path>]/<project>". */
function envelopeAddress(dsn: string): string {
  const url = new URL(dsn);
  const slash = url.pathname.lastIndexOf("/");
  const project = url.pathname.slice(slash + 1);
  if (!url.username || !project) throw new Error("the error-report address names no key or project");
  const prefix = url.pathname.slice(0, slash);
  return `${url.protocol}//${url.host}${prefix}/api/${project}/envelope/?sentry_key=${url.username}&sentry_version=7`;
}

/**
 * Sets up the prompt or island page's reporter: failures nothing else caught are sent once each, scrubbed
 * and tagged with the page's window. A failure to set up is only logged; the page runs on.
 */
export function setUpPageReporter(): void {
  try {
    const address = envelopeAddress(ERROR_REPORT_DSN);
    const dsn = ERROR_REPORT_DSN.replace(/[?#].*$/, "");
    const tags = {
      app: "desktop",
      window: windowTag(location.pathname),
      os: osTag(navigator.userAgent),
      boundary: "unhandled",
    };
    const seen = new WeakSet<object>();

    const send = (error: unknown, message: string) => {
      if (typeof error === "object" && error !== null) {
        if (seen.has(error)) return;
        seen.add(error);
      }
      console.error("[unhandled] caught:", error ?? message);
      const failure = error instanceof Error ? error : null;
      const id = eventId();
      const event = scrubEvent({
        event_id: id,
        timestamp: Date.now() / 1000,
        platform: "javascript",
        level: "error",
        release: UI_VERSION,
        environment: "production",
        tags,
        exception: {
          values: [
            {
              type: failure?.name || "Error",
              value: failure ? failure.message : message,
              stacktrace: { frames: framesOf(failure?.stack) },
              mechanism: { type: "onerror", handled: false },
            },
          ],
        },
      });
      if (import.meta.env.DEV) {
        console.info("[errors] Development: not sent. A release sends this to GlitchTip:", event);
        return;
      }
      const envelope = [
        JSON.stringify({ event_id: id, sent_at: new Date().toISOString(), dsn }),
        JSON.stringify({ type: "event" }),
        JSON.stringify(event),
      ].join("\n");
      // A lost report is only logged: reporting never breaks the page.
      fetch(address, { method: "POST", body: envelope, keepalive: true, credentials: "omit" }).catch((reason) =>
        console.warn("[errors] report not sent:", reason),
      );
    };

    const handle = (error: unknown, message: string, source?: string) => {
      try {
        if (!ignoredFailure(error, message, source)) send(error, message);
      } catch (reason) {
        // Reporting must never break the page.
        logIgnored("error report", reason);
      }
    };
    window.addEventListener("error", (event) => handle(event.error, event.message ?? "", event.filename));
    window.addEventListener("unhandledrejection", (event) => {
      const reason: unknown = event.reason;
      handle(reason, errorText(reason));
    });
  } catch (reason) {
    console.warn("[errors] not tracking:", reason);
  }
}

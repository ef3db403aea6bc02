// Error reports: the reporter speaks the error-report host's event protocol, and every event is
// scrubbed (./scrub) before it leaves the page.
import * as Sentry from "@sentry/browser";
import { ERROR_REPORT_DSN, UI_VERSION } from "../api/config";
import { scrubEvent } from "../../shell/scrub";
import { IGNORED_ERRORS, IGNORED_SOURCES, osTag, windowTag } from "../../shell/report";
import { logIgnored } from "../../shell/ignored";
import { errorText } from "../../shell/error-text";

export { IGNORED_ERRORS, IGNORED_SOURCES, osTag, windowTag };

const LEFT_OUT_INTEGRATIONS = new Set(["Console", "BrowserSession", "Breadcrumbs"]);

let ready = false;

/**
 * The library's own handlers (the window's error events, wrapped timers and listeners) see a failure
 * nothing caught before the page's global handler does, and the page's report of the same error is then
 * dropped as a repeat: their event carries the page's tag instead.
 */
export function tagUnhandled<
  T extends { tags?: Record<string, unknown>; exception?: { values?: Array<{ mechanism?: { handled?: boolean } }> } },
>(event: T): T {
  if (event.tags?.boundary !== undefined) return event;
  const unhandled = event.exception?.values?.some((value) => value.mechanism?.handled === false) ?? false;
  return unhandled ? { ...event, tags: { ...event.tags, boundary: "unhandled" } } : event;
}

/** Sets the reporter up; a failure is only logged and the page runs on. */
export function setUpReporter(): void {
  try {
    const development = import.meta.env.DEV;
    Sentry.init({
      dsn: ERROR_REPORT_DSN,
      release: UI_VERSION,
      environment: "production",
      sampleRate: 1,
      tracesSampleRate: 0,
      sendClientReports: false,
      dataCollection: {
        userInfo: false,
        cookies: false,
        httpHeaders: false,
        httpBodies: [],
        urlQueryParams: false,
        stackFrameVariables: false,
        frameContextLines: 0,
      },
      maxBreadcrumbs: 30,
      ignoreErrors: IGNORED_ERRORS,
      denyUrls: IGNORED_SOURCES,
      defaultIntegrations: false,
      integrations: [
        ...Sentry.getDefaultIntegrations({}).filter((integration) => !LEFT_OUT_INTEGRATIONS.has(integration.name)),
        Sentry.breadcrumbsIntegration({ dom: false }),
      ],
      beforeSend(event) {
        const scrubbed = scrubEvent(tagUnhandled(event));
        if (development) {
          console.info("[errors] Development: not sent. A release sends this to GlitchTip:", scrubbed);
          return null;
        }
        return scrubbed;
      },
    });
    Sentry.setTags({ app: "desktop", window: windowTag(location.pathname), os: osTag(navigator.userAgent) });
    ready = true;
  } catch (reason) {
    console.warn("[errors] not tracking:", reason);
  }
}

export interface ReportContext {
  boundary: string;
  componentStack?: string;
  digest?: string;
}

const seen = new WeakSet<object>();
const recent: Array<{ atMs: number; message: string }> = [];

/** The last page errors, newest last (support diagnostics list them). */
export const recentErrors = (): ReadonlyArray<{ atMs: number; message: string }> => recent;

/** Reports a failure once per error object; never throws. */
export function report(error: unknown, context: ReportContext): void {
  try {
    if (typeof error === "object" && error !== null) {
      if (seen.has(error)) return;
      seen.add(error);
    }
    const label = `[${context.boundary}] caught:`;
    if (context.digest) console.error(label, error, `digest ${context.digest}`);
    else console.error(label, error);
    recent.push({ atMs: Date.now(), message: errorText(error) });
    if (recent.length > 10) recent.shift();
    if (!ready) return;
    Sentry.withScope((scope) => {
      scope.setTag("boundary", context.boundary);
      if (context.digest) scope.setTag("digest", context.digest);
      if (context.componentStack) scope.setContext("component", { stack: context.componentStack });
      Sentry.captureException(error);
    });
  } catch (reason) {
    // Reporting must never break the page.
    logIgnored("error report", reason);
  }
}

// A failure the page deliberately goes on without still leaves a trace: one debug line naming what failed.

/** Logs a failure the page goes on without, at debug level under `label`. */
export function logIgnored(label: string, reason: unknown): void {
  // A parse error quotes the text it failed on, which may be a stored session or a service's answer.
  console.debug(`[ignored] ${label}:`, reason instanceof SyntaxError ? "malformed text" : reason);
}

/** The same as a promise's rejection handler, answering `fallback`: `.catch(ignoring("unlisten"))`. */
export function ignoring(label: string): (reason: unknown) => undefined;
export function ignoring<T>(label: string, fallback: T): (reason: unknown) => T;
export function ignoring<T>(label: string, fallback?: T): (reason: unknown) => T | undefined {
  return (reason) => {
    logIgnored(label, reason);
    return fallback;
  };
}

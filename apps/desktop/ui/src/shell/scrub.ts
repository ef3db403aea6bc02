// Clears an error event of personal data before it leaves the machine: no request, user details, query
// strings, fragments, share ids, breadcrumb payloads or quoted user text.

const MAX_DEPTH = 16;

const SHARE_ID = /\/(s|shared)\/[A-Za-z0-9]{22}(?![A-Za-z0-9])/g;
// An address with a scheme, or an absolute path at the start or after a separator.
const URL_OR_PATH = /[a-zA-Z][a-zA-Z0-9+.-]*:\/\/[^\s"'<>()[\]{}]+|(?<=^|[\s(["'=@,])\/[^\s"'<>()[\]{}]*/g;
const LINE_AND_COLUMN = /(:\d+){1,2}$/;

function scrubAddress(address: string): string {
  const cut = address.search(/[?#]/);
  if (cut < 0) return address;
  const rest = address.slice(cut);
  return address.slice(0, cut) + (rest.match(LINE_AND_COLUMN)?.[0] ?? "");
}

/** Drops the query and fragment of every address and path in a text and hides share ids. */
export function scrubText(text: string): string {
  return text.replace(URL_OR_PATH, scrubAddress).replace(SHARE_ID, "/$1/…");
}

const NON_ASCII_LETTER = /(?![\x00-\x7f])\p{L}/u;

/** Hides quoted stretches that may hold what the user wrote. */
export function scrubQuotes(text: string): string {
  return text
    .replace(/“[^”]*”|«[^»]*»/g, "“…”")
    .replace(/"([^"\n]*)"/g, (whole, inner: string) =>
      /\s/.test(inner) || NON_ASCII_LETTER.test(inner) ? '"…"' : whole,
    )
    .replace(/'([^'\n]*)'/g, (whole, inner: string) =>
      NON_ASCII_LETTER.test(inner) || / \S+ /.test(inner) ? "'…'" : whole,
    );
}

function scrubValue(value: unknown, depth: number): unknown {
  if (typeof value === "string") return scrubText(value);
  if (depth >= MAX_DEPTH || typeof value !== "object" || value === null) return value;
  if (Array.isArray(value)) return value.map((element) => scrubValue(element, depth + 1));
  const out: Record<string, unknown> = {};
  for (const [key, inner] of Object.entries(value)) out[key] = scrubValue(inner, depth + 1);
  return out;
}

type Json = Record<string, unknown>;

const KEPT_BREADCRUMBS = (category: unknown) =>
  category === "navigation" ||
  category === "fetch" ||
  category === "xhr" ||
  (typeof category === "string" && category.startsWith("sentry."));

function scrubBreadcrumb(crumb: Json): Json {
  const { message: _message, data, ...rest } = crumb;
  const given = (typeof data === "object" && data !== null ? data : {}) as Json;
  const path = (value: unknown) => (typeof value === "string" ? scrubText(value) : value);
  const kept: Json = {};
  if (crumb.category === "navigation") {
    if ("from" in given) kept.from = path(given.from);
    if ("to" in given) kept.to = path(given.to);
  } else if (crumb.category === "fetch" || crumb.category === "xhr") {
    if ("method" in given) kept.method = given.method;
    if ("url" in given) kept.url = path(given.url);
    if ("status_code" in given) kept.status_code = given.status_code;
  }
  const out = scrubValue(rest, 1) as Json;
  if (Object.keys(kept).length > 0) out.data = kept;
  return out;
}

/** The event as it may be sent. The input is left unchanged. */
export function scrubEvent<T extends object>(event: T): T {
  const { request, user, breadcrumbs, extra: _extra, ...rest } = event as Json;
  const out = scrubValue(rest, 0) as Json;

  if (typeof out.message === "string") out.message = scrubQuotes(out.message);
  const exception = out.exception as { values?: Array<Json> } | undefined;
  for (const item of exception?.values ?? []) {
    if (typeof item.value === "string") item.value = scrubQuotes(item.value);
  }
  const logentry = out.logentry as Json | undefined;
  if (logentry && typeof logentry.message === "string") logentry.message = scrubQuotes(logentry.message);

  const url = (request as Json | undefined)?.url;
  if (typeof url === "string") out.request = { url: scrubText(url) };

  const userId = (user as Json | undefined)?.id;
  if (typeof userId === "string" || typeof userId === "number") out.user = { id: userId };

  if (Array.isArray(breadcrumbs)) {
    out.breadcrumbs = breadcrumbs
      .filter(
        (crumb): crumb is Json =>
          typeof crumb === "object" && crumb !== null && KEPT_BREADCRUMBS((crumb as Json).category),
      )
      .map(scrubBreadcrumb);
  }
  return out as T;
}

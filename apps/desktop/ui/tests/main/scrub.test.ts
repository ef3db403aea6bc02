import { describe, expect, it } from "vitest";
import { scrubEvent, scrubQuotes, scrubText } from "../../src/shell/scrub";
import { osTag, windowTag } from "../../src/main/errors/reporter";

const shareId = "AbCdEfGhIjKlMnOpQrStUv";

describe("scrubbing texts", () => {
  it.each([
    [
      "a share path with query and fragment",
      `Failed at https://quon.app/s/${shareId}?in=de#top`,
      "Failed at https://quon.app/s/…",
    ],
    ["a shared route", `no /app/shared/${shareId} here`, "no /app/shared/… here"],
    [
      "a stack line with a query",
      "at run (http://127.0.0.1:5173/assets/main-abc.js?v=3:10:5)",
      "at run (http://127.0.0.1:5173/assets/main-abc.js:10:5)",
    ],
    ["an absolute path with a query", "GET /rpc/me/get?token=x failed", "GET /rpc/me/get failed"],
    ["an id that is not 22 characters", "/s/short stays", "/s/short stays"],
    ["plain text", "nothing to see", "nothing to see"],
  ])("%s", (_, text, scrubbed) => {
    expect(scrubText(text)).toBe(scrubbed);
  });

  it.each([
    ['Title "Budget review" was rejected', 'Title "…" was rejected'],
    ['Key "title" is missing', 'Key "title" is missing'],
    ['Name "Zoë" is taken', 'Name "…" is taken'],
    ["Said “hello there”", "Said “…”"],
    ["Said «bonjour»", "Said “…”"],
    ["Folder 'Big secret plan' exists", "Folder '…' exists"],
    ["Folder 'two words' exists", "Folder 'two words' exists"],
    ["Folder 'Müller' exists", "Folder '…' exists"],
    ["it's 'ok'", "it's 'ok'"],
  ])("quotes: %s", (text, scrubbed) => {
    expect(scrubQuotes(text)).toBe(scrubbed);
  });
});

describe("scrubbing events", () => {
  const event = {
    message: `Couldn't open "Weekly sync" at /s/${shareId}?x=1`,
    exception: {
      values: [
        {
          type: "Error",
          value: 'Bad name "Ann Lee"',
          stacktrace: { frames: [{ filename: "http://127.0.0.1/assets/a.js?v=1", lineno: 3, vars: { secret: "x" } }] },
        },
      ],
    },
    request: { url: `https://quon.app/s/${shareId}?t=1#f`, headers: { cookie: "c" }, data: "body" },
    user: { id: 42, email: "ann@example.com", ip_address: "1.2.3.4" },
    extra: { note: "private" },
    tags: { boundary: "screen" },
    contexts: { component: { stack: "at Home (http://x/a.js?q=1:1:2)" } },
    breadcrumbs: [
      {
        category: "fetch",
        data: {
          method: "POST",
          url: "https://api.quon.app/rpc/me/get?debug=1",
          status_code: 200,
          request_body_size: 9,
        },
        message: "m",
      },
      { category: "navigation", data: { from: `/s/${shareId}?a`, to: "/app" } },
      { category: "ui.click", message: "button.secret" },
      { category: "console", message: "log" },
      { category: "sentry.event", message: "earlier" },
    ],
  };

  it("keeps only what may leave the machine", () => {
    // eslint-disable-next-line @typescript-eslint/no-explicit-any -- the scrubbed event is read as loose JSON
    const scrubbed = scrubEvent(event) as Record<string, any>;
    expect(scrubbed.message).toBe('Couldn\'t open "…" at /s/…');
    expect(scrubbed.exception.values[0].value).toBe('Bad name "…"');
    expect(scrubbed.exception.values[0].stacktrace.frames[0].filename).toBe("http://127.0.0.1/assets/a.js");
    expect(scrubbed.request).toEqual({ url: "https://quon.app/s/…" });
    expect(scrubbed.user).toEqual({ id: 42 });
    expect(scrubbed.extra).toBeUndefined();
    expect(scrubbed.contexts.component.stack).toBe("at Home (http://x/a.js:1:2)");
    expect(scrubbed.breadcrumbs).toEqual([
      { category: "fetch", data: { method: "POST", url: "https://api.quon.app/rpc/me/get", status_code: 200 } },
      { category: "navigation", data: { from: "/s/…", to: "/app" } },
      { category: "sentry.event" },
    ]);
    expect(event.user.email).toBe("ann@example.com");
  });

  it("drops a user without a usable id and an event without a request keeps none", () => {
    const scrubbed = scrubEvent({ user: { email: "a@b.c" }, message: "x" }) as Record<string, unknown>;
    expect(scrubbed.user).toBeUndefined();
    expect(scrubbed.request).toBeUndefined();
  });

  it("stops scrubbing below 16 levels", () => {
    let deep: Record<string, unknown> = { leaf: "/x?secret" };
    for (let i = 0; i < 20; i++) deep = { inner: deep };
    const scrubbed = JSON.stringify(scrubEvent({ contexts: { deep } }));
    expect(scrubbed).toContain("/x?secret");
    expect(JSON.stringify(scrubEvent({ contexts: { a: { b: "/x?secret" } } }))).not.toContain("secret");
  });
});

it.each([
  ["/index.html", "main"],
  ["/prompt.html", "prompt"],
  ["/island.html", "island"],
  ["/", "main"],
])("the window tag of %s is %s", (path, tag) => {
  expect(windowTag(path)).toBe(tag);
});

it.each([
  ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos"],
  ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
  ["Mozilla/5.0 (X11; Linux x86_64)", "linux"],
  ["Something else", "other"],
])("the os tag of %s is %s", (agent, tag) => {
  expect(osTag(agent)).toBe(tag);
});

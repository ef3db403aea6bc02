import { describe, expect, it } from "vitest";
import {
  checkReply,
  messageAuthor,
  openableSources,
  REPLY_TEXTS,
  statusText,
  type ThreadMessage,
} from "../../src/main/support/thread";
import {
  backfillDone,
  backfillOffer,
  connectionLine,
  sendable,
  sentLine,
  targetQuery,
  toggledFolders,
  type ConnectionFacts,
} from "../../src/main/catalogue/connectors";
import { appendPage, deliveryLine, logStatusGroup, type DeliveryFacts } from "../../src/main/catalogue/developer";

describe("a support request's conversation", () => {
  it.each([
    ["", REPLY_TEXTS.empty],
    ["   \n ", REPLY_TEXTS.empty],
    ["x", null],
    ["y".repeat(10_000), null],
    [`  ${"y".repeat(10_000)}  `, null],
    ["y".repeat(10_001), "Keep the reply under 10,000 characters"],
  ])("a reply of %j is checked before sending", (body, problem) => {
    expect(checkReply(body)).toBe(problem);
  });

  it.each<[ThreadMessage, string]>([
    [{ from: "you" }, "You"],
    [{ from: "you", via: "email" }, "You, by e-mail"],
    [{ from: "support", author: "Sam from Quon" }, "Sam from Quon"],
    [{ from: "support", author: "  " }, "Quon support"],
    [{ from: "support", automated: true, author: "Bot" }, "Quon's assistant"],
  ])("a message %j is headed by %j", (message, author) => {
    expect(messageAuthor(message)).toBe(author);
  });

  it("only web and mail addresses among the sources can be opened", () => {
    const sources = [
      { title: "Help", url: "https://example.com/help" },
      { title: "Plain", url: "http://example.com" },
      { title: "Mail", url: "mailto:help@example.com" },
      { title: "Script", url: "javascript:alert(1)" },
      { title: "Page", url: "/app/settings" },
      { title: "File", url: "file:///etc/passwd" },
    ];
    expect(openableSources({ from: "support", sources }).map((s) => s.title)).toEqual(["Help", "Plain", "Mail"]);
  });

  it.each([
    ["waiting_customer", "Waiting for you"],
    ["closed", "Closed"],
    ["new", "Sent"],
  ])("status %s reads %j", (status, text) => {
    expect(statusText(status)).toBe(text);
  });
});

describe("a connector's set-up", () => {
  it.each([
    [0, "Nothing from the last 30 days to send.", "Nothing was sent."],
    [1, "1 recording from the last 30 days can go there too.", "Sending 1 recording."],
    [1200, "1,200 recordings from the last 30 days can go there too.", "Sending 1,200 recordings."],
  ])("a backfill of %i recordings", (count, offer, done) => {
    expect(backfillOffer(count)).toBe(offer);
    expect(backfillDone(count)).toBe(done);
  });

  it.each([
    [{ status: "sent", placeName: "#general", problem: null }, "Sent to #general"],
    [{ status: "queued", placeName: null, problem: null }, "Waiting to be sent"],
    [{ status: "failed", placeName: "Deals", problem: "The page is gone" }, "Not sent to Deals: The page is gone"],
    [{ status: "skipped", placeName: "#sales", problem: null }, "Skipped · #sales"],
  ])("a recording's delivery %j reads %j", (delivery, line) => {
    expect(sentLine(delivery)).toBe(line);
  });

  it("a recording is sent only through working connections with a place", () => {
    const all: ConnectionFacts[] = [
      { status: "ok", problem: null, place: { name: "#general" }, rule: "manual" },
      { status: "ok", problem: null, place: null, rule: "unset" },
      { status: "broken", problem: null, place: { name: "#sales" }, rule: "every" },
    ];
    expect(sendable(all).map((c) => c.place?.name)).toEqual(["#general"]);
  });

  it("a search for a place sends at most 100 characters, trimmed", () => {
    expect(targetQuery("  general ")).toBe("general");
    expect(targetQuery("x".repeat(150))).toHaveLength(100);
  });

  const connection = (over: Partial<ConnectionFacts>): ConnectionFacts => ({
    status: "ok",
    problem: null,
    place: null,
    rule: "unset",
    ...over,
  });
  it.each<[Partial<ConnectionFacts>, string]>([
    [{}, "Choose where notes go"],
    [{ place: { name: "#general" }, rule: "every" }, "To #general: every recording"],
    [{ place: { name: "#general" }, rule: "manual" }, "To #general: recordings you send"],
    [{ place: { name: "Deals" }, rule: "folders" }, "To Deals: recordings in chosen folders"],
    [{ status: "broken" }, "Needs connecting again"],
    [{ status: "lost", problem: "The workspace was deleted" }, "The workspace was deleted"],
  ])("a connection %j reads %j", (over, line) => {
    expect(connectionLine(connection(over))).toBe(line);
  });

  const hundred = Array.from({ length: 100 }, (_, i) => `f${i}`);
  it.each([
    ["a first folder is ticked", [], "a", ["a"]],
    ["another is added after the others", ["x", "a"], "b", ["x", "a", "b"]],
    ["a ticked one is unticked, the others kept", ["x", "a", "b"], "a", ["x", "b"]],
    ["a 101st folder is not added", hundred, "extra", hundred],
    ["one of 100 can still be unticked", hundred, "f0", hundred.slice(1)],
  ])("the folders rule: %s", (_, chosen, folderId, next) => {
    expect(toggledFolders(chosen, folderId)).toEqual(next);
  });
});

describe("the developer area's activity", () => {
  it.each([
    [200, "ok"],
    [302, "ok"],
    [400, "client"],
    [429, "client"],
    [500, "server"],
    [503, "server"],
  ] as const)("status %i is filtered as %s", (status, group) => {
    expect(logStatusGroup(status)).toBe(group);
  });

  const at = (d: Date) => d.toISOString().slice(11, 16);
  const delivery = (over: Partial<DeliveryFacts>): DeliveryFacts => ({
    status: "pending",
    attempts: 0,
    responseStatus: null,
    error: null,
    nextAt: null,
    ...over,
  });
  it.each<[Partial<DeliveryFacts>, string]>([
    [{ status: "delivered", attempts: 1, responseStatus: 200 }, "Delivered after 1 try · answered 200"],
    [{ status: "delivered", attempts: 2, responseStatus: 204 }, "Delivered after 2 tries · answered 204"],
    [
      {
        status: "failed",
        attempts: 3,
        responseStatus: 500,
        error: "HTTP 500",
        nextAt: new Date("2026-01-01T10:30:00Z"),
      },
      "Failed after 3 tries · answered 500 · HTTP 500 · next try 10:30",
    ],
    [{ status: "failed", attempts: 1, error: "timed out" }, "Failed after 1 try · timed out"],
    [{ nextAt: new Date("2026-01-01T09:05:00Z") }, "Waiting to be sent · next try 09:05"],
    [
      { attempts: 2, responseStatus: 502, nextAt: new Date("2026-01-01T09:05:00Z") },
      "Waiting after 2 tries · answered 502 · next try 09:05",
    ],
  ])("a delivery %j reads %j", (over, line) => {
    expect(deliveryLine(delivery(over), at)).toBe(line);
  });

  it("a later page never shows an item twice", () => {
    const id = (x: { id: string }) => x.id;
    expect(appendPage([{ id: "a" }, { id: "b" }], [{ id: "b" }, { id: "c" }], id).map(id)).toEqual(["a", "b", "c"]);
  });
});

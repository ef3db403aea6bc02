import { describe, expect, it } from "vitest";
import {
  comparedTitle,
  conflictOf,
  conflictText,
  customAlert,
  draftProblems,
  movedTo,
  repetitionText,
  spanOf,
} from "../../src/main/calendar/events";
import { daysShown, listKey, weekdayFromMonday } from "../../src/main/calendar/time";
import {
  PendingDecisions,
  accept,
  dismiss,
  planState,
  withPending,
  type DecideDeps,
} from "../../src/main/calendar/decisions";
import { QueryCache } from "../../src/main/api/cache";
import type { CalendarEvent } from "../../src/main/api/calendar-schemas";

const event = (over: Partial<CalendarEvent> = {}): CalendarEvent =>
  ({
    id: "e",
    title: "Standup",
    day: "2026-12-14",
    start: null,
    end: null,
    category: "meeting",
    notes: null,
    recurrence: null,
    alerts: [],
    travelMinutes: 0,
    organizationId: null,
    placeId: null,
    suggested: false,
    ...over,
  }) as CalendarEvent;

describe("titles, duplicates and clashes", () => {
  it.each([
    ["Team  Sync!", "team sync"],
    ["  ＴＥＡＭ—sync ", "team sync"],
    ["Café: 1:1", "café 1 1"],
  ])("%j compares as %j", (title, compared) => {
    expect(comparedTitle(title)).toBe(compared);
  });

  it.each([
    [
      "same time, titles differing in case, punctuation and spaces",
      { start: "10:00", end: "11:00" },
      { title: "team   SYNC!!", start: "10:00", end: "11:00" },
      "duplicate",
    ],
    [
      "an hour apart, not overlapping",
      { start: "10:00", end: "11:00" },
      { title: "team   SYNC!!", start: "11:00", end: "12:00" },
      null,
    ],
    [
      "an hour apart, overlapping",
      { start: "10:00", end: "12:00" },
      { title: "team   SYNC!!", start: "11:00", end: "12:00" },
      "clash",
    ],
    [
      "without a start is a duplicate of the same title",
      { start: "10:00", end: "11:00" },
      { title: "Team sync", start: null },
      "duplicate",
    ],
    ["another day is nothing", { start: "10:00" }, { title: "Team sync", day: "2026-12-15", start: "10:00" }, null],
    [
      "a suggested other is left out",
      { start: "10:00" },
      { title: "Team sync", start: "10:00", suggested: true },
      null,
    ],
  ])("%s", (_, mine, theirs, kind) => {
    const e = event({ id: "a", title: "Team Sync", ...mine });
    const other = event({ id: "b", ...theirs });
    expect(conflictOf(e, [e, other])?.kind ?? null).toBe(kind);
  });

  it("of several clashes the one that starts first is named, and a duplicate wins", () => {
    const e = event({ id: "a", title: "Review", start: "10:00", end: "12:00" });
    const later = event({ id: "b", title: "Lunch", start: "11:30", end: "12:30" });
    const earlier = event({ id: "c", title: "Call", start: "09:30", end: "10:30" });
    expect(conflictText(conflictOf(e, [later, earlier])!)).toBe("You already have Call at 09:30");
    expect(conflictText(conflictOf(e, [later, earlier, event({ id: "d", title: "review", start: "10:00" })])!)).toBe(
      "Already on your calendar",
    );
  });

  it.each([
    [
      { start: "23:00", end: null },
      { from: 1380, to: 1440 },
    ],
    [
      { start: "10:00", end: "09:00" },
      { from: 600, to: 1440 },
    ],
    [
      { start: "10:00", end: "10:00" },
      { from: 600, to: 1440 },
    ],
    [
      { start: "09:00", end: "09:30" },
      { from: 540, to: 570 },
    ],
    [{ start: null, end: "09:30" }, null],
  ])("%j spans %j", (times, span) => {
    expect(spanOf(times)).toEqual(span);
  });
});

describe("another time", () => {
  it.each([
    [{ start: "09:00", end: "10:30" }, "23:00", { day: "2026-12-15", start: "23:00", end: "23:59" }],
    [{ start: "09:00", end: "10:30" }, "13:00", { day: "2026-12-15", start: "13:00", end: "14:30" }],
    [{ start: "09:00", end: "09:00" }, "13:00", { day: "2026-12-15", start: "13:00", end: null }],
    [{ start: "09:00", end: null }, "13:00", { day: "2026-12-15", start: "13:00", end: null }],
    [{ start: "09:00", end: "10:00" }, "23:59", { day: "2026-12-15", start: "23:59", end: null }],
  ])("%j moved to %s", (times, start, patch) => {
    expect(movedTo(times, "2026-12-15", start)).toEqual(patch);
  });
});

describe("views", () => {
  it("a month starting on a Sunday begins six days earlier on a Monday and shows 42 days", () => {
    // November 2026 begins on a Sunday.
    expect(weekdayFromMonday("2026-11-01")).toBe(6);
    const days = daysShown("month", "2026-11-17");
    expect(days).toHaveLength(42);
    expect(days[0]).toBe("2026-10-26");
    expect(weekdayFromMonday(days[0])).toBe(0);
    expect(days[41]).toBe("2026-12-06");
  });

  it.each([
    ["week", "2026-12-17", "2026-12-14", "2026-12-20", 7],
    ["week", "2026-12-14", "2026-12-14", "2026-12-20", 7],
    ["day", "2026-12-17", "2026-12-17", "2026-12-17", 1],
  ] as const)("the %s of %s runs %s to %s", (view, day, from, to, count) => {
    const days = daysShown(view, day);
    expect([days[0], days.at(-1), days.length]).toEqual([from, to, count]);
    expect(listKey(days[0], days.at(-1)!)).toBe(`calendar.list:${from}:${to}`);
  });

  it.each([
    [{ freq: "weekly" as const, interval: 1, until: null }, "Every Thursday, from Thursday, 17 December 2026"],
    [{ freq: "daily" as const, interval: 1, until: null }, "Every day, from Thursday, 17 December 2026"],
    [{ freq: "monthly" as const, interval: 1, until: null }, "Every month, from Thursday, 17 December 2026"],
  ])("repetition %j reads %s", (recurrence, text) => {
    expect(repetitionText({ day: "2026-12-17", recurrence }, [])).toBe(text);
  });

  // A list holds each occurrence of a series on its own day: a later one names the series' first day.
  const weekly = { freq: "weekly" as const, interval: 1, until: null };
  const occurrence = (id: string, day: string, seriesId: string | null = "s") =>
    event({ id, day, recurrence: weekly, seriesId });
  it.each([
    [
      "a later occurrence, the first one read too",
      occurrence("b", "2026-12-17"),
      [occurrence("a", "2026-12-10"), occurrence("b", "2026-12-17"), occurrence("c", "2026-12-24")],
      "Every Thursday, from Thursday, 10 December 2026",
    ],
    [
      "the first occurrence itself",
      occurrence("a", "2026-12-10"),
      [occurrence("a", "2026-12-10"), occurrence("b", "2026-12-17")],
      "Every Thursday, from Thursday, 10 December 2026",
    ],
    [
      "an earlier day of another series is not its first",
      occurrence("b", "2026-12-17"),
      [occurrence("x", "2026-12-03", "other"), occurrence("b", "2026-12-17")],
      "Every Thursday, from Thursday, 17 December 2026",
    ],
    [
      "an event without a series is its own first",
      occurrence("b", "2026-12-17", null),
      [occurrence("x", "2026-12-03", null), occurrence("b", "2026-12-17", null)],
      "Every Thursday, from Thursday, 17 December 2026",
    ],
  ])("repetition of %s", (_, shown, read, text) => {
    expect(repetitionText(shown, read)).toBe(text);
  });
});

describe("the editor's checks", () => {
  const draft = { title: "Review", day: "2026-12-17", start: "10:00", end: "11:00", alerts: [10], travelMinutes: 0 };
  it.each([
    [{}, {}],
    [{ title: "   " }, { title: "Give it a name" }],
    [{ end: "09:00" }, { end: "It ends before it starts" }],
    [{ end: "10:00" }, { end: "It ends before it starts" }],
    [{ start: null }, {}],
    [{ alerts: [0, 5, 10, 15, 30, 60] }, { alerts: "Up to 5 alerts" }],
    [{ alerts: [10_081] }, { alerts: "A whole number, up to a week before" }],
    [{ travelMinutes: 601 }, { travel: "Travel time is 0 to 600 minutes" }],
  ])("%j shows %j", (over, problems) => {
    expect(draftProblems({ ...draft, ...over })).toEqual(problems);
  });

  it.each([
    ["15", "minutes", 15],
    ["2", "hours", 120],
    ["7", "days", 10_080],
    ["8", "days", { error: "A whole number, up to a week before" }],
    ["1.5", "hours", { error: "A whole number, up to a week before" }],
    ["", "minutes", { error: "A whole number, up to a week before" }],
  ] as const)("a custom alert of %s %s is %j", (amount, unit, minutes) => {
    expect(customAlert(amount, unit)).toEqual(minutes);
  });
});

describe("deciding suggestions", () => {
  function deps(answer: () => Promise<unknown>) {
    const sent: Array<[string, unknown]> = [];
    const notes: Array<[string, string | undefined]> = [];
    const cache = new QueryCache({ setTimer: () => 0, clearTimer: () => {} });
    const client = {
      calendar: {
        decide: (input: unknown) => (sent.push(["decide", input]), answer()),
        delete: (input: unknown) => (sent.push(["delete", input]), Promise.resolve({ ok: true })),
      },
    };
    const d: DecideDeps = {
      client: client as never,
      cache,
      pending: new PendingDecisions(),
      note: (title, body, action) => {
        notes.push([title, body]);
        if (action) undo.push(action.run);
      },
      language: () => "en",
    };
    const undo: Array<() => void> = [];
    return { d, sent, notes, cache, undo };
  }

  it("a second accept while the first is sent does nothing", async () => {
    let release: (v: unknown) => void = () => {};
    const { d, sent } = deps(() => new Promise((r) => (release = r)));
    const e = event({ id: "s", suggested: true, start: "10:00" });
    const first = accept(d, e);
    expect(await accept(d, e)).toBe(false);
    expect(d.pending.snapshot.get("s")).toBe(true);
    release({ ok: true });
    expect(await first).toBe(true);
    expect(sent).toEqual([["decide", { id: "s", accept: true }]]);
    expect(d.pending.has("s")).toBe(false);
  });

  it("an accept marks the event in every cached list, says so, and its undo deletes the series of a repeating one", async () => {
    const { d, sent, notes, cache, undo } = deps(() => Promise.resolve({ ok: true }));
    const e = event({
      id: "s",
      title: "Launch",
      suggested: true,
      start: "10:00",
      end: "11:00",
      recurrence: { freq: "weekly", interval: 1, until: null },
    });
    // Each list is shown (so it is kept) and read once; the reads again after the accept stay open.
    for (const key of ["calendar.list:2026-12-14:2026-12-20", "calendar.list:2026-11-30:2027-01-10"]) {
      cache.subscribe(key, () => {});
      let reads = 0;
      await cache.load(key, () => (reads++ === 0 ? Promise.resolve([e]) : new Promise<never>(() => {})));
    }
    await accept(d, e);
    for (const key of ["calendar.list:2026-12-14:2026-12-20", "calendar.list:2026-11-30:2027-01-10"])
      expect((cache.get<CalendarEvent[]>(key) as { data: CalendarEvent[] }).data[0].suggested).toBe(false);
    expect(notes).toEqual([["Added to your calendar", "Launch · Mon 14 Dec, 10:00–11:00"]]);
    undo[0]();
    expect(sent.at(-1)).toEqual(["delete", { id: "s", scope: "series" }]);
  });

  it.each([
    [() => Promise.resolve({ error: "rate" }), ["Couldn't dismiss it", "Too many tries. Wait a moment"]],
    [() => Promise.reject(new Error("offline")), ["Couldn't dismiss it", "Couldn't reach the server"]],
  ])("a failed dismiss shows its reason and drops the pending decision", async (answer, note) => {
    const { d, notes } = deps(answer);
    await dismiss(d, event({ id: "s", suggested: true }));
    expect(notes).toEqual([note]);
    expect(d.pending.has("s")).toBe(false);
  });

  it("pending decisions show an accepted suggestion as an event and hide a dismissed one", () => {
    const list = [event({ id: "a", suggested: true }), event({ id: "b", suggested: true }), event({ id: "c" })];
    const shown = withPending(
      list,
      new Map([
        ["a", true],
        ["b", false],
      ]),
    );
    expect(shown.map((e) => [e.id, e.suggested])).toEqual([
      ["a", false],
      ["c", false],
    ]);
  });

  it.each([
    [{ eventId: null, added: false }, [], "gone"],
    [{ eventId: "x", added: false }, [event({ id: "x", suggested: true })], "waiting"],
    [{ eventId: "x", added: false }, [event({ id: "x" })], "added"],
    [{ eventId: "x", added: true }, [], "added"],
    [{ eventId: "x", added: false }, [], "removed"],
    [{ eventId: "x", added: false }, null, "unknown"],
  ])("a plan %j against %j is %s", (plan, list, state) => {
    expect(planState(plan, list)).toBe(state);
  });
});

describe("the contract", async () => {
  const { calendarApi } = await import("../../src/main/api/calendar-schemas");
  it("a change names only its own fields", () => {
    expect(
      calendarApi.update.input.parse({ id: "a", patch: { day: "2026-12-17", start: "23:00", end: null } }),
    ).toEqual({ id: "a", patch: { day: "2026-12-17", start: "23:00", end: null }, scope: "one" });
  });
  it.each([
    [{ events: [] }, false],
    [
      {
        events: Array.from({ length: 41 }, () => ({
          id: "0193b3c2-8f00-7000-8000-000000000001",
          title: "x",
          day: "2026-12-17",
          start: null,
          end: null,
          category: "other",
          organizationId: null,
        })),
      },
      false,
    ],
    [
      {
        events: [
          {
            id: "0193b3c2-8f00-7000-8000-000000000001",
            title: "x",
            day: "2026-12-17",
            start: null,
            end: null,
            category: "other",
            organizationId: null,
            alerts: [0, 1, 2, 3, 4, 5],
          },
        ],
      },
      false,
    ],
    [
      {
        events: [
          {
            id: "0193b3c2-8f00-7000-8000-000000000001",
            title: "x",
            day: "2026-12-17",
            start: null,
            end: null,
            category: "other",
            organizationId: null,
            travelMinutes: 601,
          },
        ],
      },
      false,
    ],
    [
      {
        events: [
          {
            id: "0193b3c2-8f00-7000-8000-000000000001",
            title: "x",
            day: "2026-12-17",
            start: "24:00",
            end: null,
            category: "other",
            organizationId: null,
          },
        ],
      },
      false,
    ],
    [
      {
        events: [
          {
            id: "0193b3c2-8f00-7000-8000-000000000001",
            title: "x",
            day: "2026-12-17",
            start: "09:00",
            end: null,
            category: "other",
            organizationId: null,
          },
        ],
      },
      true,
    ],
  ])("create %# is accepted: %s", (input, valid) => {
    expect(calendarApi.create.input.safeParse(input).success).toBe(valid);
  });
});

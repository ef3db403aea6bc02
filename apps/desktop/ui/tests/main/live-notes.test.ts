import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LiveNotes, type InProgress } from "../../src/main/live/notes";
import type { Segment, ServiceClient } from "../../src/main/api/schemas";

const ID = "0193b3c2-8f00-7000-8000-000000000001";

const seg = (s: number, sp: number | null = 100, t = "words", e = s + 1_000): Segment => ({ s, e, sp, t });

function harness(over: Partial<InProgress> = {}) {
  const calls: Array<{ method: string; input: Record<string, unknown> }> = [];
  const answers: Record<string, (input: Record<string, unknown>) => unknown> = {
    sync: (input) => ({ stored: (input.base as number) + (input.segments as unknown[]).length }),
    setSpeakers: () => ({ ok: true }),
    highlight: () => ({ points: [] }),
    eventsSoFar: () => ({ events: [] }),
  };
  const client = {
    recordings: new Proxy(
      {},
      {
        get: (_, method: string) => async (input: Record<string, unknown>) => {
          calls.push({ method, input });
          return answers[method](input);
        },
      },
    ),
  } as unknown as ServiceClient;
  const kept = { segments: [] as Segment[], stored: [] as number[], notes: [] as string[] };
  let paused = false;
  let clock = 0;
  const notes = new LiveNotes(client, {
    addSegments: (_, segments) => kept.segments.push(...segments),
    setStored: (_, stored) => kept.stored.push(stored),
    addNote: (_, note) => kept.notes.push(note),
    emit: () => {},
    mayLook: () => true,
  });
  notes.begin({ id: ID, clock: () => clock, paused: () => paused, fromMs: 0, earlier: [], earlierNotes: [], ...over });
  const syncs = () => calls.filter((c) => c.method === "sync").map((c) => c.input);
  return {
    notes,
    calls,
    answers,
    kept,
    syncs,
    setPaused: (p: boolean) => (paused = p),
    setClock: (ms: number) => (clock = ms),
  };
}

const words = (settled: Segment[], open: Segment | null = null, pending = "") => ({ settled, open, pending });

describe("the live notes", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  it("sends 1,200 unstored segments over three syncs of 500, 500 and 200", async () => {
    const { notes, syncs, kept } = harness();
    notes.onWords(ID, words(Array.from({ length: 1_200 }, (_, i) => seg(i * 1_000))));
    for (let i = 0; i < 3; i++) {
      notes.pieceMade(ID);
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(syncs().map((s) => [s.base, (s.segments as unknown[]).length])).toEqual([
      [0, 500],
      [500, 500],
      [1_000, 200],
    ]);
    expect(kept.segments).toHaveLength(1_200);
    expect(kept.stored).toEqual([500, 1_000, 1_200]);
  });

  it("sends segment times rounded to whole milliseconds", async () => {
    const { notes, syncs } = harness();
    notes.onWords(ID, words([{ s: 1_000.4, e: 1_999.5, sp: 100, t: "words" }]));
    notes.pieceMade(ID);
    await vi.advanceTimersByTimeAsync(0);
    expect(syncs()[0].segments).toEqual([{ s: 1_000, e: 2_000, sp: 100, t: "words" }]);
  });

  it("syncs again 2,000 ms after the service stored fewer than the base", async () => {
    const { notes, syncs, answers } = harness();
    notes.onWords(ID, words([1, 2, 3, 4, 5].map((i) => seg(i * 1_000))));
    notes.pieceMade(ID);
    await vi.advanceTimersByTimeAsync(0);
    answers.sync = () => ({ stored: 3 });
    notes.onWords(ID, words([seg(6_000)]));
    notes.pieceMade(ID);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(syncs().map((s) => s.base)).toEqual([0, 5]);
    answers.sync = (input) => ({ stored: (input.base as number) + (input.segments as unknown[]).length });
    await vi.advanceTimersByTimeAsync(1);
    expect(syncs().map((s) => s.base)).toEqual([0, 5, 3]);
  });

  it("checks every 5 s for 35 s of quiet and sends a heartbeat after 30 s", async () => {
    const { notes, syncs } = harness();
    notes.onWords(ID, words([seg(0)]));
    await vi.advanceTimersByTimeAsync(34_999);
    expect(syncs()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(5_001);
    expect(syncs()).toHaveLength(1);
    expect(syncs()[0].segments).toHaveLength(1);
    // Nothing new: the next due check that finds 35 s of quiet sends a heartbeat with no segments.
    await vi.advanceTimersByTimeAsync(35_000);
    expect(syncs()).toHaveLength(2);
    expect(syncs()[1].segments).toEqual([]);
  });

  it("names a speaker trimmed and cut to 60 characters under its number", async () => {
    const { notes, calls } = harness();
    notes.onWords(ID, words([seg(0, 101)]));
    expect(await notes.nameSpeaker("live-101", "  Ada  ")).toBe(true);
    expect(await notes.nameSpeaker("live-101", "x".repeat(70))).toBe(true);
    expect(await notes.nameSpeaker("speaker-1", "Bob")).toBe(false);
    expect(await notes.nameSpeaker("live-101", "   ")).toBe(false);
    expect(calls.filter((c) => c.method === "setSpeakers").map((c) => c.input)).toEqual([
      { id: ID, names: { "101": "Ada" } },
      { id: ID, names: { "101": "x".repeat(60) } },
    ]);
  });

  it("renumbers the unnamed speakers when one is named", async () => {
    const { notes } = harness();
    notes.onWords(ID, words([seg(0, 100, "one"), seg(2_000, 101, "two")]));
    expect(notes.turns.map((t) => t.speaker)).toEqual(["Speaker 1", "Speaker 2"]);
    await notes.nameSpeaker("live-100", "Ada");
    expect(notes.turns.map((t) => [t.speaker, t.initial])).toEqual([
      ["Ada", "A"],
      ["Speaker 1", "1"],
    ]);
  });

  it("keeps the last 8 key points and asks only when the conditions hold", async () => {
    const { notes, calls, answers, setPaused } = harness();
    const points = ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"];
    notes.points = [...points];
    answers.highlight = () => ({ points: ["p7", "p8", "n1", "n2", "n3"] });
    notes.onWords(ID, words([seg(0, 100, "long talk", 70_000)]));
    const asks = () => calls.filter((c) => c.method === "highlight").length;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(asks()).toBe(0); // nobody watches
    notes.watching(1);
    setPaused(true);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(asks()).toBe(0); // paused
    setPaused(false);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(asks()).toBe(1);
    expect(notes.points).toEqual(["p4", "p5", "p6", "p7", "p8", "n1", "n2", "n3"]);
    await vi.advanceTimersByTimeAsync(105_000);
    expect(asks()).toBe(1); // 120 s between asks, and nothing new stored
  });

  it("asks no key points before 60 s of speech", async () => {
    const { notes, calls } = harness();
    notes.watching(1);
    notes.onWords(ID, words([seg(0, 100, "short", 59_999)]));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls.filter((c) => c.method === "highlight")).toHaveLength(0);
  });

  it("merges plans by eventId and removes one called off that was not added", () => {
    const { notes } = harness();
    const plan = (eventId: string, over = {}) => ({
      eventId,
      title: eventId,
      day: "2026-12-18",
      time: null,
      saidAtMs: 0,
      added: false,
      calledOff: false,
      ...over,
    });
    notes.mergePlans([plan("a"), plan("b"), plan("c", { added: true })]);
    notes.mergePlans([
      plan("a", { title: "A again" }),
      plan("b", { calledOff: true }),
      plan("c", { calledOff: true, added: true }),
    ]);
    expect(notes.plans().map((p) => [p.eventId, p.title])).toEqual([
      ["a", "A again"],
      ["c", "c"],
    ]);
  });

  it("groups one speaker's segments at 0, 30,000 and 61,000 ms into two turns", () => {
    const { notes } = harness();
    notes.onWords(ID, words([seg(0), seg(30_000), seg(61_000)]));
    expect(notes.turns.map((t) => [t.time, t.text])).toEqual([
      ["0:00", "words words"],
      ["1:01", "words"],
    ]);
  });

  it("shows the line being spoken with its pending tail, and marks Persian text", () => {
    const { notes } = harness();
    notes.onWords(ID, words([], seg(0, 100, "سلام دنیا"), " and"));
    expect(notes.turn).toEqual({ text: "سلام دنیا and", mutedFrom: 9 });
    expect(notes.turns[0].rtl).toBe(true);
  });

  it.each([
    [
      "unavailable",
      false,
      null,
      "No live words for this recording. Everything is still recorded; the transcript is written when you finish.",
    ],
    [
      "unavailable",
      true,
      "rate",
      "Too many live transcripts this hour. Everything is still recorded; the transcript is written when you finish.",
    ],
    ["live", true, null, "Paused. Nothing is heard until you resume."],
    ["live", false, null, "Listening. The words appear here as they're said."],
    ["offline", false, null, "Offline. Everything is still recorded; the live words come back with the connection."],
    ["connecting", false, null, "Connecting the live transcript…"],
  ] as const)("in state %s (paused %s, refusal %s) shows the right empty text", (state, paused, refusal, text) => {
    const { notes, setPaused } = harness();
    setPaused(paused);
    if (refusal) notes.setRefusal(ID, refusal);
    notes.setState(ID, state);
    expect(notes.empty()).toBe(text);
  });

  it("adds a note once, keeps it and syncs it 2,000 ms later", async () => {
    const { notes, syncs, kept } = harness();
    notes.addNote("Call Ada");
    notes.addNote("Call Ada");
    expect(kept.notes).toEqual(["Call Ada"]);
    await vi.advanceTimersByTimeAsync(1_999);
    expect(syncs()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(syncs()).toEqual([expect.objectContaining({ base: 0, segments: [], yourNotes: "Call Ada" })]);
  });
});

describe("live notes taken up again", () => {
  beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
  afterEach(() => vi.useRealTimers());

  it("go on syncing from what the service had stored", async () => {
    const { notes, syncs } = harness({ earlier: [seg(0), seg(1_000), seg(2_000)], stored: 1 });
    notes.pieceMade(ID);
    await vi.advanceTimersByTimeAsync(0);
    expect(syncs().map((s) => [s.base, (s.segments as unknown[]).length])).toEqual([[1, 2]]);
  });
});

import { describe, expect, it } from "vitest";
import {
  afterSave,
  cutAtWord,
  emptyMoves,
  join,
  moveLines,
  moveToMe,
  moveToSomeoneNew,
  movesSaveBody,
  nextSpeaker,
  panelSaveBody,
  separate,
  separateLabel,
  voiceList,
  voiceSample,
  withMoves,
  type SpeakerCopy,
} from "../../src/main/recording-view/speakers";

const copy = (over: Partial<SpeakerCopy> = {}): SpeakerCopy => ({ names: {}, merges: [], me: null, ...over });
const seg = (s: number, e: number, sp: number | null, t = "words") => ({ s, e, sp, t });

describe("joining and separating voices", () => {
  it.each([
    [
      "[{1→2}] joined 2 into 3",
      copy({ merges: [{ from: 1, into: 2 }] }),
      2,
      3,
      [
        { from: 1, into: 3 },
        { from: 2, into: 3 },
      ],
    ],
    [
      "3 into 1 when 1 is joined into 3 changes nothing",
      copy({ merges: [{ from: 1, into: 3 }] }),
      3,
      1,
      [{ from: 1, into: 3 }],
    ],
    ["a voice into itself changes nothing", copy(), 2, 2, []],
  ])("%s", (_, given, a, b, merges) => {
    expect(join(given, a, b).merges).toEqual(merges);
  });

  it("gives the kept voice the joined one's name and the user's voice", () => {
    expect(join(copy({ names: { "1": "Ana" }, me: 1 }), 1, 2)).toEqual({
      names: { "1": "Ana", "2": "Ana" },
      merges: [{ from: 1, into: 2 }],
      me: 2,
    });
    expect(join(copy({ names: { "1": "Ana", "2": "Bo" } }), 1, 2).names["2"]).toBe("Bo");
  });

  it.each([
    ["an unnamed voice by the number it shows on its own", copy({ merges: [{ from: 2, into: 0 }] }), "Speaker 2"],
    ["a named voice by its name", copy({ names: { "2": "Grace" }, merges: [{ from: 2, into: 0 }] }), "Grace"],
    ["the user's own voice as You", copy({ me: 2, merges: [{ from: 2, into: 0 }] }), "You"],
  ])("the Separate button names %s", (_, given, label) => {
    // Speaker 1 spoke last, so the joined speaker 2 shows as the second voice; a name counts first.
    const transcript = [seg(0, 1000, 0), seg(1000, 2000, 2), seg(2000, 3000, 1)];
    expect(separateLabel(transcript, given, 2)).toBe(label);
  });

  it("separating 3 leaves the other joins", () => {
    const merges = [
      { from: 1, into: 3 },
      { from: 2, into: 3 },
      { from: 4, into: 5 },
    ];
    expect(separate(copy({ merges }), 3).merges).toEqual([{ from: 4, into: 5 }]);
  });
});

describe("the voice list", () => {
  it("labels the user, names and numbered speakers in order of first words, largest share first", () => {
    const transcript = [
      seg(0, 1000, 0, "hi"),
      seg(1000, 5000, 1, "a rather long line that goes on and on about the quarterly numbers"),
      seg(5000, 6000, 2, "ok"),
      seg(6000, 8000, 3, "sure"),
    ];
    const voices = voiceList(transcript, copy({ names: { "3": "Ana" }, me: 2 }));
    expect(voices.map((v) => [v.speaker, v.label])).toEqual([
      [1, "Speaker 4"],
      [3, "Ana"],
      [0, "Speaker 3"],
      [2, "You"],
    ]);
    expect(voices[0].also).toBe("Also heard saying “a rather long line that goes on and on about the…”");
    expect(voices[1].also).toBe("Also heard as Ana");
    expect(voices[0].share).toBeCloseTo(0.5);
  });

  it("cuts at the last word boundary", () => {
    expect(cutAtWord("one two three", 9)).toBe("one two…");
    expect(cutAtWord("short", 48)).toBe("short");
  });
});

describe("voice samples", () => {
  it("plays the longest clean stretch for at most 10 s, from 3 s on", () => {
    const transcript = [seg(0, 4000, 1), seg(3000, 20_000, 2), seg(19_000, 21_000, 1)];
    expect(voiceSample(transcript, [], 2)).toEqual({ fromMs: 4000, forMs: 10_000 });
    expect(voiceSample([seg(0, 2000, 1)], [], 1)).toBeNull();
  });

  it("plays the longest whole segment of a voice that overlaps everywhere", () => {
    const transcript = [seg(0, 30_000, 1), seg(1000, 5000, 2), seg(6000, 20_000, 2)];
    expect(voiceSample(transcript, [], 2)).toEqual({ fromMs: 6000, forMs: 10_000 });
  });
});

describe("saving the panel", () => {
  it("sends only what differs", () => {
    const saved = copy({
      names: { "1": "Ana", "2": "Bo" },
      merges: [
        { from: 4, into: 5 },
        { from: 1, into: 3 },
      ],
      me: 2,
    });
    const edited = copy({
      names: { "1": "Ana ", "2": "", "3": "Cy" },
      merges: [
        { from: 1, into: 3 },
        { from: 4, into: 5 },
      ],
      me: 2,
    });
    expect(panelSaveBody("r", saved, edited)).toEqual({ id: "r", names: { "2": "", "3": "Cy" } });
    expect(panelSaveBody("r", saved, { ...edited, merges: [], me: null })).toEqual({
      id: "r",
      names: { "2": "", "3": "Cy" },
      merges: [],
      me: null,
    });
  });
});

describe("moving lines", () => {
  const known = {
    transcript: [seg(0, 1000, 0), seg(1000, 2000, 1), seg(2000, 3000, 3)],
    merges: [{ from: 5, into: 2 }],
    speakerNames: { "7": "Di" },
    me: null,
  };

  it("numbers a new speaker past every known one", () => {
    expect(nextSpeaker(known, emptyMoves())).toBe(8);
    expect(nextSpeaker(known, { moves: {}, added: { "9": "" } })).toBe(10);
  });

  it("drops a move back to the line's own voice after merges", () => {
    const merged = { ...known, merges: [{ from: 1, into: 0 }] };
    const moved = moveLines(emptyMoves(), [known.transcript[1]], 3, merged.merges);
    expect(moved.moves).toEqual({ "1000:1": 3 });
    expect(moveLines(moved, [known.transcript[1]], 0, merged.merges).moves).toEqual({});
  });

  it("moves to someone new and to the user, and saves the targets' names", () => {
    let pending = moveToSomeoneNew(known, emptyMoves(), [known.transcript[0]], "  Eve  ");
    pending = moveToMe(known, pending, [known.transcript[2]]);
    expect(pending).toEqual({ moves: { "0:0": 8, "2000:3": 9 }, added: { "8": "Eve", "9": "" }, me: 9 });
    expect(movesSaveBody("r", pending)).toEqual({
      id: "r",
      moves: [
        { s: 0, from: 0, to: 8 },
        { s: 2000, from: 3, to: 9 },
      ],
      names: { "8": "Eve", "9": "" },
      me: 9,
    });
    const shown = withMoves(known, pending);
    expect(shown.transcript.map((s) => s.sp)).toEqual([8, 1, 9]);
    expect(shown.names).toEqual({ "7": "Di", "8": "Eve" });
    expect(shown.me).toBe(9);
    expect(shown.missing).toBe(false);
  });

  it("finds a move whose line is gone missing", () => {
    expect(withMoves(known, { moves: { "500:0": 1 }, added: {} }).missing).toBe(true);
  });

  it("keeps moves made while a save ran", () => {
    const sent = { moves: { "0:0": 8 }, added: { "8": "Eve" } };
    const now = { moves: { "0:0": 8, "1000:1": 3 }, added: { "8": "Eve" } };
    expect(afterSave(sent, now)).toEqual({ moves: { "1000:1": 3 }, added: {} });
  });
});

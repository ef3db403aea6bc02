// Who said what: the rules that combine the user's corrections of a recording's speakers (joining and
// separating voices, names, the user's own voice, moving single lines) and what is sent to save them.
import type { Segment } from "../api/schemas";

export interface Merge {
  from: number;
  into: number;
}

export interface SpeakerCopy {
  names: Record<string, string>;
  merges: Merge[];
  me: number | null;
}

export const SAMPLE_MAX_MS = 10_000;
export const SAMPLE_MIN_MS = 3_000;
export const SAMPLE_LINES = 2;
export const SAMPLE_LINE_CHARS = 180;
export const QUOTE_CHARS = 48;
export const FINDING_POLL_MS = 3_000;
export const FINDING_OWN_MARK_MS = 10_000;
export const FINDING_GIVE_UP_MS = 180_000;
export const NAME_CHARS = 60;

export const SPEAKER_TEXTS = {
  saved: "Speakers saved",
  savedBody: "The notes and summary now use the new names.",
  saveFailed: "Couldn't save the speakers",
  leave: "Leave without saving?",
  leaveBody: "Your changes to the speakers aren't saved yet.",
  discard: "Discard",
  keepEditing: "Keep editing",
  finding: "Finding names in what was said…",
  findMeFailed:
    "Couldn't tell your voice from the call's here. Mark which voice is yours, or move your lines on the transcript.",
  movesSaved: "Saved who said what",
  movesSavedBody: "The notes are being written again.",
  movesFailed: "Couldn't save who said what",
  wordsChanged: "The words changed since. Discard these changes and make them again.",
  you: "You",
} as const;

/** A name as kept: trimmed and cut to 60 characters. */
export const cleanName = (name: string): string => name.trim().slice(0, NAME_CHARS);

/** One step through the merges: the `into` of the first merge from the speaker, else the speaker. */
export function resolve(speaker: number, merges: readonly Merge[]): number {
  return merges.find((merge) => merge.from === speaker)?.into ?? speaker;
}

export const resolveNullable = (speaker: number | null, merges: readonly Merge[]): number | null =>
  speaker === null ? null : resolve(speaker, merges);

/** Joins voice `a` into voice `b` in the working copy. */
export function join(copy: SpeakerCopy, a: number, b: number): SpeakerCopy {
  const r = resolve(b, copy.merges);
  if (r === a) return copy;
  const merges = copy.merges
    .filter((merge) => merge.from !== a)
    .map((merge) => (merge.into === a ? { ...merge, into: r } : merge));
  merges.push({ from: a, into: r });
  const names = { ...copy.names };
  if (!names[String(r)] && names[String(a)]) names[String(r)] = names[String(a)];
  const me = copy.me !== null && resolve(copy.me, copy.merges) === a ? r : copy.me;
  return { names, merges, me };
}

/** Separates voice `a`: every merge from or into it is dropped. */
export function separate(copy: SpeakerCopy, a: number): SpeakerCopy {
  return { ...copy, merges: copy.merges.filter((merge) => merge.from !== a && merge.into !== a) };
}

/** The voices joined into `b`. */
export const joinedInto = (merges: readonly Merge[], b: number): number[] =>
  merges.filter((merge) => merge.into === b).map((merge) => merge.from);

export interface Voice {
  speaker: number;
  speechMs: number;
  share: number;
  samples: string[];
  firstMs: number;
  label: string;
  /** "Also heard as <name>" or "Also heard saying “…”", or null. */
  also: string | null;
}

/** A line cut to `limit` characters at the last word boundary, with "…". */
export function cutAtWord(text: string, limit: number): string {
  const line = text.trim();
  if (line.length <= limit) return line;
  const cut = line.slice(0, limit);
  if (/\s/.test(line[limit])) return `${cut.trimEnd()}…`;
  const space = cut.lastIndexOf(" ");
  return `${(space > 0 ? cut.slice(0, space) : cut).trimEnd()}…`;
}

/** The voices of a transcript with their speech, share, sample lines and labels; largest share first. */
export function voiceList(segments: readonly Segment[], copy: SpeakerCopy): Voice[] {
  const bySpeaker = new Map<number, Segment[]>();
  for (const segment of segments) {
    if (segment.sp === null) continue;
    const speaker = resolve(segment.sp, copy.merges);
    bySpeaker.set(speaker, [...(bySpeaker.get(speaker) ?? []), segment]);
  }
  const total = [...bySpeaker.values()].flat().reduce((sum, s) => sum + Math.max(0, s.e - s.s), 0);
  const me = copy.me === null ? null : resolve(copy.me, copy.merges);
  const voices = [...bySpeaker.entries()].map(([speaker, lines]) => {
    const speechMs = lines.reduce((sum, s) => sum + Math.max(0, s.e - s.s), 0);
    const longest = [...lines].sort((a, b) => b.e - b.s - (a.e - a.s) || a.s - b.s);
    return {
      speaker,
      speechMs,
      share: total > 0 ? speechMs / total : 0,
      samples: longest.slice(0, SAMPLE_LINES).map((s) => cutAtWord(s.t, SAMPLE_LINE_CHARS)),
      longestLine: longest[0]?.t ?? "",
      firstMs: Math.min(...lines.map((s) => s.s)),
    };
  });
  const name = (speaker: number) => cleanName(copy.names[String(speaker)] ?? "");
  const labelled = voices.filter((v) => v.speaker === me || name(v.speaker) !== "").length;
  let next = labelled + 1;
  const numbers = new Map<number, number>();
  for (const voice of [...voices].sort((a, b) => a.firstMs - b.firstMs)) {
    if (voice.speaker !== me && name(voice.speaker) === "") numbers.set(voice.speaker, next++);
  }
  return voices
    .map(({ longestLine, ...voice }) => {
      const own = name(voice.speaker);
      const label =
        voice.speaker === me ? SPEAKER_TEXTS.you : own !== "" ? own : `Speaker ${numbers.get(voice.speaker)}`;
      const also =
        own !== ""
          ? `Also heard as ${own}`
          : longestLine.trim() !== ""
            ? `Also heard saying “${cutAtWord(longestLine, QUOTE_CHARS)}”`
            : null;
      return { ...voice, label, also };
    })
    .sort((a, b) => b.share - a.share || a.firstMs - b.firstMs);
}

/** The label of one resolved speaker as the voice list gives it. */
export function speakerLabel(voices: readonly Voice[], speaker: number | null): string {
  if (speaker === null) return "";
  return voices.find((voice) => voice.speaker === speaker)?.label ?? `Speaker ${speaker + 1}`;
}

/** How a joined voice is named on its "Separate" button: as the voice list would show it on its own. */
export function separateLabel(segments: readonly Segment[], copy: SpeakerCopy, from: number): string {
  return speakerLabel(
    voiceList(segments, { ...copy, merges: copy.merges.filter((merge) => merge.from !== from) }),
    from,
  );
}

/** Where to play a voice from, for how long; null when its chosen stretch is under 3,000 ms. */
export function voiceSample(
  segments: readonly Segment[],
  merges: readonly Merge[],
  speaker: number,
): { fromMs: number; forMs: number } | null {
  const lines = segments
    .filter((s) => s.e > s.s)
    .map((s) => ({ ...s, voice: s.sp === null ? null : resolve(s.sp, merges) }))
    .sort((a, b) => a.s - b.s || a.e - b.e);
  type Stretch = { start: number; length: number };
  let best = null as Stretch | null;
  let whole = null as Stretch | null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.voice !== speaker) continue;
    let start = line.s;
    let end = line.e;
    for (let j = 0; j < lines.length; j++) {
      if (lines[j].voice === speaker) continue;
      if (j < i) start = Math.max(start, lines[j].e);
      else if (j > i) end = Math.min(end, lines[j].s);
    }
    if (end > start && (!best || end - start > best.length)) best = { start, length: end - start };
    if (!whole || line.e - line.s > whole.length) whole = { start: line.s, length: line.e - line.s };
  }
  const chosen = best ?? whole;
  if (!chosen || chosen.length < SAMPLE_MIN_MS) return null;
  return { fromMs: chosen.start, forMs: Math.min(SAMPLE_MAX_MS, chosen.length) };
}

const sortedMerges = (merges: readonly Merge[]) => [...merges].sort((a, b) => a.from - b.from || a.into - b.into);

/** The body of `recordings.setSpeakers` for the panel: only what differs from the recording. */
export function panelSaveBody(
  id: string,
  saved: SpeakerCopy,
  copy: SpeakerCopy,
): { id: string; names?: Record<string, string>; merges?: Merge[]; me?: number | null } {
  const body: { id: string; names?: Record<string, string>; merges?: Merge[]; me?: number | null } = { id };
  const names: Record<string, string> = {};
  for (const key of new Set([...Object.keys(saved.names), ...Object.keys(copy.names)])) {
    const before = cleanName(saved.names[key] ?? "");
    const after = cleanName(copy.names[key] ?? "");
    if (before !== after) names[key] = after;
  }
  if (Object.keys(names).length > 0) body.names = names;
  if (JSON.stringify(sortedMerges(saved.merges)) !== JSON.stringify(sortedMerges(copy.merges)))
    body.merges = copy.merges;
  if (saved.me !== copy.me) body.me = copy.me;
  return body;
}

// Moving single lines.

export interface PendingMoves {
  moves: Record<string, number>;
  added: Record<string, string>;
  me?: number;
}

export const emptyMoves = (): PendingMoves => ({ moves: {}, added: {} });
export const lineKey = (segment: Pick<Segment, "s" | "sp">): string =>
  `${segment.s}:${segment.sp === null ? "null" : segment.sp}`;

interface Known {
  transcript: readonly Segment[];
  merges: readonly Merge[];
  speakerNames: Record<string, string>;
  me: number | null;
}

/** One more than every speaker number the recording and the pending moves know. */
export function nextSpeaker(known: Known, pending: PendingMoves): number {
  const numbers = [
    ...known.transcript.flatMap((s) => (s.sp === null ? [] : [s.sp])),
    ...known.merges.flatMap((m) => [m.from, m.into]),
    ...Object.keys(known.speakerNames).map(Number).filter(Number.isInteger),
    ...(known.me === null ? [] : [known.me]),
    ...Object.keys(pending.added).map(Number),
  ];
  return Math.max(-1, ...numbers) + 1;
}

/** Moves lines to voice `to`; a line moved back to the voice it came from loses its move. */
export function moveLines(
  pending: PendingMoves,
  lines: readonly Pick<Segment, "s" | "sp">[],
  to: number,
  merges: readonly Merge[],
): PendingMoves {
  const moves = { ...pending.moves };
  for (const line of lines) {
    const key = lineKey(line);
    if (line.sp !== null && resolve(line.sp, merges) === to) delete moves[key];
    else moves[key] = to;
  }
  return { ...pending, moves };
}

export function moveToSomeoneNew(
  known: Known,
  pending: PendingMoves,
  lines: readonly Pick<Segment, "s" | "sp">[],
  name: string,
): PendingMoves {
  const n = nextSpeaker(known, pending);
  const moved = moveLines(pending, lines, n, known.merges);
  return { ...moved, added: { ...moved.added, [String(n)]: cleanName(name) } };
}

export function moveToMe(
  known: Known,
  pending: PendingMoves,
  lines: readonly Pick<Segment, "s" | "sp">[],
): PendingMoves {
  const me = pending.me ?? known.me;
  if (me !== null && me !== undefined) return moveLines(pending, lines, resolve(me, known.merges), known.merges);
  const n = nextSpeaker(known, pending);
  const moved = moveLines(pending, lines, n, known.merges);
  return { ...moved, added: { ...moved.added, [String(n)]: "" }, me: n };
}

/** The transcript with pending moves applied, the names and user's voice they give, and whether any move is missing. */
export function withMoves(
  known: Known,
  pending: PendingMoves,
): { transcript: Segment[]; names: Record<string, string>; me: number | null; missing: boolean } {
  let missing = false;
  const transcript = known.transcript.map((segment) => ({ ...segment }));
  for (const [key, to] of Object.entries(pending.moves)) {
    const found = transcript.filter((segment) => lineKey(segment) === key);
    if (found.length === 0 || !Number.isInteger(to) || to < 0) {
      missing = true;
      continue;
    }
    for (const segment of found) segment.sp = to;
  }
  const names = { ...known.speakerNames };
  for (const [n, name] of Object.entries(pending.added)) {
    if (name === "") delete names[n];
    else names[n] = name;
  }
  return { transcript, names, me: pending.me ?? known.me, missing };
}

/** The body of `recordings.setSpeakers` for line moves. */
export function movesSaveBody(
  id: string,
  pending: PendingMoves,
): {
  id: string;
  moves: { s: number; from: number | null; to: number }[];
  names?: Record<string, string>;
  me?: number;
} {
  const moves = Object.entries(pending.moves).map(([key, to]) => {
    const [s, from] = key.split(":");
    return { s: Number(s), from: from === "null" ? null : Number(from), to };
  });
  const targets = new Set(moves.map((move) => move.to));
  const body: { id: string; moves: typeof moves; names?: Record<string, string>; me?: number } = { id, moves };
  const names = Object.fromEntries(Object.entries(pending.added).filter(([n]) => targets.has(Number(n))));
  if (Object.keys(names).length > 0) body.names = names;
  if (pending.me !== undefined && targets.has(pending.me)) body.me = pending.me;
  return body;
}

/** After a save: the moves made while it ran stay pending, the others are dropped. */
export function afterSave(sent: PendingMoves, now: PendingMoves): PendingMoves {
  const moves = Object.fromEntries(Object.entries(now.moves).filter(([key, to]) => sent.moves[key] !== to));
  const targets = new Set(Object.values(moves));
  const added = Object.fromEntries(Object.entries(now.added).filter(([n]) => targets.has(Number(n))));
  const result: PendingMoves = { moves, added };
  if (now.me !== undefined && targets.has(now.me)) result.me = now.me;
  return result;
}

// Tokens of the speech-to-text service to transcript segments with live speaker numbers. A builder is
// made per connection: its offset is the recording's position when the connection began, and its
// speakers are numbered session × 100 + the service's speaker index.
import type { Segment } from "../api/schemas";

export const SPLIT_GAP_MS = 2_000;
export const LONGEST_SEGMENT_MS = 45_000;

/** One token as the service sends it. */
export interface Token {
  text: string;
  start_ms?: number | null;
  end_ms?: number | null;
  speaker?: string | number | null;
  is_final?: boolean;
}

export const END_TOKEN = "<end>";
export const FIN_TOKEN = "<fin>";

/** A token that carries no words: an endpoint, a finish marker or nothing. */
export const isSpecial = (text: string): boolean => text === END_TOKEN || text === FIN_TOKEN || text === "";

/** The service's speaker label "1", "2", … (or a number) as an index 0, 1, …; anything else is no speaker. */
export function speakerIndex(speaker: unknown): number | null {
  const value =
    typeof speaker === "number"
      ? speaker
      : typeof speaker === "string" && /^\d+$/.test(speaker)
        ? Number(speaker)
        : NaN;
  return Number.isInteger(value) && value > 0 ? value - 1 : null;
}

/** One more than the largest session among earlier segments (speakers of 10,000 and up not counted); 1 without. */
export function firstSessionNumber(earlier: readonly Segment[]): number {
  let largest = 0;
  for (const segment of earlier) {
    if (segment.sp === null || segment.sp >= 10_000) continue;
    largest = Math.max(largest, Math.floor(segment.sp / 100));
  }
  return largest + 1;
}

const timeOf = (value: number | null | undefined): number | null =>
  typeof value === "number" && Number.isFinite(value) ? value : null;

export class SegmentBuilder {
  private open: Segment | null = null;
  private closed: Segment[] = [];

  constructor(
    private readonly offset: number,
    private readonly session: number,
  ) {}

  /** Adds final tokens in order. */
  add(tokens: readonly Token[]): void {
    for (const token of tokens) this.addOne(token);
  }

  private addOne(token: Token): void {
    const text = typeof token.text === "string" ? token.text : "";
    if (text === END_TOKEN) {
      this.close();
      return;
    }
    if (isSpecial(text)) return;
    const index = speakerIndex(token.speaker);
    const speaker = index === null ? null : this.session * 100 + index;
    const startMs = timeOf(token.start_ms);
    const endMs = timeOf(token.end_ms);
    const start = startMs === null ? (this.open?.e ?? this.offset) : this.offset + startMs;
    const end = endMs === null ? start : this.offset + endMs;
    if (this.open && /^\s/.test(text)) {
      const open = this.open;
      const otherSpeaker = speaker !== null && open.sp !== null && speaker !== open.sp;
      if (otherSpeaker || start - open.e > SPLIT_GAP_MS || open.e - open.s > LONGEST_SEGMENT_MS) this.close();
    }
    if (this.open) {
      this.open.t += text;
      this.open.e = Math.max(this.open.e, end);
      if (this.open.sp === null) this.open.sp = speaker;
      return;
    }
    if (text.trim() === "") return;
    this.open = { s: start, e: end, sp: speaker, t: text.replace(/^\s+/, "") };
  }

  /** Closes the open segment, keeping it only when it holds words. */
  close(): void {
    const open = this.open;
    this.open = null;
    if (!open) return;
    const t = open.t.trim();
    if (t !== "") this.closed.push({ ...open, t });
  }

  /** The segments closed since the last call. */
  takeClosed(): Segment[] {
    const closed = this.closed;
    this.closed = [];
    return closed;
  }

  /** A copy of the open segment, or null. */
  openSegment(): Segment | null {
    return this.open ? { ...this.open } : null;
  }
}

// The stand-in service's side of what leaves a recording: export files made as jobs that go from queued to
// running to done (or failed) on timings a test sets, with the file served at /files/; share links with
// their access, people and one-time tokens; follow-up drafts written from the recording, sent to the
// user's own address, and their delivery settling after a time a test sets.
import { randomBytes, randomUUID } from "node:crypto";
import type { Recording } from "../../src/main/api/schemas";
import type { ContentWorld } from "./content";
import type { RecordingsWorld, ServiceRecording } from "./recordings";

type Input = Record<string, unknown>;
type Written = Pick<
  Recording,
  | "title"
  | "language"
  | "summaryMarkdown"
  | "notesMarkdown"
  | "actionItems"
  | "transcript"
  | "liveTranscript"
  | "yourNotes"
  | "speakerNames"
>;

export interface Person {
  userId: string;
  name: string;
  email: string;
  image: string | null;
}

/** How long a new export job waits in each state; `runningMs` null keeps it running for good. */
export interface JobTiming {
  queuedMs: number;
  runningMs: number | null;
  outcome: "done" | "failed";
}

export interface StoredJob {
  id: string;
  owner: string;
  recordingId: string;
  kind: "pdf" | "slides";
  input: Input;
  startedAt: number;
  timing: JobTiming;
  filename: string;
}

export interface StoredShare {
  id: string;
  owner: string;
  recordingId: string;
  token: string;
  access: "private" | "public";
  people: Array<Person & { addedAt: Date }>;
  createdAt: Date;
  updatedAt: Date;
  stopped: boolean;
}

/** What a sent follow-up's delivery becomes once `afterMs` have passed since it was sent. */
export interface DeliveryScript {
  afterMs: number;
  state: "delivered" | "failed";
  reason: "bounced" | "suppressed" | "failed" | null;
}

export interface StoredSend {
  id: string;
  owner: string;
  recordingId: string;
  to: string;
  subject: string;
  body: string;
  sentAt: number;
  delivery: DeliveryScript;
}

export interface ExportsHooks {
  /** The account behind an address or an id, as the service knows it. */
  personByEmail: (email: string) => Person | null;
  personById: (userId: string) => Person | null;
  /** Tells a person a recording was shared with them. */
  notify: (person: Person, notification: { kind: "share"; title: string; body: string; link: string }) => void;
}

const TOKEN_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
/** A share token: 22 letters or digits. */
export const shareToken = () => Array.from(randomBytes(22), (b) => TOKEN_LETTERS[b % TOKEN_LETTERS.length]).join("");

const ok = { ok: true };
const gone = { error: "not_found" };
const blank = (text: unknown) => typeof text !== "string" || text.trim() === "";
/** A file name from a title, as the service would give it. */
const fileStem = (title: string) =>
  title
    .replace(/[^\p{L}\p{N} ._-]+/gu, " ")
    .trim()
    .slice(0, 80) || "Recording";

/** The sends a person may make before the service answers "rate". */
export const FOLLOW_UP_SENDS = 5;

export class ExportsWorld {
  readonly jobs = new Map<string, StoredJob>();
  readonly shares = new Map<string, StoredShare>();
  readonly sends = new Map<string, StoredSend>();
  /** Files the jobs made, by their name under /files/. */
  readonly files = new Map<string, Buffer>();
  /** The timing of jobs started from now on. */
  timing: JobTiming = { queuedMs: 600, runningMs: 1_800, outcome: "done" };
  /** What sends made from now on are delivered as. */
  delivery: DeliveryScript = { afterMs: 6_000, state: "delivered", reason: null };

  constructor(
    private readonly recordings: RecordingsWorld,
    private readonly content: ContentWorld,
    private readonly hooks: ExportsHooks,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /** What the recording shows now, with what the content side wrote into it. */
  private written(recording: ServiceRecording): Written {
    return this.recordings.whole(recording) as unknown as Written;
  }

  /** The parts asked for that the recording has, as text, in the order asked. */
  private partTexts(recording: ServiceRecording, parts: string[]): Array<[string, string]> {
    const r = this.written(recording);
    const lines = r.transcript.length > 0 ? r.transcript : r.liveTranscript;
    const texts: Record<string, string | null> = {
      summary: blank(r.summaryMarkdown) ? null : String(r.summaryMarkdown),
      todos:
        r.actionItems.length === 0
          ? null
          : r.actionItems.map((a) => `- ${a.text}${a.who ? ` (${a.who})` : ""}`).join("\n"),
      notes: blank(r.notesMarkdown) ? null : String(r.notesMarkdown),
      transcript: lines.length === 0 ? null : lines.map((l) => l.t).join("\n"),
      yourNotes: blank(r.yourNotes) ? null : r.yourNotes,
    };
    return parts.flatMap((part) =>
      texts[part] === null || texts[part] === undefined ? [] : [[part, texts[part]!] as [string, string]],
    );
  }

  /** Why an export of these parts in this language can't be made, or null. */
  private exportRefusal(recording: ServiceRecording, input: Input): Input | null {
    const language = input.language as string | undefined;
    if (language && !this.content.translations.get(recording.id)?.get(language)?.readable)
      return { error: "invalid", message: "not translated yet" };
    if (this.partTexts(recording, input.parts as string[]).length === 0)
      return { error: "invalid", message: "nothing to export" };
    return null;
  }

  private statusOf(job: StoredJob, base: string) {
    const t = this.now() - job.startedAt;
    if (t < job.timing.queuedMs) return { status: "queued", url: null };
    if (job.timing.runningMs === null || t < job.timing.queuedMs + job.timing.runningMs)
      return { status: "running", url: null };
    if (job.timing.outcome === "failed") return { status: "failed", url: null };
    const name = `${job.id}/${job.filename}`;
    if (!this.files.has(name)) this.files.set(name, this.madeFile(job));
    return {
      status: "done",
      url: `${base}/files/${job.id}/${encodeURIComponent(job.filename)}`,
      filename: job.filename,
    };
  }

  /** A small stand-in of the file: the type's signature, then what it was made from. */
  private madeFile(job: StoredJob): Buffer {
    const signature = job.kind === "pdf" ? "%PDF-1.7\n" : "PK\u0003\u0004";
    return Buffer.from(`${signature}${JSON.stringify(job.input)}\n`);
  }

  private shareOf(share: StoredShare, base: string) {
    const { owner: _owner, stopped: _stopped, ...shown } = share;
    return { ...shown, url: `${base}/s/${share.token}` };
  }

  private liveShare(recordingId: string): StoredShare | undefined {
    return [...this.shares.values()].find((s) => s.recordingId === recordingId && !s.stopped);
  }

  /** Makes the recording's share, or gives the one it has. */
  share(recording: ServiceRecording): StoredShare {
    const existing = this.liveShare(recording.id);
    if (existing) return existing;
    const at = new Date(this.now());
    const share: StoredShare = {
      id: randomUUID(),
      owner: recording.owner,
      recordingId: recording.id,
      token: shareToken(),
      access: "private",
      people: [],
      createdAt: at,
      updatedAt: at,
      stopped: false,
    };
    this.shares.set(share.id, share);
    return share;
  }

  /** Adds a person to a share and tells them; false when they have no account. */
  addPerson(share: StoredShare, email: string): boolean {
    const person = this.hooks.personByEmail(email);
    if (!person) return false;
    if (share.people.some((p) => p.userId === person.userId)) return true;
    share.people.push({ ...person, addedAt: new Date(this.now()) });
    share.updatedAt = new Date(this.now());
    const recording = this.recordings.recordings.get(share.recordingId);
    const by = this.hooks.personById(share.owner)?.name ?? "Someone";
    this.hooks.notify(person, {
      kind: "share",
      title: `${by} shared ${recording?.title || "a recording"}`,
      body: "Open it in Quon.",
      link: `/app/shared/${share.id}`,
    });
    return true;
  }

  private draftOf(recording: ServiceRecording, sendsTo: string) {
    const r = this.written(recording);
    const numbers = new Set(r.transcript.map((l) => l.sp).filter((sp): sp is number => sp !== null));
    const people = [...numbers].map((n) => r.speakerNames[String(n)]).filter((name): name is string => !!name);
    const todos = r.actionItems.map((a) => `- ${a.text}${a.who ? ` (${a.who})` : ""}`);
    const body = [
      "Hi all,",
      "",
      "Thanks for your time today. Here's what we covered.",
      "",
      String(r.summaryMarkdown ?? "").trim(),
      ...(todos.length > 0 ? ["", "Next steps:", ...todos] : []),
    ]
      .join("\n")
      .replace(/\n{3,}/g, "\n\n");
    return {
      subject: `Follow-up: ${r.title || "our meeting"}`,
      body,
      language: r.language === "auto" ? "en" : r.language,
      dir: r.language === "fa" || r.language === "ar" ? "rtl" : "ltr",
      people,
      unnamed: numbers.size - people.length,
      sendsTo,
    };
  }

  private deliveryOf(send: StoredSend) {
    if (this.now() - send.sentAt < send.delivery.afterMs) return { state: "pending", reason: null };
    return {
      state: send.delivery.state,
      reason: send.delivery.state === "failed" ? (send.delivery.reason ?? "failed") : null,
    };
  }

  /** Answers an export, follow-up or shares.* call of `user`; undefined for a method it does not know. */
  answer(key: string, input: Input, user: Person, base: string): unknown {
    const mine = (id: unknown) => {
      const recording = this.recordings.recordings.get(String(id ?? ""));
      return recording && recording.owner === user.userId && !recording.deleted ? recording : undefined;
    };
    const ownShare = (id: unknown) => {
      const share = this.shares.get(String(id ?? ""));
      return share && share.owner === user.userId && !share.stopped ? share : undefined;
    };
    switch (key) {
      case "recordings.exportText": {
        const recording = mine(input.id);
        if (!recording) return gone;
        const refused = this.exportRefusal(recording, input);
        if (refused) return refused;
        const parts = this.partTexts(recording, input.parts as string[]);
        const stem = fileStem(recording.title);
        if (input.format === "csv") {
          const cell = (text: string) => `"${text.replaceAll('"', '""')}"`;
          return {
            text:
              [
                "part,text",
                ...parts.flatMap(([part, text]) => text.split("\n").map((line) => `${part},${cell(line)}`)),
              ].join("\n") + "\n",
            filename: `${stem}.csv`,
          };
        }
        const text = parts
          .map(([part, text]) =>
            input.format === "markdown" ? `## ${part}\n\n${text}` : `${part.toUpperCase()}\n\n${text}`,
          )
          .join("\n\n");
        return { text: `${text}\n`, filename: `${stem}.${input.format === "markdown" ? "md" : "txt"}` };
      }
      case "recordings.exportPdf":
      case "recordings.exportSlides": {
        const recording = mine(input.id);
        if (!recording) return gone;
        const refused = this.exportRefusal(recording, input);
        if (refused) return refused;
        const kind = key === "recordings.exportPdf" ? "pdf" : "slides";
        const job: StoredJob = {
          id: `job_${randomBytes(8).toString("hex")}`,
          owner: user.userId,
          recordingId: recording.id,
          kind,
          input,
          startedAt: this.now(),
          timing: { ...this.timing },
          filename: `${fileStem(recording.title)}.${kind === "pdf" ? "pdf" : "pptx"}`,
        };
        this.jobs.set(job.id, job);
        return { jobId: job.id };
      }
      case "recordings.exportStatus": {
        const job = this.jobs.get(String(input.jobId));
        if (!job || job.owner !== user.userId) return gone;
        return this.statusOf(job, base);
      }

      case "recordings.followUp": {
        const recording = mine(input.id);
        if (!recording) return gone;
        // A recording being written again still has its earlier notes to draft from.
        const r = this.written(recording);
        if (blank(r.summaryMarkdown) && r.actionItems.length === 0)
          return { error: "invalid", message: recording.status === "ready" ? "nothing to draft" : "not written yet" };
        return this.draftOf(recording, user.email);
      }
      case "recordings.sendFollowUp": {
        const recording = mine(input.id);
        if (!recording) return gone;
        if (blank(input.subject) || blank(input.body))
          return { error: "invalid", message: "subject and body are needed" };
        if ([...this.sends.values()].filter((s) => s.owner === user.userId).length >= FOLLOW_UP_SENDS)
          return { error: "rate" };
        const send: StoredSend = {
          id: `send_${randomBytes(8).toString("hex")}`,
          owner: user.userId,
          recordingId: recording.id,
          to: user.email,
          subject: String(input.subject),
          body: String(input.body),
          sentAt: this.now(),
          delivery: { ...this.delivery },
        };
        this.sends.set(send.id, send);
        return { ok: true, sendId: send.id };
      }
      case "recordings.followUpDelivery": {
        const send = this.sends.get(String(input.sendId));
        if (!send || send.owner !== user.userId || send.recordingId !== input.id) return gone;
        return this.deliveryOf(send);
      }

      case "shares.get": {
        const recording = mine(input.recordingId);
        if (!recording) return gone;
        const share = this.liveShare(recording.id);
        return share ? this.shareOf(share, base) : null;
      }
      case "shares.create": {
        const recording = mine(input.recordingId);
        if (!recording) return gone;
        return this.shareOf(this.share(recording), base);
      }
      case "shares.setAccess": {
        const share = ownShare(input.id);
        if (!share) return gone;
        share.access = input.access as StoredShare["access"];
        share.updatedAt = new Date(this.now());
        return ok;
      }
      case "shares.add": {
        const share = ownShare(input.id);
        if (!share) return gone;
        const email = String(input.email).trim().toLowerCase();
        if (email === user.email.toLowerCase()) return { error: "invalid", message: "that's you" };
        return this.addPerson(share, email)
          ? ok
          : { error: "invalid", message: "There's no Quon account with that address" };
      }
      case "shares.remove": {
        const share = ownShare(input.id);
        if (!share) return gone;
        if (!share.people.some((p) => p.userId === input.userId)) return gone;
        share.people = share.people.filter((p) => p.userId !== input.userId);
        // The removed person may still hold the link: it moves to a new address.
        share.token = shareToken();
        share.updatedAt = new Date(this.now());
        return ok;
      }
      case "shares.stop": {
        const share = ownShare(input.id);
        if (!share) return gone;
        share.stopped = true;
        return ok;
      }
      case "shares.withMe":
        return [...this.shares.values()]
          .filter((s) => !s.stopped && s.people.some((p) => p.userId === user.userId))
          .flatMap((s) => {
            const recording = this.recordings.recordings.get(s.recordingId);
            if (!recording || recording.deleted) return [];
            const added = s.people.find((p) => p.userId === user.userId)!.addedAt;
            return [
              {
                shareId: s.id,
                token: s.token,
                url: `${base}/s/${s.token}`,
                title: recording.title,
                kind: recording.kind,
                recordedAt: new Date(recording.recordedAt),
                durationMs: recording.durationMs,
                sharedBy: this.hooks.personById(s.owner)?.name ?? "",
                sharedAt: added,
              },
            ];
          });
      default:
        return undefined;
    }
  }
}

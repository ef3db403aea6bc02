// The stand-in service's side of written recordings: what tests give a recording to show (notes,
// summary, transcript, speakers), translations with scriptable states and progress, pictures and clips
// sealed with the recording's key on its object store, ratings, and the recording methods that change
// what was written.
import { randomBytes } from "node:crypto";
import { sealObject, type RecordingsWorld } from "./recordings";

export interface TranslationState {
  language: string;
  status: "queued" | "working" | "ready" | "failed";
  progress: number;
  readable: boolean;
  /** Reads of `translations.list` left before it becomes ready. */
  readyAfter: number;
  text: {
    title: string;
    summaryMarkdown: string | null;
    notesMarkdown: string | null;
    actionItems: { text: string; who: string | null }[];
    transcript: unknown[];
  };
}

export interface StoredPicture {
  item: Record<string, unknown>;
  sealed: Buffer;
  plain: Buffer;
}

const LANGUAGES = new Set([
  "en",
  "fa",
  "ar",
  "tr",
  "de",
  "fr",
  "es",
  "pt",
  "ru",
  "hi",
  "zh-CN",
  "ja",
  "ko",
  "it",
  "nl",
]);

export class ContentWorld {
  /** Per recording: the fields shown once it is written. */
  readonly content = new Map<string, Record<string, unknown>>();
  readonly translations = new Map<string, Map<string, TranslationState>>();
  /** What a new translation says, per language. */
  readonly translationTexts = new Map<string, TranslationState["text"]>();
  translationReadyAfter = 2;
  readonly pictures = new Map<string, StoredPicture[]>();
  readonly ratings = new Map<string, "up" | "down" | null>();
  /** Per merged recording: the recordings merged into it. */
  readonly mergedAway = new Map<string, string[]>();

  constructor(private readonly recordings: RecordingsWorld) {
    recordings.extra = (id) => this.contentOf(id);
  }

  contentOf(id: string): Record<string, unknown> {
    return this.content.get(id) ?? {};
  }

  setContent(id: string, patch: Record<string, unknown>): void {
    this.content.set(id, { ...this.contentOf(id), ...patch });
  }

  addPicture(recordingId: string, base: string, item: Record<string, unknown>, plain: Buffer): void {
    const recording = this.recordings.recordings.get(recordingId);
    if (!recording) throw new Error("no such recording");
    recording.key ??= randomBytes(32);
    const id = String(item.id);
    const sealed = sealObject(plain, recording.key, { recordingId, deviceId: id, run: 0, seq: 0 });
    const whole = {
      recordingId,
      source: "pointed",
      atMs: 0,
      durationMs: 0,
      width: 64,
      height: 64,
      summaryPoint: null,
      createdAt: new Date(),
      ...item,
      bytes: plain.length,
      url: `${base}/store/picture/${recordingId}/${id}`,
      expiresAt: new Date(Date.now() + 900_000),
    };
    this.pictures.set(recordingId, [...(this.pictures.get(recordingId) ?? []), { item: whole, sealed, plain }]);
  }

  picture(recordingId: string, id: string): Buffer | null {
    return this.pictures.get(recordingId)?.find((p) => p.item.id === id)?.sealed ?? null;
  }

  private statusOf(t: TranslationState) {
    return {
      language: t.language,
      status: t.status,
      progress: t.progress,
      readable: t.readable,
      stale: false,
      updatedAt: new Date(),
    };
  }

  /** Answers a call of the namespaces it holds; undefined for a method it does not know. */
  answer(key: string, input: Record<string, unknown>, owner: string): unknown {
    const ok = { ok: true };
    const gone = { error: "not_found" };
    const recordingId = String(input.recordingId ?? input.id ?? "");
    const recording = this.recordings.recordings.get(recordingId);
    const found = recording && recording.owner === owner && !recording.deleted ? recording : undefined;
    const content = found ? this.contentOf(found.id) : {};
    switch (key) {
      case "translations.list": {
        if (!found) return gone;
        const all = [...(this.translations.get(found.id)?.values() ?? [])];
        for (const t of all) {
          if (t.status === "queued" || t.status === "working") {
            t.readyAfter--;
            t.status = t.readyAfter <= 0 ? "ready" : "working";
            t.progress = t.readyAfter <= 0 ? 1 : Math.min(0.9, t.progress + 0.3);
            t.readable = t.status === "ready";
          }
        }
        return all.map((t) => this.statusOf(t));
      }
      case "translations.request": {
        if (!found) return gone;
        const language = String(input.language);
        if (!LANGUAGES.has(language)) return { error: "invalid", message: "not a language Quon translates into" };
        const mine = this.translations.get(found.id) ?? new Map<string, TranslationState>();
        this.translations.set(found.id, mine);
        const t: TranslationState = mine.get(language) ?? {
          language,
          status: "queued",
          progress: 0,
          readable: false,
          readyAfter: this.translationReadyAfter,
          text: this.translationTexts.get(language) ?? {
            title: "",
            summaryMarkdown: null,
            notesMarkdown: null,
            actionItems: [],
            transcript: [],
          },
        };
        if (t.status === "failed") Object.assign(t, { status: "queued", readyAfter: this.translationReadyAfter });
        mine.set(language, t);
        return this.statusOf(t);
      }
      case "translations.get": {
        const t = found && this.translations.get(found.id)?.get(String(input.language));
        if (!t || !t.readable) return gone;
        return { language: t.language, ...t.text, stale: false, updatedAt: new Date() };
      }
      case "translations.remove":
        if (!found) return gone;
        this.translations.get(found.id)?.delete(String(input.language));
        return ok;
      case "pictures.list":
        if (!found) return gone;
        return {
          items: (this.pictures.get(found.id) ?? []).map((p) => ({
            ...p.item,
            expiresAt: new Date(Date.now() + 900_000),
          })),
        };
      case "feedback.give":
        this.ratings.set(
          `${String(input.kind)}:${String(input.targetId)}`,
          (input.rating as "up" | "down" | null) ?? null,
        );
        return ok;
      case "feedback.of":
        return (input.targetIds as string[])
          .filter((id) => this.ratings.has(`${String(input.kind)}:${id}`))
          .map((id) => ({ targetId: id, rating: this.ratings.get(`${String(input.kind)}:${id}`) ?? null }));
      case "recordings.setSpeakers": {
        if (!found) return gone;
        const transcript =
          (content.transcript as { s: number; e: number; sp: number | null; t: string }[] | undefined) ?? [];
        const moves = (input.moves as { s: number; from: number | null; to: number }[] | undefined) ?? [];
        for (const move of moves) {
          const line = transcript.find((segment) => segment.s === move.s && segment.sp === move.from);
          if (!line) return { error: "invalid", message: "a line moved since" };
        }
        for (const move of moves)
          for (const line of transcript) if (line.s === move.s && line.sp === move.from) line.sp = move.to;
        const names = { ...((content.speakerNames as Record<string, string>) ?? {}) };
        for (const [n, name] of Object.entries((input.names as Record<string, string>) ?? {})) {
          if (name === "") delete names[n];
          else names[n] = name;
        }
        this.setContent(found.id, {
          transcript,
          speakerNames: names,
          ...(input.merges !== undefined ? { merges: input.merges } : {}),
          ...(input.me !== undefined ? { me: input.me } : {}),
        });
        return ok;
      }
      case "recordings.findSpeakers":
        if (!found) return gone;
        this.setContent(found.id, { speakerFound: { names: {}, finding: true, failed: false } });
        return ok;
      case "recordings.update":
        if (!found) return gone;
        if (typeof input.title === "string") found.title = input.title;
        if (typeof input.yourNotes === "string") found.yourNotes = input.yourNotes;
        return ok;
      case "recordings.delete":
        if (!found) return gone;
        found.deleted = true;
        return ok;
      case "recordings.rewriteSummary":
        if (!found) return gone;
        if (!content.summaryMarkdown) return { error: "invalid", message: "nothing to rewrite" };
        // The summary before a rewrite becomes the newest earlier version.
        this.setContent(found.id, {
          versions: Number(content.versions ?? 0) + 1,
          ...(input.shape !== undefined ? { summaryShape: input.shape } : {}),
          summaryFocus: input.focus ?? null,
        });
        return ok;
      case "recordings.restoreVersion":
        if (!found) return gone;
        if (!(Number(input.index) < Number(content.versions ?? 0)))
          return { error: "invalid", message: "no such version" };
        return ok;
      case "recordings.addActionItemsToTodos": {
        if (!found) return gone;
        const items = (
          (content.actionItems as { text: string; who: string | null; todoId: string | null }[]) ?? []
        ).map((item, i) => ((input.indexes as number[]).includes(i) ? { ...item, todoId: `todo-${i}` } : item));
        this.setContent(found.id, { actionItems: items });
        return ok;
      }
      case "recordings.merge": {
        if (!found) return gone;
        const others = (input.ids as string[])
          .filter((other) => other !== found.id)
          .map((other) => this.recordings.recordings.get(other));
        if (others.some((other) => !other || other.owner !== owner || other.deleted)) return gone;
        // The others go into this one until it is separated again.
        for (const other of others) other!.deleted = true;
        this.mergedAway.set(
          found.id,
          others.map((other) => other!.id),
        );
        this.setContent(found.id, { mergedFrom: others.length + 1 });
        return ok;
      }
      case "recordings.unmerge": {
        if (!found) return gone;
        const away = this.mergedAway.get(found.id);
        if (!away) return { error: "invalid", message: "not a merged recording" };
        for (const other of away) this.recordings.recordings.get(other)!.deleted = false;
        this.mergedAway.delete(found.id);
        const { mergedFrom: _mergedFrom, ...rest } = this.contentOf(found.id);
        this.content.set(found.id, rest);
        return ok;
      }
      default:
        return undefined;
    }
  }
}

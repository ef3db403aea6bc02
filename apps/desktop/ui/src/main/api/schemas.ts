// The service's input and answer shapes for the calls the page makes, held once: the page takes its
// types from here and the local stand-in of the service checks what it receives against them.
import { z } from "zod";
import { calendarApi, calendarEventSchema } from "./calendar-schemas";
import { foldersApi } from "./folder-schemas";

export { calendarEventSchema };
import {
  connectorsApi,
  developerApi,
  meAccountApi,
  notificationsApi,
  pictureUploadApi,
  recipesApi,
  searchApi,
  supportApi,
  templatesApi,
  todosApi,
} from "./account-schemas";
import { workspacesApi } from "./workspace-schemas";

export const refusalSchema = z.object({
  error: z.enum(["invalid", "not_found", "limit", "rate", "unavailable", "forbidden"]),
  message: z.string().optional(),
});

export const okSchema = z.object({ ok: z.literal(true) });

export const pageInputSchema = z.object({
  cursor: z.string().nullable().default(null),
  limit: z.number().int().min(1).max(100).default(30),
});

export const pageOf = <T extends z.ZodType>(item: T) =>
  z.object({ items: z.array(item), nextCursor: z.string().nullable() });

const none = z.object({}).strict().optional();
const id = z.string().uuid();
const day = z.string().regex(/^\d{4}-\d{2}-\d{2}$/);
const organizationId = z.string().nullable();
const workspaceScope = z.union([z.literal("all"), organizationId]).default("all");

export const summaryShapeSchema = z.enum([
  "auto",
  "meeting",
  "one_to_one",
  "standup",
  "sales_call",
  "interview",
  "class",
]);
export const recordingKindSchema = z.enum(["meeting", "class", "call", "note"]);
export const recordingStatusSchema = z.enum(["recording", "transcribing", "speakers", "writing", "ready", "failed"]);

export const meSchema = z.object({
  id: z.string(),
  name: z.string(),
  email: z.string(),
  image: z.string().nullable(),
  timezone: z.string(),
  language: z.string(),
  country: z
    .string()
    .regex(/^[A-Z]{2}$/)
    .nullable(),
  introOwed: z.boolean(),
});

const notificationChoice = z.object({ push: z.boolean(), email: z.boolean() });

export const prefsSchema = z.object({
  summaryShape: summaryShapeSchema,
  templates: z.record(recordingKindSchema, z.string()).optional(),
  summaryInstructions: z.string().max(2_000),
  dictionary: z.array(z.string().min(1).max(80)).max(200),
  notesLanguage: z.string().nullable(),
  spokenLanguages: z.array(z.string()).max(6),
  retentionDays: z.union([z.literal(0), z.literal(7), z.literal(30), z.literal(90), z.literal(365)]),
  theme: z.enum(["system", "light", "dark"]),
  textSize: z.enum(["small", "default", "large", "larger"]),
  notifications: z.record(z.string(), notificationChoice),
  notificationTitles: z.boolean(),
  mood: z.boolean(),
  digest: z.boolean(),
  newsAndOffers: z.boolean(),
});

export const workspaceSchema = z.object({
  organizationId,
  name: z.string(),
  role: z.enum(["owner", "admin", "member"]).nullable(),
  active: z.boolean(),
});

export const placeRefSchema = z.object({ id: z.string(), name: z.string(), color: z.string() });

export const recordingInListSchema = z.object({
  id,
  title: z.string(),
  kind: recordingKindSchema,
  status: recordingStatusSchema,
  recordedAt: z.date(),
  durationMs: z.number().min(0),
  organizationId,
  placeName: z.string().nullable(),
  place: placeRefSchema.nullable(),
  fresh: z.boolean(),
  folderIds: z.array(z.string()).optional(),
  recordingOn: z
    .object({ deviceId: z.string(), device: z.string().nullable(), heardAt: z.date() })
    .nullable()
    .optional(),
});

export const todoSchema = z.object({
  id: z.string(),
  title: z.string().min(1).max(300),
  due: day.nullable(),
  priority: z.enum(["low", "medium", "high"]),
  done: z.boolean(),
  order: z.number(),
  organizationId,
  recordingId: z.string().nullable(),
});

/** One method: what it takes and what it answers (besides a refusal). */
export interface MethodShape<I extends z.ZodType = z.ZodType, O extends z.ZodType = z.ZodType> {
  input: I;
  answer: O;
}

const method = <I extends z.ZodType, O extends z.ZodType>(input: I, answer: O): MethodShape<I, O> => ({
  input,
  answer,
});

// Recordings and the account key.

const ms = z.number().min(0);
const base64 = z.string().regex(/^[A-Za-z0-9+/]*={0,2}$/);

export const recordingSourceSchema = z.enum(["mic", "mic_and_system", "mic_and_tab", "import"]);
export const recordingErrorSchema = z.enum(["no_audio", "over_limit", "transcribe_failed"]);
export const redoReasonSchema = z.enum(["speakers", "words", "language", "missing", "other"]);
export const exportPartSchema = z.enum(["summary", "todos", "notes", "transcript", "yourNotes"]);
export const exportLayoutSchema = z.enum(["editorial", "report", "band"]);
export const fileTypeSchema = z.enum([
  "audio/mpeg",
  "audio/mp4",
  "audio/aac",
  "audio/wav",
  "audio/flac",
  "audio/ogg",
  "audio/webm",
  "video/mp4",
  "video/webm",
]);
export const runAudioTypeSchema = z.union([
  z.enum(["audio/ogg;codecs=opus", "audio/webm;codecs=opus"]),
  fileTypeSchema,
]);

export const segmentSchema = z.object({ s: ms, e: ms, sp: z.number().int().nullable(), t: z.string().max(4_000) });

export const runSchema = z.object({
  deviceId: id,
  run: z.number().int().min(0).max(19),
  pieces: z.number().int().min(0).max(620),
  mime: runAudioTypeSchema,
  durationMs: ms,
});

export const sealedKeySchema = z.object({ keyVersion: z.number().int().min(1), sealed: base64 });

export const accountKeySchema = z.object({
  version: z.number().int().min(1),
  algorithm: z.literal("x25519-hkdf-sha256-aes256gcm"),
  publicKey: base64,
  validUntil: z.date(),
});

const speakerMerge = z.object({ from: z.number().int(), into: z.number().int() });

export const recordingSchema = recordingInListSchema.extend({
  language: z.string(),
  error: recordingErrorSchema.nullable(),
  transcript: z.array(segmentSchema),
  liveTranscript: z.array(segmentSchema),
  speakerNames: z.record(z.string(), z.string()),
  merges: z.array(speakerMerge),
  me: z.number().int().nullable(),
  speakerFound: z
    .object({
      names: z.record(
        z.string(),
        z.object({
          name: z.string(),
          how: z.enum(["introduced", "self", "thanked", "addressed", "continued"]),
          quote: z.string(),
          atMs: ms,
        }),
      ),
      finding: z.boolean(),
      failed: z.boolean(),
    })
    .nullable()
    .optional(),
  source: recordingSourceSchema.optional(),
  yourNotes: z.string(),
  notesMarkdown: z.string().nullable(),
  summaryMarkdown: z.string().nullable(),
  summaryShape: summaryShapeSchema,
  templateId: z.string().nullable().optional(),
  summaryFocus: z.string().nullable().optional(),
  actionItems: z.array(z.object({ text: z.string(), who: z.string().nullable(), todoId: z.string().nullable() })),
  events: z.array(
    z.object({
      eventId: z.string().nullable(),
      title: z.string(),
      day,
      time: z.string().nullable(),
      saidAtMs: ms,
      added: z.boolean(),
    }),
  ),
  placeId: z.string().nullable(),
  eventId: z.string().nullable(),
  runs: z.array(runSchema),
  versions: z.number().int().min(0),
  suggestedOrganizationId: z.string().nullable().optional(),
  mood: z
    .object({ label: z.string().min(1).max(40), why: z.string().max(280), tone: z.number().min(-2).max(2) })
    .nullable(),
  mergedFrom: z.number().int().optional(),
});

export const presignedSchema = z.object({
  url: z.string(),
  headers: z.record(z.string(), z.string()),
  expiresAt: z.date(),
});
const uploadAddress = z.object({ url: z.string(), headers: z.record(z.string(), z.string()) });
const pieceUrlInput = z.object({
  id,
  deviceId: id,
  run: z.number().int().min(0).max(19),
  seq: z.number().int().min(0).max(619),
  bytes: z.number().int().min(1).max(8_000_000),
  mime: runAudioTypeSchema,
});
const location = z.object({
  lat: z.number().min(-90).max(90),
  lng: z.number().min(-180).max(180),
  accuracyM: z.number().min(0),
});
const exportInput = z.object({
  id,
  parts: z.array(exportPartSchema).min(1),
  language: z.string().max(16).optional(),
  unbranded: z.boolean().optional(),
});
const missingSchema = z.object({
  missing: z.array(z.object({ deviceId: id, run: z.number().int(), seqs: z.array(z.number().int()) })),
});

export const recordingsApi = {
  list: method(
    pageInputSchema.extend({ organizationId: workspaceScope, folderId: z.union([id, z.literal("none")]).optional() }),
    pageOf(recordingInListSchema),
  ),
  get: method(z.object({ id }), recordingSchema),
  statuses: method(
    z.object({ ids: z.array(id).max(200) }),
    z.array(z.object({ id, status: recordingStatusSchema.nullable(), deleted: z.boolean() })),
  ),
  live: method(none, z.array(recordingInListSchema)),
  start: method(
    z.object({
      id,
      deviceId: id,
      title: z.string().max(200).default(""),
      kind: recordingKindSchema,
      source: recordingSourceSchema,
      language: z.string(),
      recordedAt: z.date(),
      organizationId,
      sealedKey: sealedKeySchema,
      location: location.nullable(),
      eventId: z.string().nullable(),
      late: z.boolean().default(false),
    }),
    z.object({ ok: z.literal(true), capMs: ms }),
  ),
  liveKey: method(z.object({ id }), z.object({ key: z.string(), expiresAt: z.date(), maxSeconds: z.number() })),
  pieceUrl: method(pieceUrlInput, presignedSchema),
  sync: method(
    z.object({
      id,
      base: z.number().int().min(0),
      segments: z.array(segmentSchema).max(500),
      yourNotes: z.string().max(100_000).optional(),
      speakerTaps: z.array(z.number()).max(50).optional(),
      merges: z.array(speakerMerge).max(50).optional(),
      durationMs: ms.optional(),
    }),
    z.object({ stored: z.number().int().min(0) }),
  ),
  finish: method(
    z.object({ id, runs: z.array(runSchema).max(20), durationMs: ms }),
    z.union([okSchema, missingSchema]),
  ),
  restorePieceUrl: method(pieceUrlInput, presignedSchema),
  restore: method(
    z.object({
      id,
      deviceId: id,
      run: z.number().int().min(0).max(19),
      pieces: z.number().int().min(1).max(620),
      durationMs: ms,
      mime: runAudioTypeSchema,
    }),
    z.union([
      z.object({ ok: z.literal(true), pieces: z.number(), queued: z.boolean() }),
      z.object({ missing: z.array(z.number().int()) }),
    ]),
  ),
  recordMore: method(
    z.object({ id, deviceId: id }),
    z.object({
      ok: z.literal(true),
      liveTranscript: z.array(segmentSchema),
      runs: z.array(runSchema),
      fromMs: ms.optional(),
    }),
  ),
  finishWithoutDevice: method(z.object({ id }), okSchema),
  addFile: method(
    z.object({
      id,
      fileId: id,
      bytes: z.number().int().min(1).max(600_000_000),
      mime: fileTypeSchema,
      durationMs: ms.optional(),
    }),
    uploadAddress,
  ),
  finishAddFile: method(z.object({ id, fileId: id, mime: fileTypeSchema }), okSchema),
  importAudio: method(
    z.object({
      id,
      title: z.string().max(200),
      language: z.string(),
      organizationId,
      bytes: z.number().int().min(1).max(600_000_000),
      mime: fileTypeSchema,
      recordedAt: z.date().optional(),
      sealedKey: sealedKeySchema,
      durationMs: ms.optional(),
      part: z.object({ fileId: id, position: z.number().int().min(0).max(19) }).optional(),
      totalMs: ms.optional(),
    }),
    uploadAddress,
  ),
  finishImport: method(
    z.object({
      id,
      parts: z
        .array(z.object({ fileId: id, position: z.number().int().min(0).max(19), mime: fileTypeSchema }))
        .min(1)
        .max(20)
        .optional(),
    }),
    okSchema,
  ),
  merge: method(z.object({ id, ids: z.array(id).min(2).max(10) }), okSchema),
  unmerge: method(z.object({ id }), okSchema),
  delete: method(z.object({ id }), okSchema),
  update: method(
    z.object({
      id,
      title: z.string().max(200).optional(),
      kind: recordingKindSchema.optional(),
      yourNotes: z.string().max(100_000).optional(),
      placeId: z.string().nullable().optional(),
    }),
    okSchema,
  ),
  move: method(z.object({ id, organizationId }), okSchema),
  setSpeakers: method(
    z.object({
      id,
      names: z.record(z.string(), z.string()).optional(),
      merges: z.array(speakerMerge).optional(),
      me: z.number().int().nullable().optional(),
      moves: z
        .array(z.object({ s: ms, from: z.number().int().nullable(), to: z.number().int() }))
        .max(5_000)
        .optional(),
    }),
    okSchema,
  ),
  findSpeakers: method(
    z.object({ id, me: z.union([z.literal(true), z.number().int().nullable()]).optional() }),
    okSchema,
  ),
  transcribeAgain: method(
    z.object({
      id,
      fromMs: ms.optional(),
      toMs: ms.optional(),
      reasons: z.array(redoReasonSchema).max(5).optional(),
      note: z.string().max(500).optional(),
    }),
    okSchema,
  ),
  rewriteNotes: method(z.object({ id }), okSchema),
  rewriteSummary: method(
    z.object({
      id,
      shape: summaryShapeSchema.optional(),
      templateId: z.string().optional(),
      length: z.enum(["shorter", "longer"]).optional(),
      focus: z.string().trim().min(1).max(300).nullable().optional(),
    }),
    okSchema,
  ),
  restoreVersion: method(z.object({ id, index: z.number().int().min(0) }), okSchema),
  addActionItemsToTodos: method(z.object({ id, indexes: z.array(z.number().int().min(0)).min(1) }), okSchema),
  exportText: method(
    z.object({
      id,
      format: z.enum(["markdown", "text", "csv"]),
      parts: z.array(exportPartSchema).min(1),
      language: z.string().max(16).optional(),
    }),
    z.object({ text: z.string(), filename: z.string() }),
  ),
  exportPdf: method(
    exportInput.extend({ layout: exportLayoutSchema.default("report") }),
    z.object({ jobId: z.string() }),
  ),
  exportSlides: method(exportInput, z.object({ jobId: z.string() })),
  exportStatus: method(
    z.object({ jobId: z.string() }),
    z.object({
      status: z.enum(["queued", "running", "done", "failed"]),
      url: z.string().nullable(),
      filename: z.string().optional(),
    }),
  ),
  followUp: method(
    z.object({ id }),
    z.object({
      subject: z.string(),
      body: z.string(),
      language: z.string(),
      dir: z.enum(["ltr", "rtl"]),
      people: z.array(z.string()),
      unnamed: z.number().int(),
      sendsTo: z.string(),
    }),
  ),
  sendFollowUp: method(
    z.object({ id, subject: z.string().max(2_000), body: z.string().max(100_000) }),
    z.object({ ok: z.literal(true), sendId: z.string().nullable() }),
  ),
  followUpDelivery: method(
    z.object({ id, sendId: z.string().regex(/^[A-Za-z0-9_-]{1,100}$/) }),
    z.object({
      state: z.enum(["pending", "delivered", "failed"]),
      reason: z.enum(["bounced", "suppressed", "failed"]).nullable(),
    }),
  ),
  playbackKey: method(z.object({ id }), z.object({ key: base64 })),
  audio: method(
    z.object({ id }),
    z.object({ runs: z.array(z.object({ deviceId: id, run: z.number().int(), url: z.string(), durationMs: ms })) }),
  ),
  highlight: method(z.object({ id, sinceMs: ms }), z.object({ points: z.array(z.string()) })),
  eventsSoFar: method(
    z.object({ id, sinceMs: ms }),
    z.object({
      events: z.array(
        z.object({
          eventId: z.string().nullable(),
          title: z.string(),
          day,
          time: z.string().nullable(),
          saidAtMs: ms,
          added: z.boolean(),
          calledOff: z.boolean(),
        }),
      ),
    }),
  ),
};

// Sharing a recording by link.

const shareAccessSchema = z.enum(["private", "public"]);
export const shareSchema = z.object({
  id: z.string(),
  recordingId: id,
  token: z.string().regex(/^[A-Za-z0-9]{22}$/),
  url: z.string(),
  access: shareAccessSchema,
  people: z.array(
    z.object({
      userId: z.string(),
      name: z.string(),
      email: z.string(),
      image: z.string().nullable(),
      addedAt: z.date(),
    }),
  ),
  createdAt: z.date(),
  updatedAt: z.date(),
});

export const sharesApi = {
  get: method(z.object({ recordingId: id }), shareSchema.nullable()),
  create: method(z.object({ recordingId: id }), shareSchema),
  setAccess: method(z.object({ id: z.string(), access: shareAccessSchema }), okSchema),
  add: method(z.object({ id: z.string(), email: z.string().max(320) }), okSchema),
  remove: method(z.object({ id: z.string(), userId: z.string() }), okSchema),
  stop: method(z.object({ id: z.string() }), okSchema),
  withMe: method(
    none,
    z.array(
      z.object({
        shareId: z.string(),
        token: z.string(),
        url: z.string(),
        title: z.string(),
        kind: recordingKindSchema,
        recordedAt: z.date(),
        durationMs: ms,
        sharedBy: z.string(),
        sharedAt: z.date(),
      }),
    ),
  ),
};

export const keysApi = {
  current: method(none, accountKeySchema),
};

// Translations, feedback, pictures and the assistant's chats.

const translationLanguage = z.string().min(1).max(16);
export const translationStatusSchema = z.object({
  language: translationLanguage,
  status: z.enum(["queued", "working", "ready", "failed"]),
  progress: z.number().min(0).max(1),
  readable: z.boolean(),
  stale: z.boolean(),
  updatedAt: z.date(),
});
export const translationSchema = z.object({
  language: translationLanguage,
  title: z.string(),
  summaryMarkdown: z.string().nullable(),
  notesMarkdown: z.string().nullable(),
  actionItems: z.array(z.object({ text: z.string(), who: z.string().nullable() })),
  transcript: z.array(segmentSchema),
  stale: z.boolean(),
  updatedAt: z.date(),
});
const translationInput = z.object({ recordingId: id, language: translationLanguage });

export const translationsApi = {
  list: method(z.object({ recordingId: id }), z.array(translationStatusSchema)),
  request: method(translationInput, translationStatusSchema),
  get: method(translationInput, translationSchema),
  remove: method(translationInput, okSchema),
};

const feedbackKind = z.enum(["answer", "summary"]);
const rating = z.enum(["up", "down"]).nullable();
export const feedbackApi = {
  give: method(
    z.object({
      kind: feedbackKind,
      targetId: z.string().min(1),
      rating,
      reasons: z
        .array(z.enum(["wrong", "missed", "notMine", "tooLong", "tooShort", "other"]))
        .max(6)
        .default([]),
      note: z.string().max(2_000).default(""),
      share: z.boolean().default(false),
    }),
    okSchema,
  ),
  of: method(
    z.object({ kind: feedbackKind, targetIds: z.array(z.string()).max(200) }),
    z.array(z.object({ targetId: z.string(), rating })),
  ),
};

export const pictureSchema = z.object({
  recordingId: id,
  id,
  kind: z.enum(["picture", "clip"]),
  source: z.enum(["person", "change", "pointed"]),
  atMs: ms,
  durationMs: z.number().min(0).max(300_000),
  width: z.number().int().min(1).max(8_192),
  height: z.number().int().min(1).max(8_192),
  mime: z.enum(["image/webp", "image/jpeg", "video/webm", "video/mp4"]),
  bytes: z.number().int().min(1),
  summaryPoint: z.string().nullable(),
  createdAt: z.date(),
  url: z.string(),
  expiresAt: z.date(),
});
export const picturesApi = {
  list: method(z.object({ recordingId: id }), z.object({ items: z.array(pictureSchema) })),
};

const chatScope = z.object({ organizationId: z.string().nullable(), placeId: z.string().nullable() });
export const chatSchema = z.object({
  id,
  title: z.string(),
  recordingId: z.string().nullable(),
  recordingTitle: z.string().optional(),
  scope: chatScope,
  answering: z.boolean(),
  createdAt: z.date(),
  updatedAt: z.date(),
});
const chatCardSchema = z.object({
  kind: z.enum(["recording", "event", "todo", "search", "record"]),
  id: z.string().nullable(),
  title: z.string(),
  body: z.string().optional(),
  moments: z
    .array(z.object({ fromMs: z.number(), toMs: z.number(), who: z.string().nullable(), words: z.string() }))
    .optional(),
});
export const chatMessageSchema = z.discriminatedUnion("role", [
  z.object({
    id: z.string(),
    role: z.literal("user"),
    text: z.string(),
    recordingId: z.string().nullable(),
    at: z.date(),
  }),
  z.object({
    id: z.string(),
    role: z.literal("assistant"),
    questionId: z.string(),
    text: z.string(),
    steps: z.array(z.string()),
    cards: z.array(chatCardSchema),
    actions: z.array(
      z.object({
        actionId: z.string(),
        label: z.string(),
        needsConfirm: z.boolean(),
        tool: z.string().optional(),
        state: z.enum(["proposed", "applying", "done", "undone"]),
      }),
    ),
    state: z.enum(["working", "done", "stopped"]),
    error: z.string().nullable(),
    errorCode: z.string().optional(),
    at: z.date(),
  }),
]);
export const chatFileMimeSchema = z.enum([
  "application/pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "text/plain",
  "text/markdown",
]);
export const chatFileSchema = z.object({
  id,
  chatId: id,
  name: z.string(),
  mime: chatFileMimeSchema,
  bytes: z.number().int(),
  state: z.enum(["uploading", "ready", "failed"]),
  error: z.enum(["unreadable", "no_text", "too_long"]).nullable(),
  pages: z.number().int().nullable(),
  createdAt: z.date(),
});
export const assistantApi = {
  chats: method(
    z.object({
      limit: z.number().int().min(1).max(100).default(30),
      q: z.string().max(200).default(""),
      about: z.enum(["recording", "place"]).optional(),
      since: z.date().optional(),
    }),
    pageOf(chatSchema),
  ),
  chat: method(z.object({ id }), chatSchema.extend({ messages: z.array(chatMessageSchema) })),
  renameChat: method(z.object({ id, title: z.string().trim().min(1).max(200) }), okSchema),
  deleteChat: method(z.object({ id }), okSchema),
  stop: method(z.object({ chatId: id }), okSchema),
  confirm: method(z.object({ actionId: z.string() }), okSchema),
  undo: method(z.object({ actionId: z.string() }), okSchema),
  attach: method(
    z.object({
      id,
      chatId: id,
      name: z.string().min(1).max(200),
      mime: chatFileMimeSchema,
      bytes: z.number().int().min(1).max(20_000_000),
      sealed: z.number().int().min(1).max(21_000_000),
      sealedKey: sealedKeySchema,
    }),
    z.object({ url: z.string(), headers: z.record(z.string(), z.string()) }),
  ),
  finishAttach: method(z.object({ id }), chatFileSchema),
  detach: method(z.object({ id }), okSchema),
  files: method(z.object({ chatId: id }), z.array(chatFileSchema)),
};

export const api = {
  me: {
    get: method(none, meSchema),
    prefs: method(none, prefsSchema),
    updateProfile: method(
      z
        .object({
          name: z.string(),
          timezone: z.string(),
          language: z.string(),
          country: z.string().regex(/^[A-Z]{2}$/),
        })
        .partial()
        .strict(),
      okSchema,
    ),
    savePrefs: method(prefsSchema.partial().strict(), okSchema),
    introSeen: method(none, okSchema),
    dictationKey: method(
      none,
      z.object({ id: z.string(), key: z.string(), expiresAt: z.date(), maxSeconds: z.number() }),
    ),
    dictationUsed: method(z.object({ id: z.string(), ms }), okSchema),
    ...meAccountApi,
  },
  workspaces: workspacesApi,
  recordings: recordingsApi,
  keys: keysApi,
  translations: translationsApi,
  feedback: feedbackApi,
  pictures: { ...picturesApi, ...pictureUploadApi },
  assistant: assistantApi,
  calendar: calendarApi,
  folders: foldersApi,
  todos: todosApi,
  shares: sharesApi,
  search: searchApi,
  notifications: notificationsApi,
  support: supportApi,
  templates: templatesApi,
  recipes: recipesApi,
  connectors: connectorsApi,
  developer: developerApi,
} as const;

export type Api = typeof api;

/** The page's view of the service: every method answers its value or a refusal. */
export type ServiceClient = {
  [N in keyof Api]: {
    [M in keyof Api[N]]: Api[N][M] extends MethodShape<infer I, infer O>
      ? (input?: z.input<I>) => Promise<z.output<O> | z.output<typeof refusalSchema>>
      : never;
  };
};

export type Me = z.output<typeof meSchema>;
export type Prefs = z.output<typeof prefsSchema>;
export type Workspace = z.output<typeof workspaceSchema>;
export type RecordingInList = z.output<typeof recordingInListSchema>;
export type CalendarEvent = z.output<typeof calendarEventSchema>;
export type Todo = z.output<typeof todoSchema>;
export type Segment = z.output<typeof segmentSchema>;

/** Segments as the page sends them: start and end rounded to whole milliseconds. */
export const sentSegments = (segments: readonly Segment[]): Segment[] =>
  segments.map((segment) => ({ ...segment, s: Math.round(segment.s), e: Math.round(segment.e) }));
export type Recording = z.output<typeof recordingSchema>;
export type Share = z.output<typeof shareSchema>;
export type SharedWithMe = z.output<typeof sharesApi.withMe.answer>[number];

export type TranslationStatus = z.output<typeof translationStatusSchema>;
export type Translation = z.output<typeof translationSchema>;
export type Picture = z.output<typeof pictureSchema>;
export type Chat = z.output<typeof chatSchema>;
export type ChatMessage = z.output<typeof chatMessageSchema>;
export type ChatFile = z.output<typeof chatFileSchema>;

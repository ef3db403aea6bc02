// The service's input and answer shapes for the calls the page makes, held once: the page takes its
// types from here and the local stand-in of the service checks what it receives against them.
import { z } from "zod";

export const refusalSchema = z.object({
  error: z.enum(["invalid", "not_found", "limit", "rate", "unavailable", "forbidden"]),
  message: z.string().optional(),
});

export const okSchema = z.object({ ok: z.literal(true) });

export const pageInputSchema = z.object({
  cursor: z.string().nullable().default(null),
  limit: z.number().int().min(1).max(100).default(30),
});

export const pageOf = <T extends z.ZodType>(item: T) => z.object({ items: z.array(item), nextCursor: z.string().nullable() });

const none = z.object({}).strict().optional();
const id = z.string().uuid();
const day = z.string().regex(/^\d{4}-\d{2}-\d{2}$/);
const organizationId = z.string().nullable();
const workspaceScope = z.union([z.literal("all"), organizationId]).default("all");

export const summaryShapeSchema = z.enum(["auto", "meeting", "one_to_one", "standup", "sales_call", "interview", "class"]);
export const recordingKindSchema = z.enum(["meeting", "class", "call", "note"]);
export const recordingStatusSchema = z.enum(["recording", "transcribing", "speakers", "writing", "ready", "failed"]);

export const meSchema = z.object({
  id: z.string(),
  name: z.string(),
  email: z.string(),
  image: z.string().nullable(),
  timezone: z.string(),
  language: z.string(),
  country: z.string().regex(/^[A-Z]{2}$/).nullable(),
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

export const calendarEventSchema = z.object({
  id: z.string(),
  title: z.string().min(1).max(200),
  day,
  start: z.string().nullable(),
  end: z.string().nullable(),
  category: z.enum(["meeting", "call", "deadline", "reminder", "class", "other"]),
  organizationId,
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

const method = <I extends z.ZodType, O extends z.ZodType>(input: I, answer: O): MethodShape<I, O> => ({ input, answer });

export const api = {
  me: {
    get: method(none, meSchema),
    prefs: method(none, prefsSchema),
    updateProfile: method(
      z.object({ name: z.string(), timezone: z.string(), language: z.string(), country: z.string().regex(/^[A-Z]{2}$/) }).partial().strict(),
      okSchema,
    ),
    savePrefs: method(prefsSchema.partial().strict(), okSchema),
    introSeen: method(none, okSchema),
  },
  workspaces: {
    list: method(none, z.array(workspaceSchema)),
    setActive: method(z.object({ organizationId }), okSchema),
  },
  recordings: {
    list: method(
      pageInputSchema.extend({ organizationId: workspaceScope, folderId: z.union([id, z.literal("none")]).optional() }),
      pageOf(recordingInListSchema),
    ),
    live: method(none, z.array(recordingInListSchema)),
  },
  calendar: {
    list: method(z.object({ from: day, to: day, organizationId: workspaceScope }), z.array(calendarEventSchema)),
  },
  todos: {
    list: method(z.object({ organizationId: workspaceScope, done: z.boolean().optional() }), z.array(todoSchema)),
  },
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
